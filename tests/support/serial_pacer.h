// A serial receiver between a test master and the gateway's pty: the master's octets travel
// the line at its baud rate and are handed to the gateway as real receivers hand them to a
// program. A 16550-style UART hands over a batch each time its FIFO reaches its trigger level
// and the rest once the line has been idle for four character times; a USB serial adapter
// hands over whatever has arrived at each tick of its latency timer (16 ms by default). The
// gateway's replies go back to the master as they come. The master talks on a socket, or on
// a pty of its own for a master that opens a serial device by name (libmodbus, pymodbus).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/pty.h"

namespace tamrel::test {

class SerialPacer {
 public:
  enum class Receiver { Uart, Usb };
  struct Config {
    Receiver receiver = Receiver::Uart;
    int baud = 9600;
    int bits_per_char = 10;  // start, 8 data, stop
    int fifo_trigger = 8;    // UART
    int latency_ms = 16;     // USB
    bool master_on_pty = false;  // the master opens master_path() instead of using master_fd()
  };

  // `gateway_fd`: the master side of the pty whose slave side the gateway has opened.
  SerialPacer(Config cfg, int gateway_fd);
  ~SerialPacer();
  SerialPacer(const SerialPacer&) = delete;
  SerialPacer& operator=(const SerialPacer&) = delete;

  // The descriptor the test master talks on (Iec101Master::attach), without master_on_pty.
  int master_fd() const { return master_end_; }
  // The serial device the test master opens, with master_on_pty ("" when none was made).
  std::string master_path() const { return master_pty_ ? master_pty_->name : std::string(); }
  // Batches handed to the gateway so far.
  int batches() const { return batches_.load(); }

 private:
  void Run();

  const Config cfg_;
  const int gateway_fd_;
  std::unique_ptr<PtyPair> master_pty_;  // owns pacer_end_ with master_on_pty
  int master_end_ = -1;
  int pacer_end_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<int> batches_{0};
  std::thread th_;
};

}  // namespace tamrel::test
