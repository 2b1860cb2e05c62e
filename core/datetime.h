// Date-times as doubles counting days since 1899-12-30 (local time), civil conversions,
// the formats the logs and pages use, and the injectable clock with a monotonic part.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace tamrel {

using TDateTime = double;

constexpr double kMsPerDay = 86400000.0;
constexpr TDateTime OneSecond = 1.0 / 86400.0;
constexpr TDateTime OneMinute = 1.0 / 1440.0;
constexpr TDateTime OneMillisecond = 1.0 / 86400000.0;

struct DateTimeParts {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0, msec = 0;
  int day_of_week = 0;  // 1 = Sunday … 7 = Saturday
};

// Days from 1899-12-30 to year-month-day (proleptic Gregorian).
long long DaysFromCivil(int year, int month, int day);
bool IsValidDate(int year, int month, int day);

// False when a field is out of range (year 1..9999).
bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec,
                       TDateTime& out);
TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0,
                         int second = 0, int msec = 0);
// Rounds to whole milliseconds once, then splits. False for a value outside
// 0001-01-01 .. 9999-12-31 or not finite.
bool DecodeDateTime(TDateTime dt, DateTimeParts& parts);

// "dd.mm.yyyy hh:nn:ss": the date-time of log lines ("short date + long time").
std::string DateTimeToStr(TDateTime dt);
// "dd-mm-yyyy hh:nn:ss.zzz": the millisecond stamp of the locked log writers.
std::string DateTimeToStrMs(TDateTime dt);
// Delphi-style pattern: yyyy yy mm m dd d hh h nn n ss s zzz; text in "..." or '...'
// is literal; any other character is copied.
std::string FormatDateTime(std::string_view pattern, TDateTime dt);

// Local date-time <-> Unix milliseconds (UTC), with the real time-zone rules.
long long LocalDateTimeToUnixMs(TDateTime local);
TDateTime UnixMsToLocalDateTime(long long unix_ms);
TDateTime UnixMsToUtcDateTime(long long unix_ms);
long long UtcDateTimeToUnixMs(TDateTime utc);

// The process clock: wall time as a local date-time (a value and a display only) and a
// monotonic millisecond count for every stopwatch and time-out.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TDateTime Now() = 0;
  virtual int64_t MonoMs() = 0;
};

class SystemClock final : public Clock {
 public:
  TDateTime Now() override;
  int64_t MonoMs() override;
};

// Test clock: both parts advance together.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TDateTime start = 45000.0, int64_t mono_start = 1000000);
  TDateTime Now() override;
  int64_t MonoMs() override;
  void Set(TDateTime now);
  void AdvanceMs(int64_t ms);

 private:
  std::mutex mu_;
  TDateTime now_;
  int64_t mono_;
};

Clock& GetClock();
// nullptr restores the system clock. The clock must outlive its use.
void SetClock(Clock* clock);

inline TDateTime Now() { return GetClock().Now(); }
inline int64_t MonoMs() { return GetClock().MonoMs(); }

// Scoped replacement of the process clock for tests.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& c) { SetClock(&c); }
  ~ScopedClock() { SetClock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace tamrel
