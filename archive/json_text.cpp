/*
 * Turns text into JSON string content, with or without quotes, and checks whether text follows
 * JSON's number grammar exactly.
 */
#include "archive/json_text.h"

#include <cstdio>

namespace tamrel {

std::string JsonEscape(std::string_view text) {
  std::string s;
  s.reserve(text.size() + 8);
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '\t': s += "\\t"; break;
      case '\b': s += "\\b"; break;
      case '\f': s += "\\f"; break;
      case '<': s += "\\u003c"; break;
      case '>': s += "\\u003e"; break;
      case '&': s += "\\u0026"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          s += buf;
        } else {
          s.push_back(ch);
        }
    }
  }
  return s;
}

std::string JsonQuoted(std::string_view text) {
  std::string s = "\"";
  s += JsonEscape(text);
  s += '"';
  return s;
}

// Accepts only a whole JSON number with nothing around it: "-0.5e+3" passes, while "", "+1", "1.",
// ".5" and "01" fail.
bool IsJsonNumber(std::string_view t) {
  size_t i = 0;
  auto digit = [&](size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  if (i < t.size() && t[i] == '-') ++i;
  if (!digit(i)) return false;
  // A leading zero ends the integer part, so in "01" the 1 is left over and the final check fails.
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == t.size();
}

}  // namespace tamrel
