/*
 * Parses decimal numbers and formats them as text. ClassifyNumber checks the syntax itself and
 * lets std::from_chars compute the value; ParseNumber and ParseInteger reduce the result to
 * success or failure. FormatNumber prints a double with at most 15 significant digits, and
 * RoundHalfEven converts a double to an integer within given bounds.
 */
#include "core/numfmt.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tamrel {

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

NumberText ClassifyNumber(std::string_view text, double& out) {
  std::string_view s = Trim(text);
  // Only blanks and tabs are trimmed; words such as "inf" or "nan" and hexadecimal forms such as
  // "0x1" fail, because the whole text must match the digit grammar below.
  if (s.empty()) return NumberText::kNotNumber;
  size_t i = 0;
  bool neg = false;
  if (s[i] == '+' || s[i] == '-') {
    neg = s[i] == '-';
    ++i;
  }
  const size_t mant_start = i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac_digits;
  }
  // At least one digit is needed on either side of the point: "." and "-" fail, while ".5" and
  // "5." pass.
  if (int_digits + frac_digits == 0) return NumberText::kNotNumber;
  const size_t mant_end = i;
  // The exponent as written, saturated far beyond what a double holds.
  constexpr int64_t kExpBound = int64_t{1} << 40;
  int64_t exp10 = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      exp_neg = s[i] == '-';
      ++i;
    }
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) {
      // Saturation keeps exp10 from overflowing on an exponent hundreds of digits long, while the
      // value still reads as far out of range.
      exp10 = std::min(exp10 * 10 + (s[i] - '0'), kExpBound);
      ++i, ++exp_digits;
    }
    if (exp_digits == 0) return NumberText::kNotNumber;
    if (exp_neg) exp10 = -exp10;
  }
  if (i != s.size()) return NumberText::kNotNumber;

  // from_chars takes neither a leading '+' nor a bare trailing '.', so hand it a
  // canonical copy: mantissa digits (with "0" filled in around the point) + exponent.
  std::string canon;
  canon.reserve(s.size() + 2);
  std::string_view mant = s.substr(mant_start, mant_end - mant_start);
  // The canonical copy turns "+.5e3" into "0.5e3" and "5." into "5.0"; the sign is applied
  // afterwards.
  if (int_digits == 0) canon.push_back('0');
  canon.append(mant);
  if (frac_digits == 0 && !mant.empty() && mant.back() == '.') canon.push_back('0');
  canon.append(s.substr(mant_end));
  double v = 0;
  auto [ptr, ec] = std::from_chars(canon.data(), canon.data() + canon.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small: the decimal exponent of the first significant digit tells.
    const std::string_view int_part = mant.substr(0, int_digits);
    const size_t lead = int_part.find_first_not_of('0');
    int64_t magnitude;
    if (lead != std::string_view::npos) {
      // For "12e400" the first significant digit has magnitude 2 - 0 - 1 + 400 = 401, so the text
      // is too large.
      magnitude = static_cast<int64_t>(int_digits - lead) - 1 + exp10;
    } else {
      const std::string_view frac = mant.substr(std::min(mant.size(), int_digits + 1));
      // With no significant digit before the point, the first one after it counts: "0.001e-400"
      // gives frac "001" and magnitude -2 - 1 - 400 = -403, which is read as zero.
      magnitude = -static_cast<int64_t>(frac.find_first_not_of('0')) - 1 + exp10;
    }
    if (magnitude >= 0) return NumberText::kTooLarge;
    v = 0;  // underflow reads as zero
  } else if (ec != std::errc() || ptr != canon.data() + canon.size()) {
    return NumberText::kNotNumber;
  }
  out = neg ? -v : v;
  // "-0" and an underflowing "-1e-400" both end as positive zero.
  if (out == 0) out = 0;  // no negative zero
  return NumberText::kNumber;
}

bool ParseNumber(std::string_view text, double& out) {
  return ClassifyNumber(text, out) == NumberText::kNumber;
}

std::optional<double> ParseNumber(std::string_view text) {
  double v;
  if (ParseNumber(text, v)) return v;
  return std::nullopt;
}

bool ParseInteger(std::string_view text, long long& out) {
  std::string_view s = Trim(text);
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !IsDigit(s[0])) return false;
  // The magnitude is parsed unsigned and the sign applied afterwards, so "-9223372036854775808" is
  // accepted while "9223372036854775808" and "-9223372036854775809" are rejected; a second sign,
  // as in "+-5", fails the digit check.
  unsigned long long mag = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, 10);
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  if (neg) {
    if (mag > 9223372036854775808ULL) return false;
    out = mag == 9223372036854775808ULL ? INT64_MIN : -static_cast<long long>(mag);
  } else {
    if (mag > 9223372036854775807ULL) return false;
    out = static_cast<long long>(mag);
  }
  return true;
}

std::string FormatNumber(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  if (value == 0) return "0";
  // Round to 15 significant digits: d.dddddddddddddde±XX.
  char buf[64];
  // %.14e gives one digit before the point and 14 after, which rounds to 15 significant digits;
  // the digits are then collected without the point and trailing zeros are dropped.
  std::snprintf(buf, sizeof buf, "%.14e", value);
  const char* p = buf;
  bool neg = false;
  if (*p == '-') {
    neg = true;
    ++p;
  }
  std::string digits;
  digits.push_back(*p++);
  if (*p == '.') ++p;
  while (IsDigit(*p)) digits.push_back(*p++);
  int exp10 = 0;
  if (*p == 'e' || *p == 'E') exp10 = std::atoi(p + 1);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out;
  if (neg) out.push_back('-');
  // Exponents from -5 to 14 print in plain form: 1234.5 gives digits "12345" with exponent 3, so
  // int_len is 4 and the result is "1234.5"; 100 gives "1" padded to "100"; 0.00012 gives
  // "0.00012".
  if (exp10 >= -5 && exp10 < 15) {
    if (exp10 < 0) {
      out.append("0.");
      out.append(static_cast<size_t>(-exp10 - 1), '0');
      out.append(digits);
    } else {
      const size_t int_len = static_cast<size_t>(exp10) + 1;
      if (digits.size() <= int_len) {
        out.append(digits);
        out.append(int_len - digits.size(), '0');
      } else {
        out.append(digits, 0, int_len);
        out.push_back('.');
        out.append(digits, int_len, std::string::npos);
      }
    }
  } else {
    // Outside that range the exponent form is used, with 'E', no plus sign and no padding: 1e15
    // prints as "1E15" and 1.5e-6 as "1.5E-6".
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('E');
    out.append(std::to_string(exp10));
  }
  return out;
}

bool RoundHalfEven(double value, long long lo, long long hi, long long& out) {
  if (!std::isfinite(value)) return false;
  // Under ties to even, 2.5 rounds to 2 and 3.5 rounds to 4.
  const double r = std::nearbyint(value);  // default rounding mode: to nearest, ties to even
  if (r < static_cast<double>(lo) || r > static_cast<double>(hi)) return false;
  // hi may not be exactly representable; guard the conversion itself.
  if (r >= 9223372036854775807.0 || r < -9223372036854775808.0) return false;
  out = static_cast<long long>(r);
  return out >= lo && out <= hi;
}

}  // namespace tamrel
