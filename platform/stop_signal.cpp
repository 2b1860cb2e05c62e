/*
 * An eventfd-backed stop flag: request() sets the atomic flag once and adds 1 to the eventfd
 * counter, which no code here reads back, so the descriptor stays readable and every poll() on it
 * returns at once. sleep_ms() waits on that descriptor until a deadline and falls back to a plain
 * sleep when eventfd() failed.
 */
#include "platform/stop_signal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/datetime.h"

namespace tamrel::platform {

StopSignal::StopSignal() { fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

StopSignal::~StopSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void StopSignal::request() {
  // Only the first call writes; later calls return at once, so the counter holds 1.
  if (requested_.exchange(true)) return;
  if (fd_ >= 0) {
    uint64_t one = 1;
    ssize_t r = ::write(fd_, &one, sizeof one);
    (void)r;
  }
}

bool StopSignal::sleep_ms(int ms) const {
  if (requested_) return false;
  if (ms <= 0) return true;
  if (fd_ < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return !requested_;
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // Rounded up: a sleep never ends before its time.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return !requested_;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    // When r < 0 the loop goes round and computes the remaining time again.
    if (r > 0 || requested_) return false;
  }
}

}  // namespace tamrel::platform
