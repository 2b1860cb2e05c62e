// Local date-times to OPC UA date-times and to IEC 61850 milliseconds, under pinned time
// zones with and without summer time; and the text buffers handed to the libraries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "bridges/lib_text.h"
#include "bridges/ua_time.h"
#include "core/datetime.h"

namespace tamrel {
namespace {

// Pins TZ and calls tzset so each row runs under its own zone. On destruction it restores the
// earlier TZ, or unsets it, so later tests see the original zone.
class PinnedZone {
 public:
  explicit PinnedZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // The old value is copied before setenv, because setenv may invalidate the pointer that getenv
    // returned.
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~PinnedZone() {
    if (had_) ::setenv("TZ", old_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// OPC UA date-time of a UTC instant.
int64_t Ua(int y, int mo, int d, int h, int mi, int s, int ms) {
  // Whole seconds since 1970-01-01 are scaled to 100 ns ticks (10^7 per second), milliseconds to
  // 10^4 ticks each, and kUaUnixEpoch is added. For example, 1970-01-01 00:00:01.000 gives
  // kUaUnixEpoch + 10000000.
  return (static_cast<int64_t>(DaysFromCivil(y, mo, d) - DaysFromCivil(1970, 1, 1)) * 86400 + h * 3600 + mi * 60 + s) *
             10000000LL +
         ms * 10000LL + kUaUnixEpoch;
}

// The zone rules decide the offset. The skipped spring hour 02:30 is read as 03:30, which gives
// 01:30 UTC. The IEC 61850 value is the same instant in milliseconds since 1970, taken as
// want/10000 minus kUnixEpochMsFrom1601.
TEST(UaTime, LocalToUtcWithTheZoneRules) {
  struct Row {
    const char* tz;
    int y, mo, d, h, mi, s, ms;           // local
    int uy, umo, ud, uh, umi;             // UTC
  } rows[] = {
      {"Europe/Berlin", 2023, 1, 15, 12, 0, 0, 250, 2023, 1, 15, 11, 0},    // winter: +1
      {"Europe/Berlin", 2023, 7, 1, 12, 0, 0, 250, 2023, 7, 1, 10, 0},      // summer: +2
      {"Europe/Berlin", 2023, 3, 26, 1, 59, 59, 999, 2023, 3, 26, 0, 59},   // just before the change
      {"Europe/Berlin", 2023, 3, 26, 3, 0, 0, 0, 2023, 3, 26, 1, 0},        // just after it
      {"Europe/Berlin", 2023, 3, 26, 2, 30, 0, 0, 2023, 3, 26, 1, 30},      // the skipped hour: as 03:30
      {"Europe/Berlin", 2023, 10, 29, 1, 50, 0, 0, 2023, 10, 28, 23, 50},   // before the autumn change
      {"Europe/Berlin", 2023, 10, 29, 3, 10, 0, 0, 2023, 10, 29, 2, 10},    // after it
      {"Europe/Moscow", 2023, 7, 1, 12, 0, 0, 0, 2023, 7, 1, 9, 0},         // +3 all year
      {"Europe/Moscow", 2023, 1, 1, 0, 0, 0, 0, 2022, 12, 31, 21, 0},
      {"Asia/Novosibirsk", 2024, 2, 29, 6, 30, 15, 7, 2024, 2, 28, 23, 30},  // +7, no summer time
      {"UTC", 2020, 4, 5, 3, 50, 22, 3, 2020, 4, 5, 3, 50},
  };
  for (const Row& r : rows) {
    PinnedZone zone(r.tz);
    const TDateTime local = EncodeDateTime(r.y, r.mo, r.d, r.h, r.mi, r.s, r.ms);
    const int64_t want = Ua(r.uy, r.umo, r.ud, r.uh, r.umi, r.s, r.ms);
    SCOPED_TRACE(std::string(r.tz) + " " + std::to_string(r.mo) + "/" + std::to_string(r.d));
    EXPECT_EQ(DateTime_to_UA_DateTime(nullptr, local), want);
    EXPECT_EQ(Get_iec61850_time(local), want / 10000 - kUnixEpochMsFrom1601);
  }
}

// The fake clock reads 14:00:00.500 Berlin summer time, which is 12:00:00.500 UTC. Zero, 0.5 and
// times before 1970 all become that current UA time, and the step counter passed in reads 1023
// afterwards. Get_iec61850_time instead returns 0 for early times.
TEST(UaTime, UnsetAndEarlyTimesBecomeTheCurrentTime) {
  PinnedZone zone("Europe/Berlin");
  FakeClock clock(EncodeDateTime(2023, 7, 1, 14, 0, 0, 500));
  ScopedClock scoped(clock);
  const int64_t now = Ua(2023, 7, 1, 12, 0, 0, 500);
  std::atomic<int32_t> step{0};
  EXPECT_EQ(DateTime_to_UA_DateTime(&step, 0), now);
  EXPECT_EQ(step.load(), 1023);
  EXPECT_EQ(DateTime_to_UA_DateTime(nullptr, 0.5), now);                           // 1899-12-30 12:00
  EXPECT_EQ(DateTime_to_UA_DateTime(nullptr, EncodeDateTime(1969, 12, 31)), now);  // before 1970
  EXPECT_EQ(Get_iec61850_time(1), 0);
  EXPECT_EQ(Get_iec61850_time(0.2), 0);
}

// Half a second past the epoch gives kUaFallback, but one full second gives the ordinary tick
// count.
TEST(UaTime, TheFirstSecondOf1970GivesTheFixedValue) {
  PinnedZone zone("UTC");
  EXPECT_EQ(DateTime_to_UA_DateTime(nullptr, EncodeDateTime(1970, 1, 1, 0, 0, 0, 500)), kUaFallback);
  EXPECT_EQ(DateTime_to_UA_DateTime(nullptr, EncodeDateTime(1970, 1, 1, 0, 0, 1, 0)), kUaUnixEpoch + 10000000);
}

// Length keeps the full character count even when the 100-byte buffer holds only 99 characters
// plus a terminating NUL. A non-ASCII character is stored as its low byte and counts as one. In
// the two-text form, the first text takes at most size-1 bytes and the second text fills what
// remains, with no separator between them.
TEST(LibText, BuffersHoldLowBytesWithTheFullLength) {
  const std::string long_name(120, 'x');
  LibText a(long_name, 100);
  EXPECT_EQ(a.Length(), 120);
  EXPECT_EQ(a.size(), 100);
  EXPECT_EQ(std::string(a.data(), 99), std::string(99, 'x'));
  EXPECT_EQ(a.data()[99], '\0');

  LibText b("Щ1", 100);  // U+0429: low byte 0x29
  EXPECT_EQ(b.Length(), 2);
  EXPECT_EQ(b.data()[0], '\x29');
  EXPECT_EQ(b.data()[1], '1');

  LibText two(std::string(70, 'a'), std::string(50, 'b'), 100);
  EXPECT_EQ(two.Length(), 70);
  EXPECT_EQ(two.Length2(), 50);
  EXPECT_EQ(std::string(two.data(), 100), std::string(70, 'a') + std::string(30, 'b'));

  LibText first_long(std::string(120, 'a'), "bcd", 100);
  EXPECT_EQ(std::string(first_long.data(), 100), std::string(99, 'a') + "b");
}

}  // namespace
}  // namespace tamrel
