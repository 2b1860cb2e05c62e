// Number texts: the one parser for "reads as a number" and the one general format
// (up to 15 significant digits, '.' as decimal separator) used by every value text.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tamrel {

// Optional blanks around, optional sign, digits with an optional '.' and fraction
// (".5" and "5." accepted), optional exponent e/E with optional sign. Nothing else:
// no "inf", "nan", hex, ',' or thousands separators. A value too large for a double
// does not read as a number; one too small reads as 0.
bool ParseNumber(std::string_view text, double& out);
// The same, telling a text of that form whose value is too large for a double ("1e400", a
// run of 400 digits) from a text that is no number at all; `out` is set for kNumber only.
enum class NumberText { kNumber, kNotNumber, kTooLarge };
NumberText ClassifyNumber(std::string_view text, double& out);
std::optional<double> ParseNumber(std::string_view text);
inline bool ReadsAsNumber(std::string_view text) {
  double v;
  return ParseNumber(text, v);
}

// Integer parse within int64: optional blanks around, optional sign, decimal digits only
// (no "$" or "0x" hex).
bool ParseInteger(std::string_view text, long long& out);

// General format with up to 15 significant digits: fixed notation when the value is 0 or
// its magnitude is at least 0.00001 and its integer part has at most 15 digits, else
// mantissa + "E" + exponent ('-' only for a negative exponent, no leading zeros).
// NaN and infinities give "NAN", "INF" and "-INF".
std::string FormatNumber(double value);

// Half-even rounding to an integer; false when the value is not finite or lies outside
// [lo, hi] after rounding.
bool RoundHalfEven(double value, long long lo, long long hi, long long& out);

}  // namespace tamrel
