// Text pieces of the web pages: every value, name and text placed into a page is HTML-escaped
// here (the watchdog document's JSON strings use JsonEscape of core/json_text.h, which is safe
// in a document served as text/html), raw frame octets are made readable, and a page's lines
// are joined.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

// A page as it is built: a list of lines, joined by CR LF once.
using TPage = std::vector<std::string>;
std::string JoinPage(const TPage& page);
// A page sent as it is built: each call appends the next piece of its windows-1251 text to
// `out` and returns false once that was the last piece.
using WebPageStream = std::function<bool(std::string& out)>;
// A large answer is handed over in pieces of about this size.
inline constexpr size_t kWebPieceBytes = 64 * 1024;

// '&', '<', '>', '"' and '\'' as character references; everything else unchanged.
std::string HtmlEscape(std::string_view text);
// The same, appended to `out`.
void AppendHtml(std::string& out, std::string_view text);
// The same for a page built in windows-1251: the text escaped and in windows-1251, appended.
void AppendHtmlCp1251(std::string& out, std::string_view utf8);
// A tag or object name as a request gives it, decoded: "%XX" becomes its octet (a '%'
// without two hexadecimal digits stays as it is) and, in a form's value, '+' a blank; then
// the octets are read as UTF-8 where they are valid UTF-8, else as windows-1251. So the
// UTF-8 escapes a browser sends for a name in its address line, a form's windows-1251
// escapes and the raw octets of either give the same name.
std::string WebNameDecode(std::string_view text, bool form);
// Octets of a frame as page text: printable octets as their windows-1251 characters,
// control octets (and the one octet windows-1251 leaves undefined) as \xHH; HTML-escaped.
std::string FrameBytesToHtml(std::string_view octets);

}  // namespace tamrel
