// A stop request that interrupts blocking waits: once requested, its descriptor stays
// readable, so every poll() that watches it returns at once.
#pragma once
#include <atomic>

namespace tamrel::platform {

class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void request();
  bool requested() const { return requested_.load(); }
  // Readable once requested; -1 when no descriptor could be made (then waits poll the flag).
  int fd() const { return fd_; }
  // Sleeps up to ms; returns false when the stop was requested (at once or while sleeping).
  bool sleep_ms(int ms) const;

 private:
  std::atomic<bool> requested_{false};
  int fd_ = -1;
};

}  // namespace tamrel::platform
