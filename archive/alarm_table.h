// The table of current alarms (Alarms_tek_arr): one row per supervised tag, built once at
// start-up, and the once-a-second pass that evaluates every tag against its four limits
// (optionally on its moving average) or, for a discrete tag, against its importance. A raise
// or a clear sets the row's level text and colour, adds an entry to the history ring and,
// for analogue tags when switched on, composes the two event records.
//
// Rows are written by the pass (main thread), by the build (service thread, once) and by an
// acknowledgement; all of them hold the table's lock, so a pass never sees a half-built
// table and readers copy rows under the same lock. Lock order: table, then a tag's state.
// Each change of a row, and each change of its tag's value while the row is listed in the
// alarm grid (seen by the pass), gives the row a new version, so that the grid renders only
// the rows that changed.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/datetime.h"
#include "core/tag.h"

namespace tamrel {

class THistoryRing;
class TSqlRecords;

// One row of the current-alarm table.
struct TAlarms_tek {
  int32_t importance = 0;           // current state code, 0 after a clear
  int32_t nomer_tx = 0;             // the tag
  std::string Zagolovok;            // display name at the last raise
  std::string Text;                 // level text, "Норма" after a clear
  TDateTime time_b = 0;             // the alarm began (time of the raising value)
  TDateTime time_e = 0;             // it returned to normal
  bool Now_alarm = false;           // the row is active
  int32_t type_alarm_Hi_or_Lo = 0;  // state code of the active alarm, 0 after a clear
  bool In_Norm = false;             // set by a clear, reset by a raise
  bool Kvitir_need = false;         // awaiting acknowledgement
  bool It_is_Kvitir_after_load = false;
  std::string color_1;              // background colour of the row
};

// The value of a row's tag as the alarm grid shows it.
struct TAlarmRowValue {
  std::string Text;
  double AsFloat = 0;
  uint8_t Quality = 0;
};

// A row as the alarm grid renders it.
struct TAlarmGridRow {
  int row = 0;
  TAlarms_tek r;
  TAlarmRowValue value;
};

// The rows that changed since a version of the table.
struct TAlarmGridChanges {
  uint64_t build = 0;    // the table's build count: a grid of another build takes every row
  uint64_t version = 0;  // the table's version now
  int kol = 0;
  std::vector<TAlarmGridRow> rows;
};

class TAlarmTable {
 public:
  TAlarmTable(THistoryRing& history, TSqlRecords& records);

  // Builds the rows from the tags' limits and importance (start-up, after the saved values
  // are restored). Replaces a table built before.
  void Build_alarm_list();
  // One pass over all tags. False when there are no rows (then nothing else happened).
  bool Update_Alarms();

  void Alarm_raise(int row, int code, int tag, TDateTime time, const std::string& heading);
  void Alarm_to_norm(int row, int code, int tag, TDateTime time);

  // Acknowledgement: clears Kvitir_need of the rows of tag n (every row); the number of rows
  // acknowledged.
  int Kvitir_tag(int n) { return n > 0 ? KvitirRows(n) : 0; }
  int Kvitir_all() { return KvitirRows(0); }

  void SetAlarmEventsEnabled(bool on) { events_enabled_.store(on); }
  bool AlarmEventsEnabled() const { return events_enabled_.load(); }

  int Kol_alarms_tek() const;
  TDateTime Last_time_update_alarms() const { return last_update_.load(); }
  // Rows 0..Kol_alarms_tek + 1 as they stand (a copy).
  std::vector<TAlarms_tek> Rows() const;
  // The rows whose state, or whose tag's value while they are listed in the grid, changed
  // after version `since` of build `build` (every row of a build other than `build`),
  // copied under the table's lock.
  void GridChanges(uint64_t build, uint64_t since, TAlarmGridChanges& out) const;

 private:
  // Per-tag state of the pass: monotonic stamps of the last averaging sample and of the last
  // raise or clear, and whether the tag failed (logged once until it recovers).
  struct TagPass {
    int64_t sample_mono = 0;
    int64_t set_mono = 0;
    bool has_set = false;
    bool failing = false;
  };
  void EvaluateLocked(int i, TDateTime now, int64_t mono);
  void RaiseLocked(int row, int code, int tag, TDateTime time, const std::string& heading);
  void NormLocked(int row, int code, int tag, TDateTime time);
  bool EventsWanted(int tag) const;
  int KvitirRows(int n);  // 0: every row
  // The row changed (under the lock).
  void Mark(int row) { versions_[static_cast<size_t>(row)] = ++version_; }
  // Keeps the value a row's record shows; the row changed when it differs.
  void SetValueLocked(int row, const TagValue& v);

  THistoryRing& history_;
  TSqlRecords& records_;
  mutable std::mutex mu_;
  std::vector<TAlarms_tek> rows_ = std::vector<TAlarms_tek>(2);
  int kol_ = 0;
  std::vector<TagPass> pass_;
  // Per row: the version of its last change, and its tag's value as the grid has it.
  std::vector<uint64_t> versions_ = std::vector<uint64_t>(2);
  std::vector<TAlarmRowValue> values_ = std::vector<TAlarmRowValue>(2);
  uint64_t version_ = 0;
  uint64_t build_ = 0;
  std::atomic<bool> events_enabled_{false};
  std::atomic<TDateTime> last_update_{0};
};

}  // namespace tamrel
