/*
 * Escapes text for HTML pages, decodes names from requests, and makes raw frame octets readable.
 * One run-based escaper serves both the UTF-8 and the windows-1251 appenders.
 */
#include "web_interface/web_text.h"

#include <cstdio>

#include "core/codepage.h"

namespace tamrel {

std::string JoinPage(const TPage& page) {
  size_t n = 0;
  // Two extra per line for the CR LF, which over-reserves by two since the last line gets none.
  for (const std::string& l : page) n += l.size() + 2;
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < page.size(); ++i) {
    if (i) out += "\r\n";
    out += page[i];
  }
  return out;
}

namespace {

const char* HtmlRef(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
    default: return nullptr;
  }
}

// Appends the text escaped, each run between two references through `append`.
template <class AppendRun>
void Escape(std::string& out, std::string_view text, AppendRun append) {
  size_t run = 0;  // start of the characters not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    const char* ref = HtmlRef(text[i]);
    if (!ref) continue;
    // Copies the unescaped run in one call instead of character by character.
    append(out, text.substr(run, i - run));
    out += ref;
    run = i + 1;
  }
  append(out, text.substr(run));
}

}  // namespace

void AppendHtml(std::string& out, std::string_view text) {
  Escape(out, text, [](std::string& o, std::string_view run) { o.append(run); });
}

void AppendHtmlCp1251(std::string& out, std::string_view utf8) {
  // The references are ASCII, so only the runs between them need conversion.
  Escape(out, utf8, [](std::string& o, std::string_view run) { AppendCp1251(o, run); });
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  AppendHtml(out, text);
  return out;
}

std::string WebNameDecode(std::string_view text, bool form) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && form) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // Decoded octets are checked as UTF-8 only after all escapes are resolved, so "%D0%90" and raw
  // UTF-8 give the same name.
  return Utf8OrCp1251ToUtf8(out);
}

std::string FrameBytesToHtml(std::string_view octets) {
  std::string out;
  std::string run;  // printable octets waiting for their conversion
  auto flush = [&] {
    out += HtmlEscape(Cp1251ToUtf8(run));
    run.clear();
  };
  for (char ch : octets) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // A run is flushed before each \xHH so the printable octets keep their order around it; e.g.
    // "A", 0x01 becomes "A\x01".
    if (c < 0x20 || c == 0x7F || c == 0x98) {
      flush();
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      run += ch;
    }
  }
  flush();
  return out;
}

}  // namespace tamrel
