/*
 * Builds the two fixed category lists and holds each point's live value. Discrete states and
 * measurements arrive through the SetArmValue methods as raw octets with a quality octet and a
 * time stamp. Store writes them and raises FPrNew when the value or quality differs from what was
 * held. GetArmValue reads them back for sending and for text. TTagSignalList owns the points and
 * maps each common-address/object-address pair to the position of its first point, which FindTag
 * and AddTag use.
 */
#include "iec104/tag_signal.h"

#include <algorithm>
#include <bit>

#include "core/numfmt.h"
#include "core/short_float.h"

namespace tamrel {

TTagCategoryList::TTagCategoryList(int variant) {
  using C = TagCategName;
  // Categories are appended in call order, so List and GetPtc see them in the order written below.
  auto add = [this](C n, int len, const char* d) {
    List.push_back(std::make_unique<TTagCategory>(n, len, d));
  };
  if (variant == 1) {
    add(C::tcn_TS, 1, "ТС");
    add(C::tcn_TIT, 4, "ТИТ");
    add(C::tcn_TII, 4, "ТИИ");
    add(C::tcn_TU, 1, "Телеуправление");
  } else {
    add(C::dcn_SingleTS1, 1, "ТС (1 бит)");
    add(C::dcn_DoubleTS, 1, "ТС (2 бит)");
    add(C::dcn_TITnorm, 2, "ТИТ нормализованное");
    add(C::dcn_TITscale1, 2, "ТИТ масштабированное");
    add(C::dcn_TITfloat, 4, "ТИТ с плав.точкой");
    add(C::dcn_TII, 4, "ТИИ");
    add(C::dcn_Diskr7, 1, "Дискретная(-64..63)");
    add(C::dcn_TS8a, 1, "8 ТС (байт)");
    add(C::dcn_TS32, 1, "32 ТС (4 байта)");
    add(C::dcn_TS16IZM, 1, "16 ТС с изм.(4 байта)");
  }
}

const TTagCategory* TTagCategoryList::GetPtc(TagCategName tcName) const {
  // Linear scan returning the first match. A name from the other variant gives nullptr, e.g.
  // asking TagCategoryList() for dcn_TITfloat.
  for (const auto& c : List)
    if (c->tcName == tcName) return c.get();
  return nullptr;
}

const TTagCategoryList& TagCategoryList() {
  // Function-local statics are built once on first call, and the language makes that
  // initialization thread-safe; both lists stay const afterwards.
  static const TTagCategoryList list(1);
  return list;
}

const TTagCategoryList& DataCategoryList() {
  static const TTagCategoryList list(2);
  return list;
}

TTagSignal::TTagSignal(const TTagSignal* ptg) {
  if (ptg == nullptr) return;
  FName = ptg->FName;
  FAsduAddress = ptg->FAsduAddress;
  FObjAddress = ptg->FObjAddress;
  FIndArm = ptg->FIndArm;
  Value.ptc = ptg->Value.ptc;
  Value.pdc = ptg->Value.pdc;
  Value.prQualit = ptg->Value.prQualit;
  Value.Qualit = ptg->Value.Qualit;
  // Only the octets of the copied value kind are taken, at most 8 (the size of bv). With no pdc
  // the raw octets keep their zero default.
  if (Value.pdc != nullptr) {
    const int n = std::min(Value.pdc->valuelen, static_cast<int>(Value.bv.size()));
    for (int i = 0; i < n; ++i) Value.bv[static_cast<size_t>(i)] = ptg->Value.bv[static_cast<size_t>(i)];
  }
  if (ptg->Value.dt != 0) Value.dt = ptg->Value.dt;
}

void TTagSignal::Init(std::string AName, int AAsduAddress, int AObjAddress,
                      const TTagCategory* ptc, int AIndArm) {
  FName = std::move(AName);
  FAsduAddress = AAsduAddress;
  FObjAddress = AObjAddress;
  Value.ptc = ptc;
  FIndArm = AIndArm;
}

void TTagSignal::Store(const TTypeIdent* row, const TTagCategory* kind, const TByteVal& bv,
                       int Quality, TDateTime dt) {
  const uint8_t q = static_cast<uint8_t>(Quality & 0xFF);
  // Decided before anything is overwritten: the first store always differs, and later a changed
  // quality or any changed value octet does. Example: held state octet 1, new octet 0 with the
  // same quality gives differ true.
  bool differ = !FprReceive || !Value.prQualit || Value.Qualit != q;
  if (!differ) {
    const int n = std::min(kind->valuelen, static_cast<int>(bv.size()));
    for (int i = 0; i < n && !differ; ++i)
      differ = Value.bv[static_cast<size_t>(i)] != bv[static_cast<size_t>(i)];
  }
  // A null row leaves the previous qtype in place.
  if (row != nullptr) Value.qtype = row->qtype;
  Value.pdc = kind;
  Value.prQualit = true;
  Value.Qualit = q;
  const int n = std::min(kind->valuelen, static_cast<int>(bv.size()));
  for (int i = 0; i < n; ++i) Value.bv[static_cast<size_t>(i)] = bv[static_cast<size_t>(i)];
  // Time 0 means no stamp, so the previous stamp stays.
  if (dt != 0) Value.dt = dt;
  // Store only ever sets FPrNew; it never clears it.
  if (differ) FPrNew = true;
  FprReceive = true;
}

void TTagSignal::SetArmValueTS(int ValueI, int Quality, TDateTime dt, int Type_inf) {
  const bool dbl = Type_inf > 1;
  const TTypeIdent* row =
      TypeIdentList().FindTypeIdent(dbl ? NameTypeIdent::M_DP_TB : NameTypeIdent::M_SP_TB);
  const TTagCategory* kind = DataCategoryList().GetPtc(dbl ? TagCategName::dcn_DoubleTS
                                                           : TagCategName::dcn_SingleTS1);
  // Starts from the held octets, so octets past octet 0 keep their contents. Store compares only
  // valuelen octets, which is 1 for both discrete kinds.
  TByteVal bv = Value.bv;
  bv[0] = static_cast<uint8_t>(ValueI & 0xFF);
  Store(row, kind, bv, Quality, dt);
}

void TTagSignal::SetArmValueTIT(double ValueF, int Quality, TDateTime dt) {
  const TTypeIdent* row = TypeIdentList().FindTypeIdent(NameTypeIdent::M_ME_TF);
  const TTagCategory* kind = DataCategoryList().GetPtc(TagCategName::dcn_TITfloat);
  // A value the float cannot carry keeps its point's quality honest (OV or IV).
  const ShortFloat f = ToShortFloat(ValueF, static_cast<uint8_t>(Quality & 0xFF));
  const uint32_t bits = std::bit_cast<uint32_t>(f.value);
  TByteVal bv = Value.bv;
  // Low octet first. Example: 1.0f has bits 3F800000h and is stored as 00 00 80 3F.
  for (int i = 0; i < 4; ++i) bv[static_cast<size_t>(i)] = static_cast<uint8_t>(bits >> (8 * i));
  Store(row, kind, bv, f.quality, dt);
}

void TTagSignal::GetArmValue(int& iValue, int& Quality, double& fValue,
                             TDateTime& dtStamp) const {
  iValue = 0;
  fValue = 0;
  Quality = Value.Qualit;
  // With no value held, dtStamp keeps whatever the caller put in it (the sender passes the current
  // time, ValueStr passes 0). Quality is still returned, 128 by default.
  if (Value.pdc == nullptr) return;
  dtStamp = Value.dt;
  // Any other value kind leaves iValue and fValue at 0.
  switch (Value.pdc->tcName) {
    case TagCategName::dcn_SingleTS1:
      iValue = Value.bv[0] & 1;
      break;
    case TagCategName::dcn_DoubleTS:
      iValue = Value.bv[0] & 3;
      break;
    case TagCategName::dcn_TITfloat: {
      uint32_t bits = 0;
      for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(Value.bv[static_cast<size_t>(i)]) << (8 * i);
      fValue = std::bit_cast<float>(bits);
      break;
    }
    default:
      break;
  }
}

std::string TTagSignal::ValueStr() const {
  if (Value.pdc == nullptr) return {};
  int i, q;
  double f;
  TDateTime t = 0;
  GetArmValue(i, q, f, t);
  // Every other kind prints the integer state, so a kind that GetArmValue does not decode prints
  // "0".
  if (Value.pdc->tcName == TagCategName::dcn_TITfloat) return FormatNumber(f);
  return std::to_string(i);
}

std::string TTagSignal::QualityStr() const {
  if (!Value.prQualit) return {};
  return std::to_string(Value.Qualit);
}

void TTagSignalList::Clear() {
  // index_ holds positions into List, so both must be emptied together.
  List.clear();
  index_.clear();
}

TTagSignal* TTagSignalList::GetTag(int ind) const {
  if (ind < 0 || ind >= Count()) return nullptr;
  return List[static_cast<size_t>(ind)].get();
}

int TTagSignalList::FindTag(int AsduAddress, int ObjAddress, TTagSignal** ptg) const {
  // The index holds only the first point of each pair, so a later duplicate is never found here.
  const auto it = index_.find(Key(AsduAddress, ObjAddress));
  if (it == index_.end()) {
    if (ptg != nullptr) *ptg = nullptr;
    return -1;
  }
  if (ptg != nullptr) *ptg = List[static_cast<size_t>(it->second)].get();
  return it->second;
}

TTagSignal* TTagSignalList::AddTag(const TTagSignal& ptg) {
  if (ptg.FName.empty()) return nullptr;
  const uint64_t key = Key(ptg.FAsduAddress, ptg.FObjAddress);
  const bool known = index_.count(key) != 0;
  // When either address is zero, a repeated pair is still appended. Example: a second point at (0,
  // 5) is stored, but the index keeps the first one's position.
  if (known && ptg.FAsduAddress != 0 && ptg.FObjAddress != 0) return nullptr;
  List.push_back(std::make_unique<TTagSignal>(&ptg));
  // After the push the new point sits at Count() - 1.
  if (!known) index_.emplace(key, Count() - 1);
  return List.back().get();
}

}  // namespace tamrel
