/*
 * Splits and builds comma-text lists: items end at commas or blanks, and a quoted item keeps them,
 * with "" inside it standing for one quote. ToCommaText quotes only where parsing needs it, so its
 * output parses back to the same items.
 */
#include "core/commatext.h"

namespace tamrel {

namespace {
// Blanks are control characters and space, but not NUL.
bool Blank(char c) { return c != '\0' && static_cast<unsigned char>(c) <= ' '; }
}  // namespace

std::vector<std::string> ParseCommaText(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n && Blank(s[i])) ++i;
  while (i < n) {
    std::string item;
    if (s[i] == '"') {
      ++i;
      while (i < n) {
        if (s[i] == '"') {
          // A doubled quote inside quotes stands for one quote; a single quote closes the item. An
          // unclosed quote takes the rest of the text.
          if (i + 1 < n && s[i + 1] == '"') {
            item.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item.push_back(s[i++]);
      }
    } else {
      while (i < n && !Blank(s[i]) && s[i] != ',') item.push_back(s[i++]);
    }
    out.push_back(std::move(item));
    while (i < n && Blank(s[i])) ++i;
    if (i < n && s[i] == ',') {
      // A comma at the very end adds an empty item: "a," gives "a" and "".
      if (i + 1 == n) out.emplace_back();
      ++i;
      while (i < n && Blank(s[i])) ++i;
    }
  }
  return out;
}

std::string ToCommaText(const std::vector<std::string>& items) {
  std::string out;
  for (size_t k = 0; k < items.size(); ++k) {
    if (k) out.push_back(',');
    const std::string& it = items[k];
    // An empty item is quoted so that it survives the round trip.
    bool quote = it.empty();
    for (char c : it)
      if (Blank(c) || c == ',' || c == '"') quote = true;
    if (!quote) {
      out.append(it);
      continue;
    }
    out.push_back('"');
    for (char c : it) {
      out.push_back(c);
      if (c == '"') out.push_back('"');
    }
    out.push_back('"');
  }
  return out;
}

}  // namespace tamrel
