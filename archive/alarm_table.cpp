/*
 * Keeps the current-alarm rows and evaluates tags against them. Build_alarm_list assigns rows to
 * tags and must run before Update_Alarms, which does nothing while there are no rows. Each pass
 * reads one tag's state under its TagGuard, decides a code, then raises or clears the row through
 * RaiseLocked or NormLocked, which write the history ring and optional database events. Every
 * change stamps the row with a new version via Mark, and GridChanges hands the grid only rows
 * newer than its last version. One mutex guards the rows, versions, values and per-tag pass state.
 */
#include "archive/alarm_table.h"

#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "archive/alarm_codes.h"
#include "archive/history_ring.h"
#include "archive/sql_records.h"
#include "core/config.h"
#include "core/consumers.h"
#include "core/display_name.h"
#include "core/log.h"
#include "core/numfmt.h"
#include "core/tag.h"

namespace tamrel {

namespace {

constexpr int64_t kSampleMs = 10000;  // one averaging sample every 10 s
constexpr int kGoodQuality = 192;

// Range control is on unless the limits collapse in pairs. With all four at 0 it is off; with HiHi
// 90, Hi 80, Lo 20 and LoLo 10 it is on.
bool LimitsDistinct(const Tx2& t) {
  return (t.HiHiLevel != t.HiLevel && t.LoLoLevel != t.LoLevel) ||
         (t.HiHiLevel != t.LoLoLevel && t.HiLevel != t.LoLevel);
}

// A row the grid may list: active, or cleared and not yet acknowledged.
bool Listed(const TAlarms_tek& r) { return r.Now_alarm || (r.Kvitir_need && r.In_Norm); }

// The comparison is bitwise, so a NaN equals itself and does not mark the row on every pass, while
// 0.0 and -0.0 count as different.
bool SameNumber(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The state code of an analogue value against the tag's limits (lower tests first).
int LimitCode(const Tx2& t, double v) {
  int code = 0;
  if (v <= t.LoLoLevel) code = kAlarmLoLo;
  else if (v <= t.LoLevel) code = kAlarmLo;
  else if (v >= t.HiHiLevel) code = kAlarmHiHi;
  else if (v >= t.HiLevel) code = kAlarmHi;
  // A value of exactly 0 against limits of 0 on that side is no alarm.
  if (v == 0 && t.LoLoLevel == 0 && t.LoLevel == 0 && (code == kAlarmLoLo || code == kAlarmLo))
    code = 0;
  if (v == 0 && t.HiHiLevel == 0 && t.HiLevel == 0 && (code == kAlarmHiHi || code == kAlarmHi))
    code = 0;
  return code;
}

}  // namespace

TAlarmTable::TAlarmTable(THistoryRing& history, TSqlRecords& records)
    : history_(history), records_(records) {}

void TAlarmTable::Build_alarm_list() {
  CoreContext& c = Core();
  const int kol_tx = c.Kol_tx.load();
  // Slot 0 is unused and one spare slot follows the last row, so the size is always kol+2.
  std::vector<TAlarms_tek> rows(2);
  int kol = 0;
  auto add_row = [&](int i) {
    ++kol;
    rows.resize(static_cast<size_t>(kol) + 2);
    rows[static_cast<size_t>(kol)].nomer_tx = i;
    return kol;
  };
  std::lock_guard<std::mutex> g(mu_);
  for (int i = 1; i <= kol_tx; ++i) {
    Tx2& t = c.Tx_arr[i];
    try {
      int row = 0;
      const bool limits = LimitsDistinct(t);
      t.Is_control_Diapazon.store(limits);
      if (limits) row = add_row(i);
      // A tag with limits and an importance gets two rows; the second is its own.
      if (t.importance > 0) row = add_row(i);
      t.Nomer_Alarm.store(row);
    } catch (const std::exception& e) {
      Write_log("Ошибка Build_alarm_list i=" + std::to_string(i) + e.what(), "log_service.txt");
    }
  }
  // The rows, versions and values are replaced together under the lock. Incrementing build_ makes
  // the grid take every row on its next request.
  rows_.swap(rows);
  kol_ = kol;
  versions_.assign(static_cast<size_t>(kol) + 2, 0);
  values_.assign(static_cast<size_t>(kol) + 2, TAlarmRowValue{});
  ++build_;
  // pass_ is sized by the tag count at build time. Stamping the sample time now delays each tag's
  // first averaging sample by kSampleMs.
  pass_.assign(static_cast<size_t>(kol_tx) + 1, TagPass{});
  const int64_t mono = MonoMs();
  for (TagPass& p : pass_) p.sample_mono = mono;
}

int TAlarmTable::Kol_alarms_tek() const {
  std::lock_guard<std::mutex> g(mu_);
  return kol_;
}

std::vector<TAlarms_tek> TAlarmTable::Rows() const {
  std::lock_guard<std::mutex> g(mu_);
  return rows_;
}

void TAlarmTable::GridChanges(uint64_t build, uint64_t since, TAlarmGridChanges& out) const {
  std::lock_guard<std::mutex> g(mu_);
  out.build = build_;
  out.version = version_;
  out.kol = kol_;
  out.rows.clear();
  const bool every = build != build_;
  for (int k = 1; k <= kol_; ++k) {
    const size_t i = static_cast<size_t>(k);
    if (every || versions_[i] > since) out.rows.push_back(TAlarmGridRow{k, rows_[i], values_[i]});
  }
}

void TAlarmTable::SetValueLocked(int row, const TagValue& v) {
  TAlarmRowValue& seen = values_[static_cast<size_t>(row)];
  seen.Text = v.Text;
  seen.AsFloat = v.AsFloat;
  seen.Quality = v.Quality;
  Mark(row);
}

bool TAlarmTable::Update_Alarms() {
  const TDateTime now = Now();
  const int64_t mono = MonoMs();
  // The pass time is recorded before the lock and even when there are no rows, so the grid's upd
  // still advances.
  last_update_.store(now);
  std::lock_guard<std::mutex> g(mu_);
  if (kol_ == 0) return false;
  // Tags added after the build have no pass_ slot and are not evaluated until the next build.
  const int kol_tx = std::min(Core().Kol_tx.load(), static_cast<int>(pass_.size()) - 1);
  for (int i = 1; i <= kol_tx; ++i) {
    TagPass& p = pass_[static_cast<size_t>(i)];
    try {
      EvaluateLocked(i, now, mono);
      p.failing = false;
    } catch (const std::exception& e) {
      // One failing tag is logged once and skipped; the pass goes on with the next tag.
      if (!p.failing)
        Write_log("Ошибка Update_Alarms i=" + std::to_string(i) + e.what(), "log_service.txt");
      p.failing = true;
    }
  }
  return true;
}

void TAlarmTable::EvaluateLocked(int i, TDateTime now, int64_t mono) {
  Tx2& t = Core().Tx_arr[i];
  TagPass& p = pass_[static_cast<size_t>(i)];
  const bool limits = t.Is_control_Diapazon.load(std::memory_order_relaxed);
  const bool by_importance = !limits && t.importance > 1;
  double as_float = 0, avg = 0;
  uint8_t quality = 0;
  TDateTime time = 0;
  std::string text;
  bool averaged = false;
  int hold_s = 0;
  const int row = t.Nomer_Alarm.load(std::memory_order_relaxed);
  const bool has_row = row > 0 && row <= kol_;
  // A listed row shows its tag's value: the text is compared with the one it shows, and
  // copied only when it differs.
  const bool listed = has_row && Listed(rows_[static_cast<size_t>(row)]);
  bool text_changed = false;
  {
    // Every read of the tag happens in this one guarded block; the decisions below work on the
    // copies, keeping the lock order table then tag.
    TagGuard g(t);
    as_float = t.AsFloat(g);
    Ttx_avg& a = t.tx_avg(g);
    // Every 10 s a sample goes into vals[1..count], cycling. With count 3, tek_point goes 1, 2, 3,
    // then sets is_full and restarts at 0; the average always divides the whole window by count.
    if (a.is_avg && mono > p.sample_mono + kSampleMs) {
      // The exception reaches Update_Alarms, which logs the tag once and keeps the pass going.
      if (a.count_of_points < 1) throw std::runtime_error(" averaging window without points");
      p.sample_mono = mono;
      a.Last_time_recalc = now;
      ++a.tek_point;
      a.vals.at(static_cast<size_t>(a.tek_point)) = as_float;
      if (a.tek_point == a.count_of_points) {
        a.is_full = true;
        a.tek_point = 0;
      }
      double sum = 0;
      for (int k = 1; k <= a.count_of_points; ++k) sum += a.vals.at(static_cast<size_t>(k));
      a.avg_val = sum / a.count_of_points;
    }
    averaged = a.is_avg && a.is_full;
    avg = a.avg_val;
    quality = t.Quality(g);
    time = t.Source_timestamp1(g);
    text_changed = listed && t.Text(g) != values_[static_cast<size_t>(row)].Text;
    if (by_importance || text_changed) text = t.Text(g);
    hold_s = t.drebezg(g).Second;
  }
  // A tag without a row still gets its averaging sample.
  if (!has_row) return;  // averaged only
  TAlarms_tek& r = rows_[static_cast<size_t>(row)];

  int code = 0;
  bool bad = false;
  if (limits) {
    double v = as_float;
    if (averaged) {
      v = avg;
      // An averaged value has no source time of its own, so it is stamped with the pass time.
      time = now;
    }
    if (quality == kGoodQuality) code = LimitCode(t, v);
    else bad = true;
  } else {
    if (by_importance) {
      double x = 0;
      if (ParseNumber(text, x)) {
        // A discrete value of 1 raises with the tag's importance. A 0 while the row is active
        // gives kAlarmOff, which clears it below. Any other text leaves code 0.
        if (x == 1) code = t.importance;
        else if (x == 0) code = r.Now_alarm ? kAlarmOff : 0;
      }
    }
    // For a discrete tag only quality 0 blocks a clear; analogue tags need good quality even to be
    // tested.
    bad = quality == 0;
  }
  if (time < 4000) time = now;

  // Two state changes of an averaged tag are at least its window apart.
  const bool held = averaged && p.has_set && mono < p.set_mono + int64_t{hold_s} * 1000;
  auto mark_set = [&] {
    p.has_set = true;
    p.set_mono = mono;
    TagGuard g(t);
    t.tx_avg(g).Last_time_set_alarm = now;
  };
  // A discrete raise only happens when the row is inactive. An analogue raise happens whenever the
  // range code differs from the active one, so moving from Hi to HiHi raises again.
  if (code > 0 && code < 10 && !r.Now_alarm) {
    RaiseLocked(row, code, i, time, TagDisplayName(t));
  } else if (code >= 10 && code != r.type_alarm_Hi_or_Lo) {
    if (!held) {
      RaiseLocked(row, code, i, time, TagDisplayName(t));
      mark_set();
    }
  }
  // A clear needs code 0 or kAlarmOff, an acceptable quality, an active row and no hold.
  if (!bad && code <= kAlarmOff && r.Now_alarm && !held) {
    NormLocked(row, code, i, time);
    mark_set();
  }
  const TAlarmRowValue& seen = values_[static_cast<size_t>(row)];
  // Only listed rows track their tag's value, and only a real difference gives the row a new
  // version.
  if (listed && (text_changed || quality != seen.Quality || !SameNumber(as_float, seen.AsFloat)))
    SetValueLocked(row, TagValue{text_changed ? text : seen.Text, as_float, quality});
}

bool TAlarmTable::EventsWanted(int tag) const {
  const Tx2& t = Core().Tx_arr[tag];
  // Events are written only for analogue tags, with events switched on, the database archive in
  // use, and Log_out_settings on the first archive configuration.
  if (!t.analog_perem || !events_enabled_.load() ||
      !Core().Use_DB_archive.load(std::memory_order_relaxed))
    return false;
  const TProjectConfig& c = Config();
  return !c.DB_archive_cfg.empty() && c.DB_archive_cfg.front().Log_out_settings;
}

void TAlarmTable::Alarm_raise(int row, int code, int tag, TDateTime time,
                              const std::string& heading) {
  std::lock_guard<std::mutex> g(mu_);
  RaiseLocked(row, code, tag, time, heading);
}

void TAlarmTable::Alarm_to_norm(int row, int code, int tag, TDateTime time) {
  std::lock_guard<std::mutex> g(mu_);
  NormLocked(row, code, tag, time);
}

void TAlarmTable::RaiseLocked(int row, int code, int tag, TDateTime time,
                              const std::string& heading) {
  if (row <= 0 || row > kol_ || !Core().ValidTag(tag)) return;
  TAlarms_tek& r = rows_[static_cast<size_t>(row)];
  // Raising the same active code again changes nothing and writes no history.
  if (r.Now_alarm && r.type_alarm_Hi_or_Lo == code) return;
  Tx2& t = Core().Tx_arr[tag];
  r.In_Norm = false;
  r.importance = code;
  if (!r.It_is_Kvitir_after_load) r.time_b = time;
  r.Zagolovok = heading;
  r.type_alarm_Hi_or_Lo = code;
  if (const char* level = AlarmLevelText(code)) r.Text = level;
  r.color_1 = AlarmLevelColor(code);
  r.Now_alarm = true;
  r.Kvitir_need = true;
  // A row restored from before start-up keeps its saved begin time and counts as acknowledged for
  // this one raise, so no history entry is written for it.
  if (r.It_is_Kvitir_after_load) {
    r.It_is_Kvitir_after_load = false;
    r.Kvitir_need = false;
  }
  const TagValue tag_value = t.Value();
  SetValueLocked(row, tag_value);
  const double as_float = tag_value.AsFloat;
  const std::string value = FormatFixed2(as_float);
  if (r.Kvitir_need) {
    THistory_Alarms h;
    h.importance = code;
    h.Zagolovok = heading;
    h.Color1 = r.color_1;
    h.type_alarm_Hi_or_Lo = code;
    h.New_alarm = true;
    // Codes above 5 are analogue ranges shown with the value; 4 and 5 use the row's text; 2 and 3
    // use the on-wording; kAlarmOff on a discrete tag uses the wording that matches the value 0 or
    // 1.
    if (code > 5) h.Text1 = r.Text + " (" + value + ") ";
    else if (code > 3) h.Text1 = r.Text;
    else if (code == kAlarmWarning || code == kAlarmAlarm) h.Text1 = OnWording(t);
    else if (code == kAlarmOff && t.diskr_perem) {
      if (as_float == 0) h.Text1 = OffWording(t);
      else if (as_float == 1) h.Text1 = OnWording(t);
    }
    history_.Add_history_alarm(h);
  }
  {
    TagGuard g(t);
    t.color_of_out_or_range(g) = r.color_1;
  }
  if (EventsWanted(tag))
    records_.Event_to_db_alarm(t.Obj_Rus_Name, t.Pod_Group, TagDisplayName(t), r.time_b,
                               "(" + value + ") " + r.Text, "", code, 1);
}

void TAlarmTable::NormLocked(int row, int code, int tag, TDateTime time) {
  if (row <= 0 || row > kol_) return;
  TAlarms_tek& r = rows_[static_cast<size_t>(row)];
  // The event record reports the importance the row had before the clear.
  const int previous = r.importance;
  r.time_e = time;
  r.Text = kTextNorm;
  r.In_Norm = true;
  r.importance = 0;
  r.Now_alarm = false;
  r.Kvitir_need = true;
  r.color_1 = kColorNorm;
  r.type_alarm_Hi_or_Lo = 0;
  // The row is marked before the tag check, so the grid sees the clear even when the tag number is
  // not valid.
  Mark(row);
  if (!Core().ValidTag(tag)) return;
  Tx2& t = Core().Tx_arr[tag];
  {
    TagGuard g(t);
    t.color_of_out_or_range(g) = kColorNorm;
  }
  const TagValue tag_value = t.Value();
  SetValueLocked(row, tag_value);
  const std::string value = FormatFixed2(tag_value.AsFloat);
  THistory_Alarms h;
  h.importance = 0;
  h.Zagolovok = TagDisplayName(t);
  h.Color1 = kColorNorm;
  h.type_alarm_Hi_or_Lo = 0;
  h.New_alarm = false;
  h.Text1 = kTextNorm;
  // A discrete clear uses the off-wording; an analogue clear with code 0 appends the value.
  if (t.diskr_perem) h.Text1 = OffWording(t);
  if (t.analog_perem && code == 0) h.Text1 += " (" + value + ") ";
  history_.Add_history_alarm(h);
  if (EventsWanted(tag))
    records_.Event_to_db_alarm(t.Obj_Rus_Name, t.Pod_Group, TagDisplayName(t), r.time_e,
                               r.Text + " (" + value + ") ", "", previous, 0);
}

int TAlarmTable::KvitirRows(int n) {
  std::lock_guard<std::mutex> g(mu_);
  int count = 0;
  for (int k = 1; k <= kol_; ++k) {
    TAlarms_tek& r = rows_[static_cast<size_t>(k)];
    // n 0 acknowledges every row; otherwise only the rows of tag n. Each row acknowledged gets a
    // new version.
    if ((n == 0 || r.nomer_tx == n) && r.Kvitir_need) {
      r.Kvitir_need = false;
      Mark(k);
      ++count;
    }
  }
  return count;
}

}  // namespace tamrel
