// Shared by the library stand-ins: the call journal for tests, the copy of a caller's text
// buffer and the wake-up pipe of a polling thread. The journal is a file named by the environment variable TAMREL_STANDIN_JOURNAL
// (nothing is written when it is unset); each call appends one line under the journal's own
// lock, which is never held while the library calls back.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

namespace standin {
// Internal linkage: each library keeps its own copy, and nothing pins it in memory.
namespace {

class Journal {
 public:
  static Journal& Get() {
    static Journal j;
    return j;
  }
  bool On() const { return f_ != nullptr; }
  void Line(const std::string& line) {
    if (!f_) return;
    std::lock_guard<std::mutex> g(mu_);
    std::fwrite(line.data(), 1, line.size(), f_);
    std::fputc('\n', f_);
    std::fflush(f_);
  }

 private:
  ~Journal() {
    if (f_) std::fclose(f_);
  }
  Journal() {
    const char* path = std::getenv("TAMREL_STANDIN_JOURNAL");
    if (path && *path) f_ = std::fopen(path, "a");
  }
  std::mutex mu_;
  std::FILE* f_ = nullptr;
};

// At most min(length, size) bytes of the caller's buffer; the text ends at a zero byte.
inline std::string CopyText(const char* buf, int32_t length, int32_t size) {
  if (!buf || length <= 0 || size <= 0) return {};
  const int32_t n = length < size ? length : size;
  std::string s(buf, static_cast<size_t>(n));
  const size_t z = s.find('\0');
  if (z != std::string::npos) s.resize(z);
  return s;
}

// A byte text as a JSON string: each byte is one character (the buffers carry the low 8 bits
// of each character), so bytes above 127 are written as \u00XX.
inline std::string JsonText(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// A number as JSON (shortest text that reads back the same; null when not finite).
inline std::string JsonNumber(double v) {
  if (!std::isfinite(v)) return "null";
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

// A pipe whose read end a poll loop watches; Wake() may be called from any thread.
class WakePipe {
 public:
  WakePipe() {
    if (::pipe2(fd_, O_CLOEXEC | O_NONBLOCK) != 0) fd_[0] = fd_[1] = -1;
  }
  ~WakePipe() {
    for (int fd : fd_)
      if (fd >= 0) ::close(fd);
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  int fd() const { return fd_[0]; }
  void Wake() {
    const char b = 1;
    if (fd_[1] >= 0) (void)!::write(fd_[1], &b, 1);
  }
  void Drain() {
    char b[256];
    if (fd_[0] >= 0)
      while (::read(fd_[0], b, sizeof b) > 0) {
      }
  }

 private:
  int fd_[2] = {-1, -1};
};

}  // namespace
}  // namespace standin
