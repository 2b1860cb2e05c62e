// windows-1251 <-> UTF-8 at the file boundary (iconv). Texts are UTF-8 inside the program;
// a character that windows-1251 cannot hold becomes '?'.
#pragma once
#include <string>
#include <string_view>

namespace tamrel {

std::string Utf8ToCp1251(std::string_view utf8);
std::string Cp1251ToUtf8(std::string_view cp1251);
// UTF-16 little-endian (an optional byte-order mark is skipped) to UTF-8.
std::string Utf16leToUtf8(std::string_view bytes);

}  // namespace tamrel
