// Once-a-minute sweeps of the periodic step: release of bounce-blocked tags and the
// watchdog of tag locks held longer than 30 s ("crit_sect.txt").
#pragma once

namespace tamrel {

void Drebezg_unblock();
void Check_crit_sections();

}  // namespace tamrel
