// The checks of a request head that the request parser leaves out, as RFC 9112 (and RFC 9110
// for field values) says a server must make them: a request whose body length or target a
// proxy in front of the server could read otherwise than the server does is refused, so that
// no request can be smuggled inside another. The server makes them on the head it has read
// ahead, before the parser sees it.
#pragma once
#include <string_view>

namespace tamrel {

// The status a request head is refused with, 0 when it is taken. `head` holds the request
// line and the header lines, each ended by CR LF, without the blank line that ends the head.
// 400: a CR, LF or NUL inside a line; a line that begins with white space (folded, or before
// the first header) or has no colon; a header name that is not a token (white space before
// the colon); a Content-Length that is not digits or differs from another one; a
// Transfer-Encoding beside a Content-Length, in HTTP/1.0, or whose last coding is not chunked;
// more than one Host, a Host that is no host, or none in HTTP/1.1. 501: a coding besides
// chunked, which is the one the server takes.
int HttpHeadRefusal(std::string_view head);

// Whether a text (a header name, a coding) is `lower`, given in lower case, in any case of
// its letters.
bool EqualsIgnoringCase(std::string_view text, std::string_view lower);

}  // namespace tamrel
