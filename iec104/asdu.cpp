/*
 * Reads and builds IEC 60870-5 ASDUs whose cause, common-address and object-address widths come
 * from a TPrmn, clamped to 1..2, 0..2 and 0..3 octets. Create checks the ASDU in three steps:
 * first that it lies inside the buffer, then that it holds the header and one object address, then
 * (for a standard type) that it holds the objects the qualifier announces. It then decodes the
 * little-endian addresses and copies everything after the header into Data1. The building
 * constructor instead takes the object octets from the caller and looks up the type row.
 */
#include "iec104/asdu.h"

#include <algorithm>
#include <cstring>

namespace tamrel {

namespace {

int Clamp(int v, int lo, int hi) { return std::min(std::max(v, lo), hi); }

void SetWhy(std::string* why, const char* text) {
  if (why != nullptr) *why = text;
}

// Reads n octets least significant first: 0x34 0x12 with n 2 gives 0x1234; n 0 gives 0.
int ReadLe(const uint8_t* p, int n) {
  int v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

int AsduCotWidth(const TPrmn& prm) { return Clamp(prm.sz_COT, 1, 2); }
int AsduCaWidth(const TPrmn& prm) { return Clamp(prm.sz_ASDUAddress, 0, 2); }
int AsduIoaWidth(const TPrmn& prm) { return Clamp(prm.sz_InfObjAddress, 0, 3); }

int TIEC_ASDUt::HeaderLength(const TPrmn& prm) {
  return 2 + AsduCotWidth(prm) + AsduCaWidth(prm);
}

std::unique_ptr<TIEC_ASDUt> TIEC_ASDUt::Create(const uint8_t* Buf, size_t BufLen, int ind0,
                                               int len, const TPrmn& Apprm, std::string* why) {
  // ind0 is compared with BufLen before BufLen - ind0 is taken, so the unsigned subtraction cannot
  // wrap.
  if (Buf == nullptr || ind0 < 0 || len < 0 || static_cast<size_t>(ind0) > BufLen ||
      static_cast<size_t>(len) > BufLen - static_cast<size_t>(ind0)) {
    SetWhy(why, "ASDU outside its buffer");
    return nullptr;
  }
  const int szCot = AsduCotWidth(Apprm);
  const int szCa = AsduCaWidth(Apprm);
  const int szIoa = AsduIoaWidth(Apprm);
  const int hdr = 2 + szCot + szCa;
  if (len < hdr + szIoa) {
    SetWhy(why, "ASDU shorter than its header");
    return nullptr;
  }
  const uint8_t* p = Buf + ind0;

  std::unique_ptr<TIEC_ASDUt> a(new TIEC_ASDUt());
  a->pprm = &Apprm;
  a->ptid = TypeIdentList().FindTypeIdent(p[0]);
  a->TypeCode = p[0];
  a->SeqNumb1 = p[1];
  a->COT = p[2];
  // The originator octet exists only with a two-octet cause.
  if (szCot >= 2) a->OriginatorAddress = p[3];
  a->nelem = a->SeqNumb1 & 0x7F;

  // Standard types have one fixed object layout; the private range (common time tags, blocks)
  // is checked only for its header.
  if (a->ptid != nullptr && a->ptid->Code < 128 && a->nelem > 0) {
    const int el = a->ptid->objlen + a->ptid->timelen;
    // With SQ set, one address precedes all elements; otherwise each object has its own. For
    // example, 3 objects of 4 octets with 3-octet addresses need 3+12=15 octets (SQ) or 3*7=21.
    const int need = (a->SeqNumb1 & 0x80) != 0 ? szIoa + a->nelem * el
                                                : a->nelem * (szIoa + el);
    if (len - hdr < need) {
      SetWhy(why, "ASDU shorter than its objects");
      return nullptr;
    }
  }

  a->ASDUAddress = ReadLe(p + 2 + szCot, szCa);
  a->ObjAddress = ReadLe(p + hdr, szIoa);
  a->lenData = len - hdr;
  a->Data1.assign(p + hdr, p + len);
  return a;
}

TIEC_ASDUt::TIEC_ASDUt(int TypeIdent, int SeqNumb, int ACOT, int AASDUAddress, int AObjAddress,
                       int AlenData, const uint8_t* data, const TPrmn* Apprm)
    : SeqNumb1(SeqNumb), COT(ACOT), ObjAddress(AObjAddress),
      OriginatorAddress(Apprm != nullptr ? Apprm->OriginatorAddress : 0), ASDUAddress(AASDUAddress),
      pprm(Apprm) {
  // Held to the 2550 octets of TACOMDATA; a null pointer makes the length 0.
  lenData = Clamp(AlenData, 0, static_cast<int>(std::tuple_size_v<TACOMDATA>));
  if (data == nullptr) lenData = 0;
  Data1.assign(data, data + lenData);
  nelem = SeqNumb & 0x7F;
  ptid = TypeIdentList().FindTypeIdent(TypeIdent);
  TypeCode = ptid ? ptid->Code : 0;
}

}  // namespace tamrel
