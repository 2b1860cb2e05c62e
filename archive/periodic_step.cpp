#include "archive/periodic_step.h"

#include "archive/alarm_grid.h"
#include "archive/alarm_table.h"
#include "archive/day_archive.h"
#include "core/tag_maintenance.h"

namespace tamrel {

void TPeriodicStep::Periodic_step() {
  time_.store(Now());
  step_.store(1);
  // The grid is rebuilt after every pass that found rows, also after a failed one.
  if (alarms_.Update_Alarms()) grid_.Alarms_to_JSON(alarms_);
  step_.store(2);
  Drebezg_unblock();
  // Step 3, the tag-lock watchdog, runs on a thread of its own (core/tag_maintenance.h): a
  // store that waits for a tag lock on this loop must not delay it.
  step_.store(4);
  day_.Snapshot_step(step_);
}

}  // namespace tamrel
