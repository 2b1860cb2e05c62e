/*
 * Implements the day-count date-time: civil dates through era-based day arithmetic relative to
 * 1970, encoding and decoding of fields, Delphi-style pattern formatting, local and UTC
 * conversions to Unix milliseconds through localtime_r, and the process clock. DecodeDateTime
 * feeds FormatDateTime and its fixed-format wrappers. GetClock hands out the atomically swappable
 * clock, which is the system clock unless SetClock installed another.
 */
#include "core/datetime.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace tamrel {

namespace {

// Howard Hinnant's days_from_civil, relative to 1970-01-01.
long long DaysFrom1970(long long y, unsigned m, unsigned d) {
  // Counts years from March, so the leap day falls at the end of the year; January and February
  // belong to the previous year.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: (153*k+2)/5 is the first day of month index k, so k=0 (March)
  // gives 0 and k=10 (January) gives 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01, so 1970-01-01 gives 0.
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

void CivilFrom1970(long long z, int& y, int& m, int& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long yy = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

constexpr long long k1899 = -25569;  // DaysFrom1970(1899,12,30)
constexpr double kMinDate = -693593.0;  // 0001-01-01
constexpr double kMaxDateExcl = 2958466.0;  // 10000-01-01

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int DaysInMonth(int y, int m) {
  static const int dm[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : dm[m - 1];
}

void Put2(std::string& s, int v) {
  s.push_back(static_cast<char>('0' + (v / 10) % 10));
  s.push_back(static_cast<char>('0' + v % 10));
}
void PutN(std::string& s, int v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*d", width, v);
  s.append(buf);
}
}  // namespace

// Example: 1970-01-01 gives 0 - (-25569) = 25569, and 1899-12-30 gives 0.
long long DaysFromCivil(int year, int month, int day) {
  return DaysFrom1970(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - k1899;
}

bool IsValidDate(int year, int month, int day) {
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= DaysInMonth(year, month);
}

bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec,
                       TDateTime& out) {
  if (!IsValidDate(year, month, day)) return false;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 ||
      msec > 999)
    return false;
  const double days = static_cast<double>(DaysFromCivil(year, month, day));
  const double frac = (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + msec) / kMsPerDay;
  // Before 1899-12-30 the fraction is subtracted, so the integer part stays the day and the
  // fraction's magnitude the time: 1899-12-29 12:00 is -1 - 0.5 = -1.5, which DecodeDateTime reads
  // back through trunc and fabs.
  out = days >= 0 ? days + frac : days - frac;
  return true;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec) {
  TDateTime t = 0;
  TryEncodeDateTime(year, month, day, hour, minute, second, msec, t);
  return t;
}

bool DecodeDateTime(TDateTime dt, DateTimeParts& p) {
  if (!std::isfinite(dt) || dt < kMinDate || dt >= kMaxDateExcl) return false;
  // Negative values keep Delphi's layout: the integer part is the day, the fraction the time.
  double ip = std::trunc(dt);
  long long days = static_cast<long long>(ip);
  long long ms = std::llround(std::fabs(dt - ip) * kMsPerDay);
  // Rounding can reach a full day, e.g. 23:59:59.9996 gives 86400000 ms; that becomes 00:00:00.000
  // of the following day.
  if (ms >= 86400000) {
    ms -= 86400000;
    days += 1;
  }
  int y, m, d;
  CivilFrom1970(days + k1899, y, m, d);
  // The carry can step past 9999-12-31 even though dt was below kMaxDateExcl, so the year is
  // checked again.
  if (y < 1 || y > 9999) return false;
  p.year = y;
  p.month = m;
  p.day = d;
  p.hour = static_cast<int>(ms / 3600000);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.msec = static_cast<int>(ms % 1000);
  // 1899-12-30 was a Saturday.
  long long wd = (days % 7 + 7 + 6) % 7;  // 0 = Sunday
  p.day_of_week = static_cast<int>(wd) + 1;
  return true;
}

std::string FormatDateTime(std::string_view pat, TDateTime dt) {
  DateTimeParts p;
  // Undecodable values format as 1899-12-30 00:00:00.000, with day 7 being Saturday.
  if (!DecodeDateTime(dt, p)) p = DateTimeParts{1899, 12, 30, 0, 0, 0, 0, 7};
  std::string s;
  s.reserve(pat.size() + 8);
  size_t i = 0;
  // Length of the run of one pattern letter at i, matched case-insensitively by OR-ing 0x20, so MM
  // counts like mm.
  auto count = [&](char c) {
    size_t n = 0;
    while (i + n < pat.size() && (pat[i + n] | 0x20) == c) ++n;
    return n;
  };
  while (i < pat.size()) {
    const char c = pat[i];
    const char lc = static_cast<char>(c | 0x20);
    // Quoted text is copied without its quotes; an unclosed quote copies the rest of the pattern,
    // and i then passes the end.
    if (c == '"' || c == '\'') {
      size_t j = pat.find(c, i + 1);
      if (j == std::string_view::npos) j = pat.size();
      s.append(pat.substr(i + 1, j - i - 1));
      i = j + 1;
      continue;
    }
    size_t n;
    switch (lc) {
      case 'y':
        n = count('y');
        // One or two y give the two-digit year; three or more give the four-digit year.
        if (n <= 2) Put2(s, p.year % 100);
        else PutN(s, p.year, 4);
        i += n;
        break;
      case 'm':
        n = count('m');
        if (n == 1) s.append(std::to_string(p.month));
        else Put2(s, p.month);
        i += n;
        break;
      case 'd':
        n = count('d');
        if (n == 1) s.append(std::to_string(p.day));
        else Put2(s, p.day);
        i += n;
        break;
      case 'h':
        n = count('h');
        if (n == 1) s.append(std::to_string(p.hour));
        else Put2(s, p.hour);
        i += n;
        break;
      case 'n':
        n = count('n');
        if (n == 1) s.append(std::to_string(p.minute));
        else Put2(s, p.minute);
        i += n;
        break;
      case 's':
        n = count('s');
        if (n == 1) s.append(std::to_string(p.second));
        else Put2(s, p.second);
        i += n;
        break;
      case 'z':
        n = count('z');
        // A single z gives unpadded milliseconds (5); two or more give three digits (005).
        if (n == 1) s.append(std::to_string(p.msec));
        else PutN(s, p.msec, 3);
        i += n;
        break;
      default:
        s.push_back(c);
        ++i;
    }
  }
  return s;
}

std::string DateTimeToStr(TDateTime dt) { return FormatDateTime("dd.mm.yyyy hh:nn:ss", dt); }
std::string DateTimeToStrMs(TDateTime dt) { return FormatDateTime("dd-mm-yyyy hh:nn:ss.zzz", dt); }

// 25569 is the day count of 1970-01-01 from 1899-12-30 (k1899 negated); no zone offset is applied
// here.
long long UtcDateTimeToUnixMs(TDateTime utc) {
  return std::llround((utc - 25569.0) * kMsPerDay);
}
TDateTime UnixMsToUtcDateTime(long long unix_ms) {
  return static_cast<double>(unix_ms) / kMsPerDay + 25569.0;
}

namespace {
// The local zone's offset from UTC, in ms, at a UTC instant.
long long UtcOffsetMsAt(long long unix_ms) {
  // Floor division to whole seconds, so an instant before 1970 uses the second it falls in: -1500
  // ms gives -2.
  const std::time_t t = static_cast<std::time_t>(unix_ms >= 0 ? unix_ms / 1000 : -((-unix_ms + 999) / 1000));
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<long long>(tm.tm_gmtoff) * 1000;
}
}  // namespace

// The wall-clock reading taken as UTC, less the offset in force one offset earlier: exact on
// both sides of a change; a reading inside the hour skipped in spring lands after it, as
// mktime puts it. (mktime itself re-reads the zone file on every call while TZ is unset.)
long long LocalDateTimeToUnixMs(TDateTime local) {
  const long long as_utc = UtcDateTimeToUnixMs(local);
  // With a fixed +3 h zone both lookups give 3 h, so 12:00 local maps to 09:00 UTC.
  return as_utc - UtcOffsetMsAt(as_utc - UtcOffsetMsAt(as_utc));
}

TDateTime UnixMsToLocalDateTime(long long unix_ms) {
  long long secs = unix_ms >= 0 ? unix_ms / 1000 : -((-unix_ms + 999) / 1000);
  // After the floor division ms stays in 0..999: -1500 gives secs -2 and ms 500.
  int ms = static_cast<int>(unix_ms - secs * 1000);
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  return EncodeDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                        tm.tm_sec, ms);
}

// The local-time conversion takes glibc's process-wide time-zone lock, so the UTC offset is
// kept per thread for the current quarter of an hour: time-zone transitions fall on
// quarter-hour boundaries, so the offset cannot change inside one.
TDateTime SystemClock::Now() {
  const auto now = std::chrono::system_clock::now();
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  constexpr long long kBlockMs = 15 * 60 * 1000;
  const long long block = ms >= 0 ? ms / kBlockMs : -((-ms + kBlockMs - 1) / kBlockMs);
  thread_local long long t_block = std::numeric_limits<long long>::min();
  thread_local long long t_offset_ms = 0;
  if (block != t_block) {
    // The offset is taken at the start of the block and serves every reading in it; the min()
    // sentinel forces a lookup on each thread's first call.
    std::time_t t = static_cast<std::time_t>(block * (kBlockMs / 1000));
    std::tm tm{};
    localtime_r(&t, &tm);
    t_offset_ms = static_cast<long long>(tm.tm_gmtoff) * 1000;
    t_block = block;
  }
  // Adding the offset to the UTC milliseconds and reading the sum as a UTC day count yields the
  // local date-time.
  return UnixMsToUtcDateTime(ms + t_offset_ms);
}

int64_t SystemClock::MonoMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

FakeClock::FakeClock(TDateTime start, int64_t mono_start) : now_(start), mono_(mono_start) {}
TDateTime FakeClock::Now() {
  std::lock_guard<std::mutex> g(mu_);
  return now_;
}
int64_t FakeClock::MonoMs() {
  std::lock_guard<std::mutex> g(mu_);
  return mono_;
}
// Moves the wall time only; MonoMs keeps its value, so time-outs do not see the jump.
void FakeClock::Set(TDateTime now) {
  std::lock_guard<std::mutex> g(mu_);
  now_ = now;
}
// Example: AdvanceMs(1000) adds 1000 to MonoMs and 1/86400 of a day to Now.
void FakeClock::AdvanceMs(int64_t ms) {
  std::lock_guard<std::mutex> g(mu_);
  mono_ += ms;
  now_ += static_cast<double>(ms) / kMsPerDay;
}

namespace {
SystemClock g_system_clock;
std::atomic<Clock*> g_clock{&g_system_clock};
}  // namespace

Clock& GetClock() { return *g_clock.load(std::memory_order_acquire); }
void SetClock(Clock* c) { g_clock.store(c ? c : &g_system_clock, std::memory_order_release); }

}  // namespace tamrel
