#include "modbus/mb_relay_clock.h"

#include <cstdlib>

#include "core/datetime.h"

namespace tamrel {

namespace {

constexpr int kPauseAfterWrite = 10;  // ms

DateTimeParts LocalNow() {
  DateTimeParts p;
  DecodeDateTime(Now(), p);
  return p;
}

}  // namespace

int RelayWeekdayCode(int day_of_week) {
  const int code = day_of_week + 1;
  if (code == 7) return 1;
  if (code == 8) return 7;
  return code;
}

void SyncRelayClock(TMbMaster& master, int slave, int password, const TPollLog& log,
                    const std::function<void(int ms)>& sleep) {
  log(" Синхронизация времени БЗП ");
  if (master.Alarm) return;
  const DateTimeParts now = LocalNow();
  // Nothing is written unless the clock was read and its answer checked: a stop, a time-out
  // or a bad answer leaves the registers of an earlier exchange in the buffer.
  if (!master.ReadRegsToBuf(slave, kRelayClockRegister, kRelayClockWords) || master.Alarm) return;
  const TMbRegs& r = master.REG4;
  const int sec = r[1], min = r[2], hour = r[3], day = r[5], month = r[6], year = r[7];
  const bool date_differs =
      year != now.year || month != now.month || day != now.day || hour != now.hour || min != now.minute;
  if (now.second == 59 || now.second == 0) return;
  if (!date_differs && std::abs(sec - now.second) <= 2) return;

  master.WriteRegFC06(slave, kRelayPasswordRegister, password);
  // Each value from the local time taken anew just before it is written.
  const auto write = [&](int reg, int value) {
    master.WriteRegFC06(slave, reg, value);
    if (sleep) sleep(kPauseAfterWrite);
  };
  write(kRelayClockRegister, LocalNow().second);
  write(kRelayClockRegister + 1, LocalNow().minute);
  write(kRelayClockRegister + 2, LocalNow().hour);
  write(kRelayClockRegister + 3, RelayWeekdayCode(LocalNow().day_of_week));
  write(kRelayClockRegister + 4, LocalNow().day);
  write(kRelayClockRegister + 5, LocalNow().month);
  const int current_year = LocalNow().year;
  if (year != current_year) write(kRelayClockRegister + 6, current_year);
}

}  // namespace tamrel
