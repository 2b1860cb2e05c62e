// The silence that ends a frame in assembly on a serial line: 32 character times of 11 bits
// and at least 50 ms. A receiver hands octets over in batches (a UART at its FIFO's trigger
// level, a USB adapter at each tick of its 16 ms latency timer), so the time a read returns
// is not when the octets came, and two reads within one frame can lie many character times
// apart.
#pragma once
#include <algorithm>
#include <cstdint>

namespace tamrel::platform {

class FrameSilence {
 public:
  // An arrival time that is not known: the rule does not apply.
  static constexpr int64_t kNoArrival = -1;

  static int64_t SilenceUs(int baud) {
    const int64_t us = baud > 0 ? 32LL * 11 * 1000000 / baud : 0;
    return std::max<int64_t>(us, 50000);
  }

  explicit FrameSilence(int baud = 9600) : silence_us_(SilenceUs(baud)) {}
  void SetBaud(int baud) { silence_us_ = SilenceUs(baud); }

  // Octets arrive at arrival_us (monotonic µs): true when a frame is in assembly (`partial`)
  // and the line has been silent longer than the silence since its last octet, so that what
  // is left of it is to be dropped before these octets are taken.
  bool Ends(int64_t arrival_us, bool partial) {
    if (arrival_us == kNoArrival) return false;
    const bool ended = partial && last_us_ != kNoArrival && arrival_us - last_us_ > silence_us_;
    last_us_ = arrival_us;
    return ended;
  }

 private:
  int64_t silence_us_;
  int64_t last_us_ = kNoArrival;
};

}  // namespace tamrel::platform
