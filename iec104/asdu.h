// One application service data unit of IEC 60870-5-101/104: parsed from a received APDU, or
// built by the server and turned into an APDU. Address widths come from the link's TPrmn.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/datetime.h"
#include "iec104/prmn.h"
#include "iec104/type_ident.h"

namespace tamrel {

// Information-object octets handed to the building constructor.
using TACOMDATA = std::array<uint8_t, 2550>;

class TIEC_ASDUt {
 public:
  // Parses the ASDU of `len` octets that starts at octet `ind0` of `Buf` (`BufLen` octets in
  // all). A parsed ASDU keeps every information object whole in Data1, the first object's
  // address included; ObjAddress holds that address decoded as well. A type code without a
  // row leaves ptid empty. Refused (nullptr, with the reason in *why) when the ASDU does not
  // lie inside the buffer, is shorter than its header and first object address, or - for a
  // standard type - shorter than the objects its qualifier announces.
  static std::unique_ptr<TIEC_ASDUt> Create(const uint8_t* Buf, size_t BufLen, int ind0, int len,
                                            const TPrmn& Apprm, std::string* why = nullptr);

  // Builds an ASDU: the first object's address only in ObjAddress; Data1 begins with the first
  // object's element, objects 2..n follow with their own addresses. lenData is held to
  // 0..2550. OriginatorAddress starts as that of Apprm.
  TIEC_ASDUt(int TypeIdent, int SeqNumb, int ACOT, int AASDUAddress, int AObjAddress,
             int AlenData, const uint8_t* data, const TPrmn* Apprm);
  TIEC_ASDUt(int TypeIdent, int SeqNumb, int ACOT, int AASDUAddress, int AObjAddress,
             int AlenData, const TACOMDATA& data, const TPrmn* Apprm)
      : TIEC_ASDUt(TypeIdent, SeqNumb, ACOT, AASDUAddress, AObjAddress, AlenData, data.data(),
                   Apprm) {}

  // Octets of the header before the first object address: type, qualifier, cause of
  // transmission and common address, with the widths of `prm`.
  static int HeaderLength(const TPrmn& prm);

  int SeqNumb1 = 0;       // variable structure qualifier (bit 7 SQ, bits 0..6 object count)
  int COT = 0;            // first cause octet: cause, P/N and test bits
  int lenData = 0;        // octets in Data1
  std::vector<uint8_t> Data1;
  const TTypeIdent* ptid = nullptr;
  // The type identification octet: of a parsed ASDU whatever it is, of a built one that of its
  // row (0 without one: no frame is made of it, unless it mirrors a received type).
  int TypeCode = 0;
  int SQ = 0;
  int ObjAddress = 0;
  int OriginatorAddress = 0;
  int ASDUAddress = 0;
  int nelem = 0;          // SeqNumb1 without bit 7
  int BlockAddress = 0;
  TDateTime BlockDate = 0;
  const TPrmn* pprm = nullptr;

 private:
  TIEC_ASDUt() = default;
};

// Address widths as the codec uses them: cause 1..2 octets, common address 0..2, object
// address 0..3.
int AsduCotWidth(const TPrmn& prm);
int AsduCaWidth(const TPrmn& prm);
int AsduIoaWidth(const TPrmn& prm);

}  // namespace tamrel
