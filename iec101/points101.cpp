/*
 * Keeps one channel's IEC 101 points. BuildPoints101 fills the table once from the tag table,
 * leaving entry 0 unused. After that, SetValue updates a point's value, quality and time and
 * queues discrete changes as events. The Mark and Clear calls set or drop each point's owed flags
 * for an interrogation or a background scan. RecomputeNewData folds those flags, the event queue
 * and an owed termination into new_data.
 */
#include "iec101/points101.h"

#include <algorithm>
#include <climits>

#include "core/tag.h"
#include "core/value_texts.h"

namespace tamrel::iec101 {

TPoints101::TPoints101(std::vector<Tiec101_tag> points) : iec101_tag(std::move(points)) {
  // Entry 0 is kept even when there are no points, so Kol_iec101_tag() gives 0 and never -1.
  if (iec101_tag.empty()) iec101_tag.resize(1);
}

void TPoints101::SetValue(int kind, int n, int index, int state, double value, TDateTime time,
                          int quality) {
  // The range check reads only the table's size, which never changes after the build, so it can
  // run before the lock is taken.
  if (index < 1 || index > Kol_iec101_tag()) return;
  std::lock_guard<std::mutex> g(mu);
  Tiec101_tag& p = iec101_tag[static_cast<size_t>(index)];
  // A two-tag double point accepts writes from either of its tags; any other point accepts writes
  // only from its own tag.
  if (p.nom_tx != n && p.type_TS_30_31 != 3) return;
  const int old_state = p.Value_TS;
  const uint8_t old_quality = p.Quality;
  // A value that turned invalid is reported at the time the loss was learned, not at the
  // time of the last good value it keeps.
  if (quality == kQualityInvalid) time = Now();
  if (quality != kQualityInvalid) {
    if (kind == 4) p.Value_TI = value;
    else p.Value_TS = state;
  }
  p.otvet_sporadik = true;
  p.dt = time;
  p.Quality = static_cast<uint8_t>(quality);
  if (p.type_TS_30_31 == 3) {
    // Half 0 belongs to the direct tag and half 1 to the inverse tag. The point's quality is the
    // OR of both halves, so the point stays invalid until both halves are good.
    p.half_quality[p.nom_tx == n ? 0 : 1] = static_cast<uint8_t>(quality);
    p.Quality = p.half_quality[0] | p.half_quality[1];
  }
  // Measurements never get events. A discrete point gets an event only when its state or quality
  // actually changed; a repeated equal value just refreshes its time and its spontaneous flag.
  if (kind != 4 && (p.Value_TS != old_state || p.Quality != old_quality))
    events.Push({index, p.Value_TS, p.type_TS_TI == kKindDouble, p.Quality, time});
  new_data = true;
}

int TPoints101::FindCommandPoint(int ioa) const {
  if (ioa == 0) return 0;
  // The scan runs from the end, so when several points share one command address, the last of them
  // wins.
  for (int i = Kol_iec101_tag(); i >= 1; --i)
    if (iec101_tag[static_cast<size_t>(i)].Adr_IOA_TU == ioa) return i;
  return 0;
}

void TPoints101::MarkOpros() {
  for (size_t i = 1; i < iec101_tag.size(); ++i) iec101_tag[i].otvet_opros = true;
  new_data = true;
}

void TPoints101::MarkBackgroundScan() {
  for (size_t i = 1; i < iec101_tag.size(); ++i) {
    iec101_tag[i].otvet_background_scan = true;
    iec101_tag[i].otvet_opros = false;
  }
  new_data = true;
}

void TPoints101::ClearOpros() {
  for (size_t i = 1; i < iec101_tag.size(); ++i) iec101_tag[i].otvet_opros = false;
}

bool TPoints101::AnyOpros() const {
  for (size_t i = 1; i < iec101_tag.size(); ++i)
    if (iec101_tag[i].otvet_opros) return true;
  return false;
}

void TPoints101::RecomputeNewData() {
  bool owed = opros_term_owed || !events.Empty();
  for (size_t i = 1; i < iec101_tag.size() && !owed; ++i) {
    const Tiec101_tag& p = iec101_tag[i];
    owed = p.otvet_opros || p.otvet_background_scan || p.otvet_sporadik;
  }
  new_data = owed;
}

std::vector<Tiec101_tag> BuildPoints101(CoreContext& core) {
  constexpr auto R = std::memory_order_relaxed;
  std::vector<Tiec101_tag> pts(1);
  const TDateTime now = Now();
  const int kol = core.Kol_tx.load();
  for (int n = 1; n <= kol; ++n) {
    Tx2& t = core.Tx_arr[n];
    const int mb = t.MB_TypeReg.load(R);
    const int type_ts = t.IEC_Type_TS.load(R);
    if (mb != 1 && mb != 4) continue;
    // The second tag of a two-tag double point joins its direct tag's point below.
    if (mb == 1 && t.IEC_Nomer_pryamoj.load(R) > 0 && type_ts == 3) continue;
    Tiec101_tag p;
    p.Name = t.perem;
    p.Adr_IOA = t.MB_NomerReg.load(R);
    p.Adr_IOA_TU = t.Addr_TU_for_iec101sl;
    p.nom_tx = n;
    const std::string text = t.TextNow();
    if (mb == 1) {
      p.type_TS_30_31 = type_ts;
      p.type_TS_TI = type_ts >= 2 ? kKindDouble : kKindSingle;
      // A two-tag double point (type 3) skips this step; it gets its state and qualities in the
      // second loop.
      if (type_ts <= 2) {
        const bool dbl = type_ts == 2;
        // For a double point, "1" gives 2 (on) and "0" gives 1 (off). Any other text leaves the
        // state at 0 and marks the point invalid.
        if (text == "1" || text == "True") {
          p.Value_TS = dbl ? 2 : 1;
        } else if (text == "0" || text == "False") {
          p.Value_TS = dbl ? 1 : 0;
        } else {
          p.Value_TS = 0;
          p.Quality = kQualityInvalid;
        }
        p.dt = now;
      }
    } else {
      p.type_TS_TI = kKindMeasurement;
      double v = 0;
      if (ParseNumber(text, v)) p.Value_TI = v;
      else p.Quality = kQualityInvalid;
      p.dt = now;
    }
    pts.push_back(std::move(p));
    // The stored number is the point's position in pts. The second loop uses it to reach the
    // direct tag's point.
    t.nomer_in_slave_101.store(static_cast<int32_t>(pts.size() - 1), R);
  }
  for (int n = 1; n <= kol; ++n) {
    Tx2& t = core.Tx_arr[n];
    const int direct = t.IEC_Nomer_pryamoj.load(R);
    if (t.MB_TypeReg.load(R) != 1 || direct <= 0 || !core.ValidTag(direct)) continue;
    Tx2& d = core.Tx_arr[direct];
    const int idx = d.nomer_in_slave_101.load(R);
    if (idx <= 0 || idx >= static_cast<int>(pts.size())) continue;
    t.nomer_in_slave_101.store(idx, R);
    const TagValue own = t.Value(), dv = d.Value();
    Tiec101_tag& p = pts[static_cast<size_t>(idx)];
    // The direct tag counts twice and the inverse tag once. For example, direct 1 with own 0 gives
    // 2 (on), and direct 0 with own 1 gives 1 (off). The sum is formed in long long and clamped,
    // so it cannot overflow an int.
    const long long state = static_cast<long long>(TruncToInt32(own.AsFloat)) +
                            2LL * TruncToInt32(dv.AsFloat);
    p.Value_TS = static_cast<int>(std::clamp<long long>(state, INT32_MIN, INT32_MAX));
    // A quality of 192 counts as good; any other value makes that half invalid.
    p.half_quality[0] = dv.Quality == 192 ? 0 : kQualityInvalid;
    p.half_quality[1] = own.Quality == 192 ? 0 : kQualityInvalid;
    p.Quality = p.half_quality[0] | p.half_quality[1];
  }
  return pts;
}

}  // namespace tamrel::iec101
