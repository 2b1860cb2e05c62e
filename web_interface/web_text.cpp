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

void AppendHtml(std::string& out, std::string_view text) {
  size_t run = 0;  // start of the characters not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    const char* ref;
    switch (text[i]) {
      case '&': ref = "&amp;"; break;
      case '<': ref = "&lt;"; break;
      case '>': ref = "&gt;"; break;
      case '"': ref = "&quot;"; break;
      case '\'': ref = "&#39;"; break;
      default: continue;
    }
    out.append(text.data() + run, i - run);
    out += ref;
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  AppendHtml(out, text);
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
