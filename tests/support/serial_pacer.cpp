/*
 * Sets a master's octets on a simulated serial line and hands them to the gateway in batches. The
 * constructor makes the master's channel (a socket pair, or a pty pair whose master side the pacer
 * reads) and a stop pipe, then starts Run on its own thread. The destructor writes to the stop
 * pipe and joins before closing descriptors. Run stamps each octet with the time its stop bit
 * would arrive, queues it, and delivers it by the UART or USB rule. Replies from the gateway go
 * straight back unpaced.
 */
#include "tests/support/serial_pacer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <vector>

namespace tamrel::test {

namespace {

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct WireOctet {
  int64_t arrival_us;  // when its stop bit has been received
  uint8_t value;
};

void WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::write(fd, p, n);
    // A failed or zero-length write drops the rest of the buffer silently rather than retrying.
    if (k <= 0) return;
    p += k;
    n -= static_cast<size_t>(k);
  }
}

}  // namespace

SerialPacer::SerialPacer(Config cfg, int gateway_fd) : cfg_(cfg), gateway_fd_(gateway_fd) {
  if (cfg_.master_on_pty) {
    master_pty_ = std::make_unique<PtyPair>();
    // On any setup failure the constructor returns before starting the thread, so the destructor
    // finds it not joinable and only closes what was opened.
    if (!master_pty_->ok()) return;
    pacer_end_ = master_pty_->master;
  } else {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    master_end_ = sv[0];
    pacer_end_ = sv[1];
  }
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) return;
  th_ = std::thread([this] { Run(); });
}

SerialPacer::~SerialPacer() {
  if (th_.joinable()) {
    const char c = 0;
    (void)!::write(stop_pipe_[1], &c, 1);
    th_.join();
  }
  // The PtyPair closes its own master side, so forgetting it here keeps the loop below from
  // closing it a second time.
  if (master_pty_) pacer_end_ = -1;  // the pty pair closes its own
  for (int fd : {master_end_, pacer_end_, stop_pipe_[0], stop_pipe_[1]})
    if (fd >= 0) ::close(fd);
}

void SerialPacer::Run() {
  // Integer microseconds per character: at 9600 baud with 10 bits, 10 * 1000000 / 9600 = 1041 µs.
  const int64_t char_us = int64_t{cfg_.bits_per_char} * 1000000 / cfg_.baud;
  const int64_t tick_us = int64_t{cfg_.latency_ms} * 1000;
  std::deque<WireOctet> wire;  // received by the receiver, not yet handed over
  int64_t line_free_us = 0;    // when the last octet sent on the line ends
  std::vector<uint8_t> buf(4096);
  for (;;) {
    // The next hand-over: the UART's trigger level or idle time-out, the USB adapter's tick.
    int64_t due = -1;
    size_t count = 0;
    if (!wire.empty()) {
      if (cfg_.receiver == Receiver::Uart) {
        const size_t trigger = static_cast<size_t>(std::max(1, cfg_.fifo_trigger));
        if (wire.size() >= trigger) {
          // With a trigger of 8 and 10 octets queued, the batch is due when the eighth octet's
          // stop bit arrives; the other two wait for a later pass.
          due = wire[trigger - 1].arrival_us;
          count = trigger;
        } else {
          // Below the trigger level, the remainder goes four character times after the last
          // arrival: 4 * 1041 = 4164 µs at 9600 baud.
          due = wire.back().arrival_us + 4 * char_us;
          count = wire.size();
        }
      } else {
        // The first tick boundary after the oldest octet's arrival. With a 16000 µs tick and
        // arrival at 20000, due is 32000, and every octet that arrived by then goes in the batch.
        due = (wire.front().arrival_us / tick_us + 1) * tick_us;
        count = static_cast<size_t>(
            std::count_if(wire.begin(), wire.end(), [&](const WireOctet& o) { return o.arrival_us <= due; }));
      }
    }
    const int64_t now = NowUs();
    // A due time already past is delivered at once and the loop restarts, so a second batch that
    // is also due goes out without a poll.
    if (due >= 0 && due <= now) {
      std::vector<uint8_t> batch;
      for (size_t i = 0; i < count; ++i) batch.push_back(wire[i].value);
      wire.erase(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(count));
      WriteAll(gateway_fd_, batch.data(), batch.size());
      ++batches_;
      continue;
    }
    pollfd p[3] = {{stop_pipe_[0], POLLIN, 0}, {pacer_end_, POLLIN, 0}, {gateway_fd_, POLLIN, 0}};
    timespec ts{};
    const timespec* tsp = nullptr;
    if (due >= 0) {
      const int64_t wait = due - now;
      ts.tv_sec = wait / 1000000;
      ts.tv_nsec = (wait % 1000000) * 1000;
      tsp = &ts;
    }
    // A failed ppoll, such as one interrupted by a signal, just recomputes and waits again.
    if (::ppoll(p, 3, tsp, nullptr) < 0) continue;
    if (p[0].revents) return;
    if (p[1].revents & POLLIN) {
      const ssize_t n = ::read(pacer_end_, buf.data(), buf.size());
      // The master closing its end, or a read error, ends the thread.
      if (n <= 0) return;
      const int64_t sent = NowUs();
      for (ssize_t i = 0; i < n; ++i) {
        // Each octet starts when the line is free or when it was read, whichever is later. A burst
        // of three read at t ends at t+1041, t+2082 and t+3123.
        line_free_us = std::max(line_free_us, sent) + char_us;
        wire.push_back({line_free_us, buf[static_cast<size_t>(i)]});
      }
    }
    if (p[2].revents & POLLIN) {
      const ssize_t n = ::read(gateway_fd_, buf.data(), buf.size());
      if (n > 0) WriteAll(pacer_end_, buf.data(), static_cast<size_t>(n));
    }
  }
}

}  // namespace tamrel::test
