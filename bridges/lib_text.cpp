#include "bridges/lib_text.h"

#include <algorithm>
#include <string>

#include "core/codepage.h"

namespace tamrel {

LibText::LibText(std::string_view text, int size) : buf_(static_cast<size_t>(std::max(size, 0)), '\0') {
  Put(text, 0, size - 1, len1_);
}

LibText::LibText(std::string_view first, std::string_view second, int size)
    : buf_(static_cast<size_t>(std::max(size, 0)), '\0') {
  const int at = Put(first, 0, size - 1, len1_);
  Put(second, at, std::min(size - 1, size - at), len2_);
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
