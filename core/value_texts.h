// Value-text tests shared by the value path (texts compared exactly; '.' decimal separator).
#pragma once
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/numfmt.h"

namespace tamrel {

// Not empty and neither "??" nor "???".
inline bool IsValidValueText(std::string_view t) { return !t.empty() && t != "??" && t != "???"; }

// The text read as a number, `def` when it is not one.
inline double NumberOr(std::string_view t, double def) {
  double v;
  return ParseNumber(t, v) ? v : def;
}

// The number of the text is 1 or -1, or the text is "True".
inline bool IsOnText(std::string_view t) {
  if (t == "True") return true;
  double v;
  return ParseNumber(t, v) && (v == 1.0 || v == -1.0);
}

// Neither "??" nor "???", and its number is 0 (a text that is not a number reads as 0) or
// the text is "False".
inline bool IsOffText(std::string_view t) {
  if (t == "??" || t == "???") return false;
  if (t == "False") return true;
  return NumberOr(t, 0.0) == 0.0;
}

// "True" gives 1, "False" 0, a number itself; false for any other text.
inline bool BoolOrNumber(std::string_view t, double& v) {
  if (t == "True") {
    v = 1;
    return true;
  }
  if (t == "False") {
    v = 0;
    return true;
  }
  return ParseNumber(t, v);
}

// The text read as a decimal integer within 32 bits, `def` when it is not one.
inline int32_t Int32Or(std::string_view t, int32_t def) {
  long long v;
  if (!ParseInteger(t, v) || v < INT32_MIN || v > INT32_MAX) return def;
  return static_cast<int32_t>(v);
}

// Integer part (truncation) of a double, saturated to 32 bits (NaN gives 0).
inline int32_t TruncToInt32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace tamrel
