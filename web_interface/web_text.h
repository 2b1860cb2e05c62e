// Text pieces of the web pages: every value, name and text placed into a page is HTML-escaped
// here (the watchdog document's JSON strings use JsonEscape of core/json_text.h, which is safe
// in a document served as text/html), raw frame octets are made readable, and a page's lines
// are joined.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

// A page as it is built: a list of lines, joined by CR LF once.
using TPage = std::vector<std::string>;
std::string JoinPage(const TPage& page);

// '&', '<', '>', '"' and '\'' as character references; everything else unchanged.
std::string HtmlEscape(std::string_view text);
// The same, appended to `out`.
void AppendHtml(std::string& out, std::string_view text);
// Octets of a frame as page text: printable octets as their windows-1251 characters,
// control octets (and the one octet windows-1251 leaves undefined) as \xHH; HTML-escaped.
std::string FrameBytesToHtml(std::string_view octets);

}  // namespace tamrel
