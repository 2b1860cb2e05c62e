// The table path of the windows-1251 encoder against iconv's answers: every octet of the code
// page, and the malformed and unmappable forms that must still become '?'.
#include <gtest/gtest.h>

#include <string>

#include "core/codepage.h"

namespace tamrel {
namespace {

TEST(CodepageEncoder, EveryOctetRoundTrips) {
  std::string all;
  for (int c = 1; c < 256; ++c)
    if (c != 0x98) all += static_cast<char>(c);  // the one octet the code page leaves undefined
  EXPECT_EQ(Utf8ToCp1251(Cp1251ToUtf8(all)), all);
  for (int c = 0x80; c < 256; ++c) {
    if (c == 0x98) continue;
    const std::string one(1, static_cast<char>(c));
    EXPECT_EQ(Utf8ToCp1251(Cp1251ToUtf8(one)), one) << c;
  }
}

TEST(CodepageEncoder, MalformedAndUnmappableFormsBecomeQuestionMarks) {
  const struct {
    std::string utf8;
    std::string want;
  } rows[] = {
      {"Я\xE0\x90\x90" "Я", "\xDF?\xDF"},   // an overlong three-octet form of U+0410
      {"Я\xC0\x90", "\xDF?"},               // an overlong two-octet form
      {"Я\xED\xA0\x80", "\xDF?"},           // a surrogate
      {"ЯЖ\xE2\x82", "\xDF\xC6?"},          // cut inside a sequence
      {"Ж\xC3\xA9Ж", "\xC6?\xC6"},          // é: not in the code page
      {"№ €\xE2\x84\xA2", "\xB9 \x88\x99"},  // №, €, ™ (three octets)
  };
  for (const auto& r : rows) EXPECT_EQ(Utf8ToCp1251(r.utf8), r.want) << r.utf8;
}

// Octets of a text whose code page is not known: UTF-8 where they are well-formed UTF-8,
// windows-1251 otherwise (a Cyrillic windows-1251 text is almost never well-formed UTF-8).
TEST(CodepageGuess, WellFormedUtf8StaysAndAnythingElseIsReadAsWindows1251) {
  const struct {
    std::string octets;
    bool utf8;
  } rows[] = {
      {"", true},
      {"Temp1", true},
      {"Ток ввода №1", true},
      {"\xF0\x9F\x98\x80", true},   // four octets
      {"\xD2\xEE\xEA", false},        // "Ток" in windows-1251
      {"\xC0\x90", false},             // an overlong form
      {"\xE0\x90\x90", false},        // an overlong three-octet form
      {"\xED\xA0\x80", false},        // a surrogate
      {"\xF4\x90\x80\x80", false},    // past U+10FFFF
      {"\xD0", false},                 // cut inside a sequence
      {"\xD0\xA2\xD0", false},         // cut at the end
      {"\x80", false},                 // a continuation octet alone
  };
  for (const auto& r : rows) {
    EXPECT_EQ(IsUtf8(r.octets), r.utf8) << r.octets;
    EXPECT_EQ(Utf8OrCp1251ToUtf8(r.octets), r.utf8 ? r.octets : Cp1251ToUtf8(r.octets)) << r.octets;
  }
  EXPECT_EQ(Utf8OrCp1251ToUtf8("\xD2\xEE\xEA"), "Ток");
}

}  // namespace
}  // namespace tamrel
