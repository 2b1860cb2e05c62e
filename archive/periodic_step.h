// The work of the one-second timer Timer1 on the main thread: the alarm pass with the grid
// rebuild, the bounce-filter release of the tag store and the interval snapshot table, in
// this order, with the progress marker the log page shows. (The tag-lock watchdog runs on a
// thread of its own.)
#pragma once
#include <atomic>

#include "core/datetime.h"

namespace tamrel {

class TAlarmTable;
class TAlarmGrid;
class TDayArchive;

class TPeriodicStep {
 public:
  TPeriodicStep(TAlarmTable& alarms, TAlarmGrid& grid, TDayArchive& day)
      : alarms_(alarms), grid_(grid), day_(day) {}

  // One step; a failure of the snapshot table reaches the caller.
  void Periodic_step();

  TDateTime Timer1_time() const { return time_.load(); }
  int Timer1_step() const { return step_.load(); }

 private:
  TAlarmTable& alarms_;
  TAlarmGrid& grid_;
  TDayArchive& day_;
  std::atomic<TDateTime> time_{0};
  std::atomic<int> step_{0};
};

}  // namespace tamrel
