// Polling helpers of the tests: wait for a condition with a bound, run a loop on its own thread.
#pragma once
#include <chrono>
#include <thread>

namespace tamrel::test {

// Polls pred every 2 ms until it holds or the limit passes; returns its last value.
template <class P>
bool WaitFor(P pred, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// A loop (anything with run() and shutdown()) run by its own thread for the length of a test.
template <class L>
struct RunningLoopOf {
  L loop;
  std::thread th{[this] { loop.run(); }};
  ~RunningLoopOf() {
    loop.shutdown();
    th.join();
  }
};

}  // namespace tamrel::test
