/*
 * Turns database date-time texts into TDateTime values. The digit, separator and time readers
 * share one cursor that they move forward only when they succeed. ParseDbDateTime picks between a
 * time-only form and a date form by looking at the third character.
 */
#include "archive/result_set.h"

namespace tamrel {

namespace {

// Reads exactly `digits` digits at pos.
bool Digits(std::string_view t, size_t& pos, size_t digits, int& out) {
  // The length check comes first, so a text that is too short fails instead of being read past its
  // end. On any failure neither pos nor out is changed.
  if (pos + digits > t.size()) return false;
  int v = 0;
  for (size_t k = 0; k < digits; ++k) {
    const char c = t[pos + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += digits;
  out = v;
  return true;
}

bool Expect(std::string_view t, size_t& pos, char c) {
  if (pos >= t.size() || t[pos] != c) return false;
  ++pos;
  return true;
}

// hh:nn[:ss[.z...]] from pos to the end.
bool ParseTime(std::string_view t, size_t& pos, int& h, int& n, int& s, int& ms) {
  s = ms = 0;
  if (!Digits(t, pos, 2, h) || !Expect(t, pos, ':') || !Digits(t, pos, 2, n)) return false;
  if (pos < t.size() && t[pos] == ':') {
    ++pos;
    if (!Digits(t, pos, 2, s)) return false;
    if (pos < t.size() && t[pos] == '.') {
      ++pos;
      // Fraction digits are weighted 100, 10, 1 and then 0. So ".5" gives 500 ms, ".25" gives 250,
      // and any digit after the third is accepted but adds nothing.
      int scale = 100;
      bool any = false;
      while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
        ms += (t[pos] - '0') * scale;
        scale /= 10;
        ++pos;
        any = true;
      }
      if (!any) return false;
    }
  }
  // Any text left after the time, such as a zone suffix, rejects the whole value.
  return pos == t.size();
}

}  // namespace

bool ParseDbDateTime(std::string_view t, TDateTime& out) {
  size_t pos = 0;
  int y = 0, m = 0, d = 0, h = 0, n = 0, s = 0, ms = 0;
  // A colon at index 2 marks a time-only text such as "08:15:30". Its ranges are checked here, and
  // its result is the day fraction: elapsed milliseconds over kMsPerDay, with no date part.
  if (t.size() >= 5 && t[2] == ':') {
    if (!ParseTime(t, pos, h, n, s, ms) || h > 23 || n > 59 || s > 59) return false;
    out = (h * 3600000.0 + n * 60000.0 + s * 1000.0 + ms) / kMsPerDay;
    return true;
  }
  if (!Digits(t, pos, 4, y) || !Expect(t, pos, '-') || !Digits(t, pos, 2, m) ||
      !Expect(t, pos, '-') || !Digits(t, pos, 2, d))
    return false;
  // After the date only a single space or 'T' may follow, and a full time must come after it. A
  // bare date keeps h, n, s and ms at zero.
  if (pos < t.size()) {
    if (t[pos] != ' ' && t[pos] != 'T') return false;
    ++pos;
    if (!ParseTime(t, pos, h, n, s, ms)) return false;
  }
  return TryEncodeDateTime(y, m, d, h, n, s, ms, out);
}

}  // namespace tamrel
