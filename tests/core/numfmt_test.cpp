/*
 * Tests the number text routines against tables of inputs. ParseNumber and ReadsAsNumber must
 * agree on which texts are numbers. ClassifyNumber tells a text too large for a double apart from
 * one that is no number at all. FormatNumber writes a general form that must read back through
 * ParseNumber. ParseInteger takes signed decimal only, and RoundHalfEven sends ties to the even
 * neighbour and refuses results outside a given range. Each test walks its table in a loop and
 * reports a failing row with its input.
 */
#include "core/numfmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tamrel {
namespace {

// One input text, whether ParseNumber accepts it, and the value expected; value is ignored on rows
// that are refused.
struct ParseRow {
  const char* text;
  bool ok;
  double value;
};

TEST(ParseNumber, Table) {
  // The rows pin down the accepted form: an optional sign, digits with at most one point (either
  // side may be empty), and an optional exponent that has digits, with blanks or tabs around it.
  // Commas, inner blanks, hex, inf and nan are refused. "1E400" overflows and is refused, while
  // "1E-400" underflows to 0.
  const ParseRow rows[] = {
      {"1E5", true, 100000},     {"1E-5", true, 0.00001},  {"1.5E-7", true, 1.5e-7},
      {"abc", false, 0},         {"", false, 0},           {"   ", false, 0},
      {"0", true, 0},            {"-3", true, -3},         {"+2.5", true, 2.5},
      {".5", true, 0.5},         {"5.", true, 5},          {"-.5", true, -0.5},
      {" 42 ", true, 42},        {"\t7\t", true, 7},       {"1e+3", true, 1000},
      {"1E", false, 0},          {"1E+", false, 0},        {"E5", false, 0},
      {".", false, 0},           {"-", false, 0},          {"+-1", false, 0},
      {"1,5", false, 0},         {"1 000", false, 0},      {"0x10", false, 0},
      {"inf", false, 0},         {"nan", false, 0},        {"INF", false, 0},
      {"1.2.3", false, 0},       {"12a", false, 0},        {"--1", false, 0},
      {"1E400", false, 0},       {"1E-400", true, 0},      {"-0", true, 0},
      {"123456789012345", true, 123456789012345.0},       {"3.", true, 3},
      {"-12345", true, -12345},  {"??", false, 0},         {"???", false, 0},
      {"True", false, 0},
  };
  for (const auto& r : rows) {
    // v starts at -999, so a row that expects 0 cannot pass by leaving v untouched.
    double v = -999;
    EXPECT_EQ(ParseNumber(r.text, v), r.ok) << '"' << r.text << '"';
    if (r.ok) {
      EXPECT_DOUBLE_EQ(v, r.value) << r.text;
      // "-0" and "1E-400" must give positive zero; signbit is the only way to see the difference,
      // since -0 == 0.
      EXPECT_FALSE(std::signbit(v) && v == 0) << "negative zero from " << r.text;
    }
    // ReadsAsNumber must give the same verdict as ParseNumber on every row.
    EXPECT_EQ(ReadsAsNumber(r.text), r.ok) << r.text;
  }
}

// A text of the number form whose value a double cannot hold is told apart from one that is
// no number at all; a value too small reads as 0, however it is written.
TEST(ParseNumber, TooLargeAndTooSmall) {
  // Four hundred zeros make digit runs far beyond a double's range, e.g. "1" followed by them is
  // about 1e400.
  const std::string zeros(400, '0');
  const struct {
    std::string text;
    NumberText kind;
  } rows[] = {
      {"1e400", NumberText::kTooLarge},
      {"-1E+400", NumberText::kTooLarge},
      {"1" + zeros, NumberText::kTooLarge},
      {"0.5e99999999999999999999", NumberText::kTooLarge},
      {zeros + "1.5", NumberText::kNumber},
      {"1e-400", NumberText::kNumber},
      {"0." + zeros + "1", NumberText::kNumber},
      {"1" + zeros + "e-400", NumberText::kNumber},
      {"0e99999", NumberText::kNumber},
      {"1e400x", NumberText::kNotNumber},
      {"e400", NumberText::kNotNumber},
  };
  for (const auto& r : rows) {
    double v = -999;
    EXPECT_EQ(ClassifyNumber(r.text, v), r.kind) << r.text.substr(0, 40);
    // ParseNumber accepts just the kNumber rows, so it refuses a too-large text just as it refuses
    // a non-number.
    EXPECT_EQ(ParseNumber(r.text, v), r.kind == NumberText::kNumber) << r.text.substr(0, 40);
  }
  double v = -999;
  ASSERT_EQ(ClassifyNumber("0." + zeros + "1", v), NumberText::kNumber);
  // "0." followed by 400 zeros and "1" is 1e-401, below the smallest double, so it reads as 0.
  EXPECT_EQ(v, 0);
  ASSERT_EQ(ClassifyNumber(zeros + "1.5", v), NumberText::kNumber);
  EXPECT_EQ(v, 1.5);
  ASSERT_EQ(ClassifyNumber("1" + zeros + "e-400", v), NumberText::kNumber);
  // The digits alone (about 1e400) and the exponent alone are each out of range, yet their product
  // is 1, and that is what must come out.
  EXPECT_DOUBLE_EQ(v, 1);
}

TEST(FormatNumber, GeneralFormatRows) {
  const struct {
    double v;
    const char* text;
  } rows[] = {
      {0, "0"},
      {100000, "100000"},
      {2.5, "2.5"},
      {-3, "-3"},
      {0.1 + 0.2, "0.3"},
      {0.00001, "0.00001"},
      {0.000001, "1E-6"},
      {1.5E-7, "1.5E-7"},
      {123456789012345.0, "123456789012345"},
      {1E15, "1E15"},
      {-0.0, "0"},
      {1.0 / 3.0, "0.333333333333333"},
      {2.0 / 3.0, "0.666666666666667"},
      {-1.25E20, "-1.25E20"},
      {999999999999999.4, "999999999999999"},
      {9999999999999999.0, "1E16"},
      {12.5, "12.5"},
      {-0.00001234, "-0.00001234"},
      {1.23456E-10, "1.23456E-10"},
      {std::numeric_limits<double>::quiet_NaN(), "NAN"},
      {std::numeric_limits<double>::infinity(), "INF"},
      {-std::numeric_limits<double>::infinity(), "-INF"},
  };
  // The form: at most 15 significant digits; plain notation from 1E-5 up to below 1E15, otherwise
  // an exponent with a capital E and no '+'; -0 prints as 0. So 999999999999999.4 keeps 15 nines,
  // while 9999999999999999 rounds up to 1E16.
  for (const auto& r : rows) EXPECT_EQ(FormatNumber(r.v), r.text) << r.v;
}

TEST(FormatNumber, RoundTripsThroughParser) {
  const double values[] = {0.1, 7.25, -123.456, 1e-7, 6.02e23, 65535, -32768, 3.14159265358979};
  for (double v : values) {
    double back;
    ASSERT_TRUE(ParseNumber(FormatNumber(v), back)) << v;
    // The tolerance is relative, 1e-14 of the value, since 15 significant digits need not carry a
    // double's last bits.
    EXPECT_NEAR(back, v, std::fabs(v) * 1e-14) << v;
  }
}

TEST(ParseInteger, Table) {
  const struct {
    const char* text;
    bool ok;
    long long v;
  } rows[] = {
      {"12", true, 12},    {"-7", true, -7},    {" 3 ", true, 3},     {"+4", true, 4},
      {"$1F", false, 0},   {"0x10", false, 0},  {"1.5", false, 0},    {"", false, 0},
      {"x", false, 0},     {"1 2", false, 0},   {"-", false, 0},
      {"9223372036854775807", true, 9223372036854775807LL},
      {"9223372036854775808", false, 0},
      {"-9223372036854775808", true, INT64_MIN},
  };
  // Decimal only: "$1F" and "0x10" are refused. The range is signed 64-bit: INT64_MAX and
  // INT64_MIN are accepted, and one past INT64_MAX is refused.
  for (const auto& r : rows) {
    long long v = 0;
    EXPECT_EQ(ParseInteger(r.text, v), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(v, r.v) << r.text;
    }
  }
}

// Rounding comes before the range check: 65535.5 rounds to 65536 and is refused for hi 65535.
// -32768.5 rounds to the even -32768 and is accepted, while 32767.5 becomes 32768 and is refused.
// -0.6 becomes -1, below 0. NaN and 1e300 are refused.
TEST(RoundHalfEven, TiesGoToEvenAndRangeIsChecked) {
  const struct {
    double v;
    long long lo, hi;
    bool ok;
    long long r;
  } rows[] = {
      {0.5, 0, 65535, true, 0},        {1.5, 0, 65535, true, 2},
      {2.5, 0, 65535, true, 2},        {-0.5, -10, 10, true, 0},
      {-1.5, -10, 10, true, -2},       {65535.4, 0, 65535, true, 65535},
      {65535.5, 0, 65535, false, 0},   {-0.6, 0, 65535, false, 0},
      {std::nan(""), 0, 65535, false, 0}, {1e300, INT64_MIN, INT64_MAX, false, 0},
      {-32768.5, -32768, 32767, true, -32768}, {32767.5, -32768, 32767, false, 0},
  };
  for (const auto& r : rows) {
    // out is compared only on success; its start value keeps a skipped write from matching.
    long long out = -1;
    EXPECT_EQ(RoundHalfEven(r.v, r.lo, r.hi, out), r.ok) << r.v;
    if (r.ok) {
      EXPECT_EQ(out, r.r) << r.v;
    }
  }
}

}  // namespace
}  // namespace tamrel
