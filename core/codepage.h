// windows-1251 <-> UTF-8 at the file boundary (iconv). Texts are UTF-8 inside the program;
// a character that windows-1251 cannot hold becomes '?'.
#pragma once
#include <string>
#include <string_view>

namespace tamrel {

std::string Utf8ToCp1251(std::string_view utf8);
// The same, appended to `out`.
void AppendCp1251(std::string& out, std::string_view utf8);
std::string Cp1251ToUtf8(std::string_view cp1251);
// Whether the octets are well-formed UTF-8: no overlong form, surrogate, code point past
// U+10FFFF or cut sequence.
bool IsUtf8(std::string_view octets);
// Octets of a text whose code page is not known, as UTF-8: as they stand when they are
// well-formed UTF-8, else read as windows-1251.
std::string Utf8OrCp1251ToUtf8(std::string_view octets);
// UTF-16 little-endian (an optional byte-order mark is skipped) to UTF-8.
std::string Utf16leToUtf8(std::string_view bytes);
// UTF-8 <-> UTF-16 code units in memory (names measured and cut as the platform's 16-bit
// strings are); a malformed UTF-8 sequence becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
// The line (from 1) of the first multi-octet sequence when the bytes hold one and every
// octet above 0x7F belongs to a valid UTF-8 sequence: a text saved in UTF-8 where windows-1251
// is expected (real windows-1251 text with Russian letters hardly ever reads so). 0 otherwise.
int LooksLikeUtf8(std::string_view bytes);
// Appends one code point as UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace tamrel
