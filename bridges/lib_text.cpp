#include "bridges/lib_text.h"

#include <algorithm>
#include <string>

#include "core/codepage.h"

namespace tamrel {

LibText::LibText(std::string_view text, int size) : LibText({text}, size) {}

LibText::LibText(std::string_view first, std::string_view second, int size) : LibText({first, second}, size) {}

LibText::LibText(std::initializer_list<std::string_view> texts, int size)
    : buf_(static_cast<size_t>(std::max(size, 0)), '\0'), lengths_(texts.size(), 0) {
  int at = 0;
  size_t i = 0;
  for (std::string_view t : texts) at = Put(t, at, std::min(size - 1, size - at), lengths_[i++]);
}

int LibText::Put(std::string_view text, int at, int max, int& length) {
  const std::u16string units = Utf8ToUtf16(text);
  length = static_cast<int>(units.size());
  int n = std::min<int>(length, std::max(max, 0));
  n = std::min(n, size() - at);
  for (int i = 0; i < n; ++i) buf_[static_cast<size_t>(at + i)] = static_cast<char>(units[static_cast<size_t>(i)] & 0xFF);
  return at + std::max(n, 0);
}

}  // namespace tamrel
