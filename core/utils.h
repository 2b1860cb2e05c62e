// Small shared building blocks: the flag word and bit helpers, millisecond stopwatches on
// the monotonic clock, the checksum holder, the hex dump, the fatal stop and four string and
// time helpers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/datetime.h"

namespace tamrel {

enum TFlagOperation { FSet = 0, FClear = 1, FYes = 2, FNo = 3, FClearAll = 4 };

class TFLAG {
 public:
  explicit TFLAG(int32_t Afln = 0) : fln(Afln) {}
  virtual ~TFLAG() = default;
  bool Operation(TFlagOperation OpName, int bit);
  // "(" + at least four upper-case hex digits + "h)".
  std::string ToString() const;

  int32_t fln;
};

inline bool BitsYes(int32_t flags, int32_t mask) { return (flags & mask) != 0; }
inline void SetBits(int32_t& flags, int32_t mask) { flags |= mask; }
inline void ClearBits(int32_t& flags, int32_t mask) { flags &= ~mask; }
inline void SetClearBits(int32_t& flags, int32_t mask, int onoff) {
  if (onoff == 1) SetBits(flags, mask);
  else ClearBits(flags, mask);
}

// Millisecond stopwatch. Times come from the process clock's monotonic part, so a midnight
// or a wall-clock step changes nothing.
class TTimeChecker {
 public:
  // 0 → Stop; 1 → Start(now); anything else leaves it unstarted.
  explicit TTimeChecker(int prStart = 0);
  virtual ~TTimeChecker() = default;
  // mono_ms 0 means now.
  void Start(int64_t mono_ms = 0);
  void Stop() { prStart = false; }
  // Milliseconds since the last start; now_ms receives the moment of the reading.
  int64_t TimeFromStart(int64_t& now_ms) const;
  int64_t TimeFromStart() const {
    int64_t n;
    return TimeFromStart(n);
  }
  bool Started() const { return prStart; }

  int64_t tmstamp0 = 0;
  bool prStart = false;
};

// True when more than span_ms milliseconds of the monotonic clock have passed since the
// reading since_ms, or when since_ms is 0 (never).
inline bool MonoElapsed(int64_t since_ms, double span_ms) {
  return since_ms == 0 || static_cast<double>(MonoMs() - since_ms) > span_ms;
}

class TTimeCheckPause : public TTimeChecker {
 public:
  using TTimeChecker::TTimeChecker;
  // True when more than `pause` ms have passed; then prRestart 0 stops, 1 restarts from the
  // same reading, anything else leaves the stopwatch as it is.
  bool CheckExpire(int64_t pause, int prRestart);
};

class TCrcCheck {
 public:
  TCrcCheck() = default;
  void Clear() { value = 0; }
  int32_t value = 0;
};

// prefix + each octet as two upper-case hex digits and a blank.
std::string BufToHexStr(const void* buffer, size_t n, std::string_view prefix = {});
inline std::string BufToHexStr(std::string_view bytes, std::string_view prefix = {}) {
  return BufToHexStr(bytes.data(), bytes.size(), prefix);
}

// Stops the process at once with exit code 1.
[[noreturn]] void HaltError(std::string_view reason = {});

// t, or the current date-time when t < 1.
TDateTime Time_or_Now(TDateTime t);
// The text when shorter than n characters (UTF-8 characters), else its first n − 1.
std::string Cut_str(std::string_view text, int n);
std::string Escape_backslash(std::string_view text, bool keep);
// ! @ # $ ^ * = + , < > ? : ; ' " ` (and '.' unless keep_points) become '_'.
std::string Safe_name_chars(std::string_view text, bool keep_points);

}  // namespace tamrel
