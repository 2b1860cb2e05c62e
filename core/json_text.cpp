/*
 * Escapes text for a JSON string literal byte by byte, using a table built at compile time that
 * marks the bytes needing an escape, and checks whether a text is a number in JSON's grammar.
 * Every public escaping function goes through AppendEscaped; they differ only in the surrounding
 * quotes and in whether they append or return a new string.
 */
#include "core/json_text.h"

#include <cstdio>

namespace tamrel {

namespace {

struct EscapeTable {
  bool needs[256] = {};
  constexpr EscapeTable() {
    // 0x00..0x1F and 0x7F are marked; bytes from 0x80 up are not, so UTF-8 sequences are copied as
    // they are.
    for (int c = 0; c < 0x20; ++c) needs[c] = true;
    needs[0x7F] = needs['"'] = needs['\\'] = needs['<'] = needs['>'] = needs['&'] = true;
  }
};
constexpr EscapeTable kEscape;

bool NeedsEscape(unsigned char c) { return kEscape.needs[c]; }

void AppendEscaped(std::string& s, std::string_view text) {
  size_t run = 0;  // start of the current run of characters that need no escape
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!NeedsEscape(c)) continue;
    s.append(text.data() + run, i - run);
    run = i + 1;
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
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        s += buf;
      }
    }
  }
  s.append(text.data() + run, text.size() - run);
}

}  // namespace

std::string JsonEscape(std::string_view text) {
  std::string s;
  s.reserve(text.size() + 8);
  AppendEscaped(s, text);
  return s;
}

void AppendJsonEscaped(std::string& out, std::string_view text) { AppendEscaped(out, text); }

void AppendJsonQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  AppendEscaped(out, text);
  out.push_back('"');
}

std::string JsonQuoted(std::string_view text) {
  std::string s;
  s.reserve(text.size() + 2);
  AppendJsonQuoted(s, text);
  return s;
}

bool IsJsonNumber(std::string_view t) {
  size_t i = 0;
  auto digit = [&](size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  if (i < t.size() && t[i] == '-') ++i;
  if (!digit(i)) return false;
  // A leading zero stands alone: "01" stops after the '0' and fails the final length check, while
  // "0.5" and "-0" pass.
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    // The fraction and the exponent each need at least one digit, so "1." and "1e+" are rejected.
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
