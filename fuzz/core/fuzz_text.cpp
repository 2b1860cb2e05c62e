// Text primitives on arbitrary input: the number parser and formatter, windows-1251
// conversion and the guess between UTF-8 and windows-1251, INI parsing and the comma-text
// list form.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/codepage.h"
#include "core/commatext.h"
#include "core/ini.h"
#include "core/numfmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tamrel;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  double v;
  if (ParseNumber(in, v)) {
    // Whatever parses formats and parses back to a close value.
    double back;
    if (!ParseNumber(FormatNumber(v), back)) std::abort();
    if (std::isfinite(v) && std::fabs(back - v) > std::fabs(v) * 1e-13) std::abort();
  }
  long long iv;
  ParseInteger(in, iv);
  std::string u = Cp1251ToUtf8(in);
  std::string c = Utf8ToCp1251(u);
  if (c.size() != in.size()) std::abort();  // every windows-1251 byte maps to one character
  Utf8ToCp1251(in);
  // A text of unknown code page always comes out as UTF-8, and as it stands when it was.
  const std::string guessed = Utf8OrCp1251ToUtf8(in);
  if (!IsUtf8(guessed) || (IsUtf8(in) && guessed != in)) std::abort();
  Utf16leToUtf8(in);
  IniFile f = IniFile::FromText(in);
  for (const auto& s : f.Sections())
    for (const auto& k : f.Keys(s)) f.ReadString(s, k, "");
  f.Set("S", "k", "v");
  f.ToText();
  auto items = ParseCommaText(in);
  if (ParseCommaText(ToCommaText(items)) != items) std::abort();
  return 0;
}
