// The variable-length replies of an IEC 101 slave channel: data frames built from the owed
// points of the point table, the end of initialisation, the confirmation and termination of a
// general interrogation, and the decoding and confirmation of single and double commands.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "iec101/asdu101.h"
#include "iec101/points101.h"

namespace tamrel::iec101 {

// Type identifications and causes the slave uses.
enum : int {
  kM_SP_NA = 1, kM_DP_NA = 3, kM_ME_NC = 13, kM_SP_TB = 30, kM_DP_TB = 31, kM_ME_TF = 36,
  kC_SC_NA = 45, kC_DC_NA = 46, kM_EI_NA = 70, kC_IC_NA = 100,
};
enum : int {
  kCotBack = 2, kCotSpont = 3, kCotInit = 4, kCotAct = 6, kCotActCon = 7, kCotDeact = 8,
  kCotDeactCon = 9, kCotActTerm = 10, kCotInrogen = 20, kCotUnknownType = 44, kCotUnknownCause = 45,
  kCotUnknownCa = 46, kCotUnknownIoa = 47, kCotNegative = 0x40, kCotTest = 0x80,
};

// Control octet of the slave's user-data replies: function 8 (the link sets ACD).
constexpr uint8_t kCtrlUserData = 0x08;

// Most objects per data frame: below 5 becomes 5; above 15 becomes 15 when time tags are in
// use; above 28 becomes 20 without time tags.
int ClampObjectLimit(int configured, bool without_timestamp);

// One data frame of the owed points (the caller holds the table's lock): single points, then
// double points, then measurements; the first kind with an owed point is the only one in the
// frame, and the first point taken fixes the frame's type and cause (points of another type
// or cause stay owed for the next frame). False when nothing is owed.
// Interrogated data goes to the originator of the interrogation (pts.opros_originator).
bool FormKadr_with_data(TPoints101& pts, const TIecDevice& dev, bool without_timestamp,
                        int limit, uint8_t control, std::vector<uint8_t>& out);

// One object at address 0 holding one octet: end of initialisation (70, cause 4, COI 2),
// interrogation confirmation and termination (100, QOI 20).
std::vector<uint8_t> FormKadr2(const TIecDevice& dev, int type, int cause, int value,
                               uint8_t control = kCtrlUserData, int originator = 0);

// An ASDU of one object that the slave owes as class 1 data (a confirmation, the end of an
// interrogation): it is framed when a request takes it, with the ACD bit of that moment.
struct TOwedAsdu {
  int type = 0;
  int vsq = 1;
  int cause = 0;  // with the P/N and test bits
  int originator = 0;
  int common_address = 0;
  std::vector<uint8_t> object;  // the object with its address (a mirror: all its objects)
  std::vector<uint8_t> Frame(const TIecDevice& dev, uint8_t control) const {
    return FormVarFrame(dev, control, type, vsq, cause, common_address, object, originator);
  }
};
// A received ASDU sent back whole with another cause (P/N, the test bit mirrored).
TOwedAsdu MirrorAsdu(const TIEC_ASDU& asdu, int cause);
// One object at address 0 holding one octet, from the station's common address, to the
// originator given.
TOwedAsdu Object0Asdu(const TIecDevice& dev, int type, int cause, int value, int originator = 0);

// A decoded command (RaspakKadrTU) and its confirmation (FormKadrtu).
struct TCommandReply {
  TOwedAsdu confirmation;
  int exec_addr_tu = 0;       // object address of an executed command
  int exec_ntx = 0;           // its tag; 0 when nothing is to be executed
  std::string exec_tu_value;  // "1" on, "0" off
};
// `asdu` is a C_SC_NA or C_DC_NA that holds its object address and command octet. The
// confirmation mirrors the test bit and carries one object; a command with the test bit, more
// than one object, another common address, a cause other than 6 or 8, an invalid state or an
// unknown address executes nothing.
TCommandReply RaspakKadrTU(const TIEC_ASDU& asdu, const TPoints101& pts, const TIecDevice& dev);

}  // namespace tamrel::iec101
