/*
 * Implements the shared helpers: bit operations on the flag word, the monotonic stopwatch and its
 * expiry check, a hex dump, an immediate process stop, and string helpers that cut UTF-8 by
 * characters, double backslashes and replace punctuation in names. TimeFromStart hands back its
 * reading so CheckExpire can restart from that same moment.
 */
#include "core/utils.h"

#include <unistd.h>

#include <cstdio>

namespace tamrel {

bool TFLAG::Operation(TFlagOperation OpName, int bit) {
  // The bit number is taken modulo 32, so bit 33 addresses bit 1; shifting an unsigned 1 keeps bit
  // 31 well defined.
  const uint32_t mask = 1u << (static_cast<unsigned>(bit) & 31u);
  uint32_t f = static_cast<uint32_t>(fln);
  switch (OpName) {
    case FSet:
      fln = static_cast<int32_t>(f | mask);
      // FSet, FClear and FClearAll return false; only FYes and FNo report a result.
      return false;
    case FClear:
      fln = static_cast<int32_t>(f & ~mask);
      return false;
    case FYes:
      return (f & mask) != 0;
    case FNo:
      return (f & mask) == 0;
    case FClearAll:
      fln = 0;
      return false;
  }
  return false;
}

std::string TFLAG::ToString() const {
  char buf[32];
  // A negative word prints all eight digits, e.g. -1 gives "(FFFFFFFFh)", which still fits the
  // buffer.
  std::snprintf(buf, sizeof buf, "(%04Xh)", static_cast<uint32_t>(fln));
  return buf;
}

TTimeChecker::TTimeChecker(int start) {
  if (start == 0) Stop();
  else if (start == 1) Start();
}

void TTimeChecker::Start(int64_t mono_ms) {
  tmstamp0 = mono_ms == 0 ? MonoMs() : mono_ms;
  prStart = true;
}

int64_t TTimeChecker::TimeFromStart(int64_t& now_ms) const {
  now_ms = MonoMs();
  return now_ms - tmstamp0;
}

bool TTimeCheckPause::CheckExpire(int64_t pause, int prRestart) {
  int64_t now;
  // The same reading feeds Start(now), so a restart loses no time between the check and the
  // restart.
  const int64_t e = TimeFromStart(now);
  if (e > pause) {
    if (prRestart == 0) Stop();
    else if (prRestart == 1) Start(now);
  }
  return e > pause;
}

std::string BufToHexStr(const void* buffer, size_t n, std::string_view prefix) {
  static const char hex[] = "0123456789ABCDEF";
  const auto* p = static_cast<const unsigned char*>(buffer);
  std::string s(prefix);
  s.reserve(prefix.size() + n * 3);
  for (size_t i = 0; i < n; ++i) {
    // The high nibble, then the low nibble, index the table, e.g. 0x3A gives "3A ".
    s.push_back(hex[p[i] >> 4]);
    s.push_back(hex[p[i] & 15]);
    s.push_back(' ');
  }
  return s;
}

void HaltError(std::string_view reason) {
  if (!reason.empty()) {
    std::fwrite(reason.data(), 1, reason.size(), stderr);
    std::fputc('\n', stderr);
  }
  // _exit skips atexit handlers and stdio flushing.
  _exit(1);
}

TDateTime Time_or_Now(TDateTime t) { return t < 1 ? Now() : t; }

std::string Cut_str(std::string_view text, int n) {
  // Count UTF-8 characters, cut on a character boundary.
  size_t chars = 0;
  // Counts the bytes that are not continuation bytes (10xxxxxx), which are the character starts.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++chars;
  if (n <= 0) return {};
  if (chars < static_cast<size_t>(n)) return std::string(text);
  // The loop stops at the start of character n, keeping n − 1 characters; e.g. "абв" with n 3
  // keeps "аб", 4 bytes.
  size_t keep = static_cast<size_t>(n - 1), seen = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == keep) break;
      ++seen;
    }
  }
  return std::string(text.substr(0, i));
}

std::string Escape_backslash(std::string_view text, bool keep) {
  if (keep) return std::string(text);
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    s.push_back(c);
    // Each backslash is doubled, e.g. a\b becomes a\\b.
    if (c == '\\') s.push_back('\\');
  }
  return s;
}

std::string Safe_name_chars(std::string_view text, bool keep_points) {
  std::string s(text);
  for (char& c : s) {
    switch (c) {
      case '!': case '@': case '#': case '$': case '^': case '*': case '=': case '+':
      case ',': case '<': case '>': case '?': case ':': case ';': case '\'': case '"':
      case '`':
        c = '_';
        break;
      case '.':
        if (!keep_points) c = '_';
        break;
      default:
        break;
    }
  }
  return s;
}

}  // namespace tamrel
