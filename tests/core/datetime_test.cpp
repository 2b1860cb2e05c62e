/*
 * Tests the date/time helpers. Dates are serial day numbers counted from 1899-12-30, with the
 * fraction as the time of day. The tests cover encoding, decoding and validation, rounding of
 * milliseconds with carry, text formats, local/UTC conversion under the TZ variable, the
 * replaceable clock (a FakeClock installed by ScopedClock versus the system clock), and the
 * seven-octet CP56Time2a encoding. Tests that change TZ restore the previous value and call tzset,
 * so later tests see the original zone.
 */
#include "core/datetime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "core/cp56.h"

namespace tamrel {
namespace {

TEST(DateTime, EncodeDecodeTable) {
  // In the rows, 1900-03-01 is 2 + 31 + 28 = 61, so no 29 February 1900 is counted. A negative
  // serial keeps its fraction as time from midnight: -1.25 is day -1 (29 December) at 0.25 of a
  // day, which is 06:00.
  const struct {
    int y, mo, d, h, mi, s, ms;
    double serial;
  } rows[] = {
      {1899, 12, 30, 0, 0, 0, 0, 0.0},
      {1900, 1, 1, 0, 0, 0, 0, 2.0},
      {1900, 3, 1, 0, 0, 0, 0, 61.0},
      {2000, 1, 1, 12, 0, 0, 0, 36526.5},
      {2024, 2, 29, 0, 0, 0, 0, 45351.0},
      {1899, 12, 29, 6, 0, 0, 0, -1.25},
      {9999, 12, 31, 0, 0, 0, 0, 2958465.0},
  };
  // Each row is checked both ways, but decoding is compared only down to the minute.
  for (const auto& r : rows) {
    TDateTime t = EncodeDateTime(r.y, r.mo, r.d, r.h, r.mi, r.s, r.ms);
    EXPECT_DOUBLE_EQ(t, r.serial) << r.y << "-" << r.mo << "-" << r.d;
    DateTimeParts p;
    ASSERT_TRUE(DecodeDateTime(r.serial, p));
    EXPECT_EQ(p.year, r.y);
    EXPECT_EQ(p.month, r.mo);
    EXPECT_EQ(p.day, r.d);
    EXPECT_EQ(p.hour, r.h);
    EXPECT_EQ(p.minute, r.mi);
  }
}

// Encoding refuses 29 February in a non-leap year, month 13 and hour 24, and accepts the last
// millisecond of a leap day. Decoding refuses NaN and serials of ±1e9, which lie outside the valid
// range.
TEST(DateTime, InvalidDatesAreRefused) {
  TDateTime t;
  EXPECT_FALSE(TryEncodeDateTime(2023, 2, 29, 0, 0, 0, 0, t));
  EXPECT_FALSE(TryEncodeDateTime(2023, 13, 1, 0, 0, 0, 0, t));
  EXPECT_FALSE(TryEncodeDateTime(2023, 1, 1, 24, 0, 0, 0, t));
  EXPECT_TRUE(TryEncodeDateTime(2024, 2, 29, 23, 59, 59, 999, t));
  DateTimeParts p;
  EXPECT_FALSE(DecodeDateTime(std::nan(""), p));
  EXPECT_FALSE(DecodeDateTime(1e9, p));
  EXPECT_FALSE(DecodeDateTime(-1e9, p));
}

TEST(DateTime, MillisecondsRoundOnceAndCarry) {
  // 23:59:59.9996 rounds to the next midnight, not to 23:59:59.1000.
  TDateTime t = EncodeDateTime(2023, 12, 31) + (86400000.0 - 0.4) / 86400000.0;
  // The fraction is 0.4 ms short of a whole day, so rounding to whole milliseconds carries through
  // every field up to the year.
  DateTimeParts p;
  ASSERT_TRUE(DecodeDateTime(t, p));
  EXPECT_EQ(p.year, 2024);
  EXPECT_EQ(p.month, 1);
  EXPECT_EQ(p.day, 1);
  EXPECT_EQ(p.hour, 0);
  EXPECT_EQ(p.msec, 0);
  // Day of week: 2024-01-01 was a Monday (Sunday = 1).
  EXPECT_EQ(p.day_of_week, 2);
}

// Single-letter tokens are unpadded, with z giving 67. zzz pads the milliseconds to 067, nn stands
// for minutes, and quoted text is copied literally.
TEST(DateTime, Formats) {
  TDateTime t = EncodeDateTime(2023, 5, 7, 3, 4, 5, 67);
  EXPECT_EQ(DateTimeToStr(t), "07.05.2023 03:04:05");
  EXPECT_EQ(DateTimeToStrMs(t), "07-05-2023 03:04:05.067");
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", t), "2023-05-07 03:04:05");
  EXPECT_EQ(FormatDateTime("yyyy_mm_dd", t), "2023_05_07");
  EXPECT_EQ(FormatDateTime("d.m.yy h:n:s.z", t), "7.5.23 3:4:5.67");
  EXPECT_EQ(FormatDateTime("zzz \"hh\"", t), "067 hh");
}

// Berlin local noon is 11:00 UTC in January and 10:00 UTC in July, and converting back returns the
// same local serial.
TEST(DateTime, LocalUtcConversionFollowsZoneRules) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // Winter: UTC+1; summer: UTC+2.
  TDateTime winter = EncodeDateTime(2024, 1, 15, 12, 0, 0);
  TDateTime summer = EncodeDateTime(2024, 7, 15, 12, 0, 0);
  EXPECT_EQ(LocalDateTimeToUnixMs(winter), UtcDateTimeToUnixMs(EncodeDateTime(2024, 1, 15, 11)));
  EXPECT_EQ(LocalDateTimeToUnixMs(summer), UtcDateTimeToUnixMs(EncodeDateTime(2024, 7, 15, 10)));
  EXPECT_NEAR(UnixMsToLocalDateTime(LocalDateTimeToUnixMs(summer)), summer, 1e-9);
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

// The FakeClock starts with a monotonic reading of 500 ms. AdvanceMs(1500) moves both the
// monotonic reading to 2000 and the wall time by 1.5 s.
TEST(Clock, FakeClockAdvancesBothParts) {
  FakeClock fc(EncodeDateTime(2024, 1, 1), 500);
  ScopedClock scope(fc);
  EXPECT_EQ(MonoMs(), 500);
  fc.AdvanceMs(1500);
  EXPECT_EQ(MonoMs(), 2000);
  EXPECT_EQ(DateTimeToStrMs(Now()), "01-01-2024 00:00:01.500");
}

// Now() is local time, so it must be converted to Unix ms before being compared with time(). Two
// successive MonoMs readings must never go backwards.
TEST(Clock, SystemClockIsCloseToTime) {
  TDateTime a = Now();
  long long unix_ms = LocalDateTimeToUnixMs(a);
  long long real = static_cast<long long>(time(nullptr)) * 1000;
  EXPECT_LT(std::llabs(unix_ms - real), 5000);
  int64_t m1 = MonoMs(), m2 = MonoMs();
  EXPECT_LE(m1, m2);
}

TEST(Clock, SystemClockFollowsTheZoneOffset) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  // The list includes zones whose offset is not a whole number of hours, as well as UTC.
  for (const char* zone : {"Asia/Kolkata", "America/St_Johns", "Europe/Moscow", "UTC"}) {
    setenv("TZ", zone, 1);
    tzset();
    // A fresh thread: the clock keeps its offset per thread.
    TDateTime local = 0;
    long long before = 0, after = 0;
    // time() drops the fraction of a second, so the upper bound gets one extra second.
    std::thread([&] {
      before = static_cast<long long>(time(nullptr)) * 1000;
      local = SystemClock().Now();
      after = static_cast<long long>(time(nullptr)) * 1000 + 1000;
    }).join();
    // Converting the local reading back to Unix ms must land between the two samples taken around
    // it.
    const long long back = LocalDateTimeToUnixMs(local);
    EXPECT_GE(back, before) << zone;
    EXPECT_LE(back, after) << zone;
  }
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(CP56Time2a, Octets) {
  const struct {
    TDateTime t;
    uint8_t o[7];
  } rows[] = {
      {EncodeDateTime(2023, 5, 17, 13, 45, 12, 345), {0x39, 0x30, 0x2D, 0x0D, 0x11, 0x05, 0x17}},
      {EncodeDateTime(2023, 5, 17, 13, 45, 59, 999), {0x5F, 0xEA, 0x2D, 0x0D, 0x11, 0x05, 0x17}},
      {EncodeDateTime(2024, 1, 1, 0, 0, 0, 0), {0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x18}},
      {EncodeDateTime(2023, 12, 31, 23, 59, 59, 999), {0x5F, 0xEA, 59, 23, 31, 12, 23}},
      {EncodeDateTime(2024, 2, 29, 12, 30, 0, 0), {0x00, 0x00, 30, 12, 29, 2, 24}},
      {EncodeDateTime(2100, 6, 1, 0, 0, 0, 0), {0x00, 0x00, 0, 0, 1, 6, 0}},
      // Below a millisecond: rounded once, so 59.9996 s becomes the next minute.
      {EncodeDateTime(2023, 5, 17, 13, 45, 59, 999) + 0.6 / 86400000.0, {0, 0, 46, 13, 17, 5, 23}},
      // Not a calendar date: 3 April 1900.
      {std::nan(""), {0, 0, 0, 0, 3, 4, 0}},
      {1e12, {0, 0, 0, 0, 3, 4, 0}},
  };
  for (const auto& r : rows) {
    // Every octet is first set to 0xFF, so an octet the encoder leaves unwritten shows up as a
    // mismatch.
    uint8_t out[7] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    DateTimeToCP56(out, r.t);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(out[i], r.o[i]) << "octet " << i << " of " << r.t;
  }
}

}  // namespace
}  // namespace tamrel
