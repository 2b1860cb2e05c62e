// The clock of protection relays of type 5. The relay keeps its clock in seven holding
// registers (seconds, minutes, hours, weekday, day, month, four-digit year from register 266
// on); the polling thread has it compared with the local time at most every 1 min 11 s and
// set when the two are 3 seconds or more apart, or differ in minute, hour, day, month or
// year. Nothing is written at a minute's last or first second, when the minute may be about
// to change under the comparison. The relay password goes to register 761 before the clock.
#pragma once
#include <functional>

#include "modbus/mb_master.h"
#include "modbus/mb_poll_log.h"

namespace tamrel {

constexpr int kRelayClockRegister = 266;  // seconds; 267 minutes ... 272 year
constexpr int kRelayClockWords = 7;
constexpr int kRelayPasswordRegister = 761;

// The weekday code of register 269 from the weekday (1 Sunday ... 7 Saturday): Sunday 2,
// Monday 3 ... Thursday 6, Friday 1, Saturday 7.
int RelayWeekdayCode(int day_of_week);

// SyncTimeBZP: reads the relay clock of that slave and sets it from the local time when
// needed. Leaves a relay alone while the master's last exchange failed, and writes nothing
// (not the password either) unless the clock read completed and passed its check. `sleep` waits the
// 10 ms after each clock write (a stop request does not cut the write sequence short: the
// relay never keeps half a clock setting).
void SyncRelayClock(TMbMaster& master, int slave, int password, const TPollLog& log,
                    const std::function<void(int ms)>& sleep);

}  // namespace tamrel
