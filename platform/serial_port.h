// Serial lines on termios: exclusive raw access, the line settings text
// "baud=…parity=…data=…stop=…", read/write time-outs emulated with poll, and a receive
// event on a loop.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loop.h"
#include "platform/stop_signal.h"

namespace tamrel::platform {

struct SerialSettings {
  int baud = 9600;
  char parity = 'N';   // N, E, O, M (mark), S (space)
  int data_bits = 8;   // 5..8
  int stop_bits10 = 10;  // 10, 15 or 20: stop bits × 10
};

// Parses e.g. "baud=9600parity=Ndata=8stop=1" (keys in any order, case-insensitive, blanks
// and commas between fields tolerated). False with a reason for a bad or missing field.
bool ParseSerialSettings(std::string_view text, SerialSettings& out, std::string* error = nullptr);

// "/dev/…" stays; "COMn", "Comn:", "\\.\COMn" become "/dev/ttyS<n-1>"; "" otherwise.
std::string MapSerialPortName(std::string_view name);

// Read/write time-outs in milliseconds, as a serial driver applies them: a read ends when
// the total time-out (multiplier × bytes asked + constant) runs out, or when the gap after
// a received byte exceeds the interval time-out; all zero means wait until every byte came;
// interval = kNoWait with both totals 0 returns at once with what is waiting.
struct SerialTimeouts {
  static constexpr unsigned kNoWait = 0xFFFFFFFFu;
  unsigned read_interval = 0;
  unsigned read_total_multiplier = 0;
  unsigned read_total_constant = 0;
  unsigned write_total_multiplier = 0;
  unsigned write_total_constant = 0;
};

// Bytes taken from the driver in one read and the monotonic time of that read (µs).
struct SerialRxChunk {
  std::string bytes;
  int64_t arrival_us = 0;
};
// The clock of arrival_us.
int64_t SerialRxClockUs();

class SerialPort {
 public:
  SerialPort();
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens by port name (MapSerialPortName) with O_NOCTTY, TIOCEXCL and raw mode.
  bool open(std::string_view name, std::string* error = nullptr);
  bool configure(const SerialSettings& s, std::string* error = nullptr);
  bool configure(std::string_view settings_text, std::string* error = nullptr);
  void set_timeouts(const SerialTimeouts& t);
  // A stop request ends a pending read or write.
  void set_stop(const StopSignal* stop);
  void close();
  bool is_open() const;
  const std::string& device() const { return device_; }

  // Bytes read (0 on the time-out), -1 on an error or the stop request. A line that hung up
  // (the poll reports POLLHUP, POLLERR or POLLNVAL, a read gives 0 or EIO) gives -1 at once
  // and counts as lost.
  int read(void* buf, size_t n);
  // Bytes written, -1 on an error or the stop request.
  int write(const void* buf, size_t n);
  // The line hung up since it was opened (a pty whose far end closed, an adapter pulled out):
  // the descriptor is dead for good, the port has to be closed and opened again by name.
  bool lost() const;
  // Discards both queues.
  void purge();
  // Discards what was received and not read yet.
  void purge_input();
  // Bytes waiting (received by the event, and in the driver).
  size_t input_count();

  // The receive event: a reader thread of the port takes the bytes from the driver as they
  // arrive, into the port's own buffer with their arrival times, and on_rx(count waiting)
  // runs on the loop; read() and take_rx_chunks() take from that buffer first.
  void start_rx_events(Loop& loop, std::function<void(size_t)> on_rx);
  // Every buffered byte, in the blocks in which it arrived (without a receive event: what
  // the driver holds now, stamped now).
  std::vector<SerialRxChunk> take_rx_chunks();
  // Joins the reader thread; returns when no receive handler of this port runs or is pending.
  void stop_rx_events();
  // Binds the receive event once: it starts whenever the port is opened (and at once when
  // it is open already) and stops when the port is closed.
  void bind_rx_event(Loop& loop, std::function<void(size_t)> on_rx);
  // With a receive event: when the line hangs up, the reader thread opens the device again
  // by its name every `retry_ms` (with the same settings and time-outs) until it succeeds.
  // on_line(false) runs on the loop once per loss, on_line(true) once it is open again.
  void reopen_on_hangup(int retry_ms, std::function<void(bool up)> on_line);

  struct Rx;

 private:
  void flush_queues(int which);
  // The descriptor in use (the reader thread's, which may open the line again).
  int live_fd() const;
  void mark_lost();

  int fd_ = -1;
  std::string device_;
  bool lost_ = false;
  bool have_settings_ = false;
  SerialSettings settings_;
  int reopen_ms_ = 0;
  std::function<void(bool)> on_line_;
  SerialTimeouts timeouts_;
  const StopSignal* stop_ = nullptr;
  std::shared_ptr<Rx> rx_;
  Loop* bound_loop_ = nullptr;
  std::function<void(size_t)> bound_rx_;
};

}  // namespace tamrel::platform
