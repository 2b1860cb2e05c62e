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
  step_.store(3);
  Check_crit_sections();
  step_.store(4);
  day_.Snapshot_step(step_);
}

}  // namespace tamrel
