#include "web_interface/http_head.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tamrel {

namespace {

bool IsTchar(unsigned char c) {
  return std::isalnum(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

std::string_view TrimOws(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The elements of a comma-separated list, blanks around them and empty ones left out.
template <class Each>
bool ForEachElement(std::string_view value, Each each) {
  for (size_t start = 0; start <= value.size();) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    const std::string_view e = TrimOws(value.substr(start, comma - start));
    if (!e.empty() && !each(e)) return false;
    start = comma + 1;
  }
  return true;
}

// uri-host [":" port]: a bracketed IP literal or a registered name (unreserved characters,
// percent escapes, sub-delimiters), an optional port of digits; empty is allowed.
bool ValidHost(std::string_view v) {
  auto name_char = [](unsigned char c) {
    return std::isalnum(c) || (c != 0 && std::strchr("-._~%!$&'()*+,;=", c) != nullptr);
  };
  size_t i = 0;
  if (!v.empty() && v[0] == '[') {
    const size_t close = v.find(']');
    if (close == std::string_view::npos) return false;
    for (i = 1; i < close; ++i)
      if (!name_char(static_cast<unsigned char>(v[i])) && v[i] != ':') return false;
    i = close + 1;
  } else {
    while (i < v.size() && name_char(static_cast<unsigned char>(v[i]))) ++i;
  }
  if (i == v.size()) return true;
  if (v[i] != ':') return false;
  for (++i; i < v.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(v[i]))) return false;
  return true;
}

// A Content-Length value: digits, also listed more than once, and the same length as any
// before it; false when it is not.
bool ReadLength(std::string_view value, bool& seen, uint64_t& length) {
  bool any = false;
  const bool valid = ForEachElement(value, [&](std::string_view v) {
    if (v.size() > 18) return false;  // beyond any length this server takes
    uint64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (seen && n != length) return false;
    seen = any = true;
    length = n;
    return true;
  });
  return valid && any;
}

}  // namespace

bool EqualsIgnoringCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
  return true;
}

int HttpHeadRefusal(std::string_view head) {
  // CR, LF and NUL stand only in the line ends.
  for (size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '\0') return 400;
    if (c == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n')) return 400;
    if (c == '\n' && (i == 0 || head[i - 1] != '\r')) return 400;
  }
  // Empty lines before the request line are passed over.
  while (head.starts_with("\r\n")) head.remove_prefix(2);
  // The line at p without its CR LF (a last line without one as it stands); p moves past it.
  size_t p = 0;
  auto next_line = [&] {
    const size_t e = std::min(head.find("\r\n", p), head.size());
    const std::string_view line = head.substr(p, e - p);
    p = e + 2;
    return line;
  };
  const std::string_view request_line = next_line();
  const std::string_view version = request_line.substr(request_line.rfind(' ') + 1);
  int hosts = 0;
  bool length_seen = false, coding_seen = false;
  uint64_t length = 0;
  std::vector<std::string_view> codings;
  while (p < head.size()) {
    const std::string_view line = next_line();
    // A line that begins with white space (a folded line, or one before the first header).
    if (line.empty() || line[0] == ' ' || line[0] == '\t') return 400;
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return 400;
    const std::string_view name = line.substr(0, colon);
    for (char c : name)
      if (!IsTchar(static_cast<unsigned char>(c))) return 400;  // a blank before the colon too
    const std::string_view value = TrimOws(line.substr(colon + 1));
    if (EqualsIgnoringCase(name, "content-length")) {
      if (!ReadLength(value, length_seen, length)) return 400;
    } else if (EqualsIgnoringCase(name, "transfer-encoding")) {
      coding_seen = true;
      ForEachElement(value, [&](std::string_view v) {
        codings.push_back(v);
        return true;
      });
    } else if (EqualsIgnoringCase(name, "host")) {
      if (++hosts > 1 || !ValidHost(value)) return 400;
    }
  }
  if (version == "HTTP/1.1" && hosts == 0) return 400;
  if (!coding_seen) return 0;
  // A length beside a transfer coding, a coding in HTTP/1.0, or a body that chunked does
  // not end: the length is not known for certain.
  if (length_seen || version == "HTTP/1.0") return 400;
  if (codings.empty() || !EqualsIgnoringCase(codings.back(), "chunked")) return 400;
  // Chunked is the one coding the server takes.
  return codings.size() == 1 ? 0 : 501;
}

}  // namespace tamrel
