/*
 * Builds the byte buffers and lengths handed to the closed libraries, renders those bytes for
 * logs, and logs each distinct non-ASCII name once.
 */
#include "bridges/lib_text.h"

#include <algorithm>
#include <string>

#include "core/codepage.h"
#include "core/log.h"

namespace tamrel {

LibText::LibText(std::string_view text, int size) : LibText({text}, size) {}

LibText::LibText(std::string_view first, std::string_view second, int size) : LibText({first, second}, size) {}

LibText::LibText(std::initializer_list<std::string_view> texts, int size)
    : buf_(static_cast<size_t>(std::max(size, 0)), '\0'), lengths_(texts.size(), 0) {
  int at = 0;
  size_t i = 0;
  // Each text takes at most size - 1 units and no more than the space left. Example: with size 10
  // and texts "abcdef" and "ghijkl", the first fills 6 bytes; the second gets min(9, 4) = 4, so
  // "ghij". Both lengths are 6.
  for (std::string_view t : texts) at = Put(t, at, std::min(size - 1, size - at), lengths_[i++]);
}

int LibText::Put(std::string_view text, int at, int max, int& length) {
  const std::u16string units = Utf8ToUtf16(text);
  // The length is the whole text in UTF-16 units, even when the buffer truncates it.
  length = static_cast<int>(units.size());
  int n = std::min<int>(length, std::max(max, 0));
  n = std::min(n, size() - at);
  // Only the low byte of each unit is kept; the high byte is dropped.
  for (int i = 0; i < n; ++i) buf_[static_cast<size_t>(at + i)] = static_cast<char>(units[static_cast<size_t>(i)] & 0xFF);
  return at + std::max(n, 0);
}

std::string LibTextAsReceived(std::string_view text, int size) {
  const LibText t(text, size);
  // Shows at most size - 1 bytes, since no single text occupies more than that.
  const int n = std::min(t.Length(), std::max(size - 1, 0));
  std::string out;
  for (int i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(t.data()[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void NonAsciiNames::Note(std::string_view name) {
  bool ascii = true;
  for (const char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // ASCII names and names already in seen_ are not logged.
  if (ascii || seen_.find(name) != seen_.end()) return;
  seen_.emplace(name);
  Write_log("Имя не в ASCII: \"" + std::string(name) + "\" передаётся в " + library_ + " как \"" +
                LibTextAsReceived(name, size_) + "\"",
            "log_service.txt");
}

}  // namespace tamrel
