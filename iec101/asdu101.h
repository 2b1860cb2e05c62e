// The application layer of an IEC 101 slave channel: the channel's parameter object with the
// address widths, a received ASDU parsed out of a variable frame, the one-slot mailbox it is
// put into, and the builder of the variable frames the slave sends (control octet, link
// address, type, qualifier, cause, common address, information objects).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/datetime.h"
#include "iec101/type_ident101.h"

namespace tamrel::iec101 {

// The parameter object of a channel (TIecDevice), handed to every link-layer call.
struct TIecDevice {
  bool First_opros = false;
  std::string Name;
  int LinkTimeOut = 0, Retries = 0, PollingCycle = 0;
  int LinkAddress = 100;
  int KPAddress2 = 0, ConfirmationTimeout = 0, TerminationTimeout = 0;
  int sz_LinkAddress = 1;
  unsigned sz_InfObjAddress = 2;
  unsigned flASDU2 = 0;
  int sz_ASDUAddress = 0;
  int indLst = 0, tu_asdu_addr = 0, tu_obj_addr = 0;
  int tu_bit_QU = 0;             // qualifier bits written into a command confirmation
  int sz_PrichinaPeredachi = 0;  // octets of the cause of transmission
  int opros_na_ustr = 0;
  bool select_get = false, error_tu = false, exec_get = false;
  int tek_type_tu_t = 0;         // 2 or 3: confirmations carry the state as 2 on / 1 off
  int Interval_opros_100 = 0, Interval_opros_counters_101 = 0, Interval_opros_address_102 = 0,
      Adddres_obj_102 = 0;

  void SetParamDefault() {
    Name.clear();
    LinkAddress = 100;
    sz_InfObjAddress = 2;
    sz_LinkAddress = 1;
  }

  // Widths as the frames use them: link address, cause and common address take two octets
  // when set to 2 and one otherwise; an object address takes 1, 2 or 3 octets (2 for any
  // other setting).
  int LinkWidth() const { return sz_LinkAddress == 2 ? 2 : 1; }
  int CotWidth() const { return sz_PrichinaPeredachi == 2 ? 2 : 1; }
  int CaWidth() const { return sz_ASDUAddress == 2 ? 2 : 1; }
  int IoaWidth() const {
    return sz_InfObjAddress >= 1 && sz_InfObjAddress <= 3 ? static_cast<int>(sz_InfObjAddress) : 2;
  }
  // The station's common address: its link address, in the width of the common address.
  int StationCommonAddress() const { return LinkAddress & BroadcastCommonAddress(); }
  // All ones in the width of the common address: every station.
  int BroadcastCommonAddress() const { return CaWidth() == 2 ? 0xFFFF : 0xFF; }
  // Octets of a variable frame from the control octet to the end of the ASDU header.
  int MinUserDataLength() const { return 1 + LinkWidth() + 2 + CotWidth() + CaWidth(); }
};

// A received ASDU (TIEC_ASDU).
struct TIEC_ASDU {
  int TypeIdent = 0;    // the type code, also when the table has no row for it
  int SeqNumb = 0;      // variable structure qualifier octet
  int COT = 0;          // first cause octet (cause, P/N and test bits)
  int Originator = 0;   // second cause octet (two-octet causes), 0 otherwise
  int KpAddress1 = 0;   // link address of the frame
  int LinkAddress = 0;  // common address of the ASDU
  int lenData = 0;
  std::vector<uint8_t> Data1;  // the information objects, each with its address
  const TTypeIdent101* ptid = nullptr;
  int SQ = 0;
  int nelem = 0;
  int BlockAddress = 0;
  TDateTime BlockDate = 0;
};

// One-slot mailbox (TASDUBuf): Put replaces an ASDU not yet taken.
class TASDUBuf {
 public:
  void Put(std::unique_ptr<TIEC_ASDU> asdu) {
    Buf = std::move(asdu);
    iput = 1;
  }
  bool Get(std::unique_ptr<TIEC_ASDU>& asdu) {
    if (!Buf) return false;
    asdu = std::move(Buf);
    iget = 1;
    return true;
  }
  int iput = 0, iget = 0;

 private:
  std::unique_ptr<TIEC_ASDU> Buf;
};

// Parses the ASDU of a whole variable frame (68h L L 68h C A … CS 16h) whose length the
// assembler has checked; nullptr for a fixed frame or a frame too short for the header.
std::unique_ptr<TIEC_ASDU> RaspakKadrASDU(const std::vector<uint8_t>& frame, const TIecDevice& dev);

// A command ASDU (C_SC_NA, C_DC_NA) must hold an object address and its command octet.
bool CommandLengthOk(const TIEC_ASDU& asdu, const TIecDevice& dev);

// Object address of the first `IoaWidth()` octets, low octet first.
int GetIoa(const uint8_t* p, const TIecDevice& dev);
void PutIoa(std::vector<uint8_t>& out, int ioa, const TIecDevice& dev);

// A variable frame the slave sends: control octet, the station's link address, type,
// qualifier, cause (plus the originator octet with two-octet causes), common address and the
// information objects as given (each already with its address).
std::vector<uint8_t> FormVarFrame(const TIecDevice& dev, uint8_t control, int type, int vsq,
                                  int cause, int common_address,
                                  const std::vector<uint8_t>& objects, int originator = 0);

}  // namespace tamrel::iec101
