#include "web_interface/web_text.h"

#include <cstdio>

#include "core/codepage.h"

namespace tamrel {

std::string JoinPage(const TPage& page) {
  size_t n = 0;
  for (const std::string& l : page) n += l.size() + 2;
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < page.size(); ++i) {
    if (i) out += "\r\n";
    out += page[i];
  }
  return out;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string JsonEscapeForHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out;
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
