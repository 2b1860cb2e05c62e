// JSON text pieces shared by the alarm grid, the query-to-JSON helpers and the web pages' JSON
// documents: a string escaped for a JSON string literal (safe inside an HTML page too) and the
// test for a text that may stand bare as a JSON number.
#pragma once
#include <string>
#include <string_view>

namespace tamrel {

// The text between the quotes of a JSON string: '"', '\' and control characters escaped,
// and '<', '>', '&' written as \u003c, \u003e, \u0026 so the document may be embedded in a
// page served as text/html. UTF-8 passes unchanged.
std::string JsonEscape(std::string_view text);
// Appends JsonEscape(text), or '"' + JsonEscape(text) + '"', to out.
void AppendJsonEscaped(std::string& out, std::string_view text);
void AppendJsonQuoted(std::string& out, std::string_view text);
// '"' + JsonEscape(text) + '"'.
std::string JsonQuoted(std::string_view text);
// True when the text is a number in JSON's own grammar (-?int frac? exp?).
bool IsJsonNumber(std::string_view text);

}  // namespace tamrel
