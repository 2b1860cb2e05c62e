/*
 * Converts a received variable frame into a parsed ASDU and builds the user data of an outgoing
 * variable frame, which then goes to the FT 1.2 frame builder. Every multi-octet field is read and
 * written low octet first. Field widths come from the channel parameter object, so parsing and
 * building agree on the layout.
 */
#include "iec101/asdu101.h"

#include "iec101/ft12.h"

namespace tamrel::iec101 {

namespace {

// Walks from the highest octet down, shifting left each time; octets {0x34, 0x12} with width 2
// give 0x1234.
int GetLe(const uint8_t* p, int width) {
  int v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void PutLe(std::vector<uint8_t>& out, int v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::unique_ptr<TIEC_ASDU> RaspakKadrASDU(const std::vector<uint8_t>& frame,
                                          const TIecDevice& dev) {
  // A fixed frame, which has another start octet, or anything shorter than six octets yields
  // nullptr.
  if (frame.size() < 6 || frame[0] != kVarStart) return nullptr;
  const size_t end = frame.size() - 2;  // checksum position
  const int lw = dev.LinkWidth(), cw = dev.CotWidth(), aw = dev.CaWidth();
  // Index 5 is the first link-address octet, after 68h L L 68h C.
  size_t pos = 5;
  // The header must end at or before the checksum; with all widths one, pos reaches 10, so end
  // must be at least 10 (a 12-octet frame).
  if (end < pos + static_cast<size_t>(lw + 2 + cw + aw)) return nullptr;
  auto a = std::make_unique<TIEC_ASDU>();
  a->KpAddress1 = GetLe(&frame[pos], lw);
  pos += static_cast<size_t>(lw);
  a->TypeIdent = frame[pos++];
  a->SeqNumb = frame[pos++];
  a->COT = frame[pos];
  // pos still points at the first cause octet, so the originator is the next one.
  if (cw == 2) a->Originator = frame[pos + 1];
  pos += static_cast<size_t>(cw);
  a->LinkAddress = GetLe(&frame[pos], aw);
  pos += static_cast<size_t>(aw);
  // Everything between the header and the checksum octet is information objects.
  a->Data1.assign(frame.begin() + static_cast<std::ptrdiff_t>(pos),
                  frame.begin() + static_cast<std::ptrdiff_t>(end));
  a->lenData = static_cast<int>(a->Data1.size());
  a->ptid = TypeIdentList101().FindTypeIdent(a->TypeIdent);
  // Bit 7 of the qualifier is SQ and the low seven bits the element count; 0x83 gives SQ=1 and
  // three elements.
  a->SQ = (a->SeqNumb & 0x80) ? 1 : 0;
  a->nelem = a->SeqNumb & 0x7F;
  return a;
}

bool CommandLengthOk(const TIEC_ASDU& asdu, const TIecDevice& dev) {
  return asdu.lenData >= dev.IoaWidth() + 1;
}

int GetIoa(const uint8_t* p, const TIecDevice& dev) { return GetLe(p, dev.IoaWidth()); }

void PutIoa(std::vector<uint8_t>& out, int ioa, const TIecDevice& dev) {
  PutLe(out, ioa, dev.IoaWidth());
}

std::vector<uint8_t> FormVarFrame(const TIecDevice& dev, uint8_t control, int type, int vsq,
                                  int cause, int common_address,
                                  const std::vector<uint8_t>& objects, int originator) {
  std::vector<uint8_t> ud;
  ud.reserve(6 + objects.size());
  ud.push_back(static_cast<uint8_t>(type));
  ud.push_back(static_cast<uint8_t>(vsq));
  ud.push_back(static_cast<uint8_t>(cause));
  // The originator octet is written only for two-octet causes, mirroring the parse.
  if (dev.CotWidth() == 2) ud.push_back(static_cast<uint8_t>(originator));
  PutLe(ud, common_address, dev.CaWidth());
  ud.insert(ud.end(), objects.begin(), objects.end());
  // The common address above is written by the caller's choice; VariableFrame adds
  // dev.LinkAddress, the length octets and the checksum.
  return VariableFrame(control, dev.LinkAddress, dev.LinkWidth(), ud);
}

}  // namespace tamrel::iec101
