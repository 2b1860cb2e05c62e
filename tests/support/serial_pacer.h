// A serial receiver between a test master and the gateway's pty: the master's octets travel
// the line at its baud rate and are handed to the gateway as real receivers hand them to a
// program. A 16550-style UART hands over a batch each time its FIFO reaches its trigger level
// and the rest once the line has been idle for four character times; a USB serial adapter
// hands over whatever has arrived at each tick of its latency timer (16 ms by default). The
// gateway's replies go back to the master as they come.
#pragma once
#include <atomic>
#include <cstdint>
#include <thread>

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
  };

  // `gateway_fd`: the master side of the pty whose slave side the gateway has opened.
  SerialPacer(Config cfg, int gateway_fd);
  ~SerialPacer();
  SerialPacer(const SerialPacer&) = delete;
  SerialPacer& operator=(const SerialPacer&) = delete;

  // The descriptor the test master talks on (Iec101Master::attach).
  int master_fd() const { return master_end_; }
  // Batches handed to the gateway so far.
  int batches() const { return batches_.load(); }

 private:
  void Run();

  const Config cfg_;
  const int gateway_fd_;
  int master_end_ = -1;
  int pacer_end_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<int> batches_{0};
  std::thread th_;
};

}  // namespace tamrel::test
