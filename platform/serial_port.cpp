/*
 * Drives a serial device through a raw, non-blocking descriptor. Names of the COMn form are mapped
 * to /dev/ttyS devices, line settings parsed from text are applied through termios (or termios2
 * for rates without a constant), and reads and writes follow time limits taken from
 * SerialTimeouts. Once a receive event is bound, an Rx record shared with a reader thread owns the
 * live descriptor: the thread queues each read as a stamped chunk and keeps one delivery queued on
 * the loop at a time. From then on every use of the descriptor goes under Rx::mu, because the
 * thread may swap it when it reopens a hung-up line; stop_rx_events joins the thread and copies
 * the descriptor back.
 */
#include "platform/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <iterator>
#include <thread>

namespace tamrel::platform {

namespace {

// The kernel's termios2 (for rates without a Bnnn constant); declared here because
// <asm/termbits.h> clashes with <termios.h>.
struct Termios2 {
  // The layout must match the kernel's struct termios2 on this platform, since the ioctls below
  // copy it as raw memory.
  tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed, c_ospeed;
};
// These request numbers encode sizeof(Termios2), so a layout of a different size yields a
// different request.
constexpr unsigned long kTCGETS2 = _IOR('T', 0x2A, Termios2);
constexpr unsigned long kTCSETS2 = _IOW('T', 0x2B, Termios2);
// When placed in the baud bits of c_cflag, this tells the kernel to take c_ispeed and c_ospeed as
// plain numbers.
constexpr tcflag_t kBOTHER = 0010000;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// 0 marks a rate without a Bnnn constant; ApplySettings then sets that rate through termios2.
speed_t SpeedConstant(int baud) {
  switch (baud) {
    case 50: return B50; case 75: return B75; case 110: return B110; case 134: return B134;
    case 150: return B150; case 200: return B200; case 300: return B300; case 600: return B600;
    case 1200: return B1200; case 1800: return B1800; case 2400: return B2400;
    case 4800: return B4800; case 9600: return B9600; case 19200: return B19200;
    case 38400: return B38400; case 57600: return B57600; case 115200: return B115200;
    case 230400: return B230400; case 460800: return B460800; case 500000: return B500000;
    case 576000: return B576000; case 921600: return B921600; case 1000000: return B1000000;
    default: return 0;
  }
}

std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// A null pointer means the caller wants no error text.
void SetErr(std::string* e, std::string text) {
  if (e) *e = std::move(text);
}

// Opens a device in raw mode, non-blocking, exclusive where the driver allows it.
int OpenRaw(const std::string& dev, std::string* error) {
  // O_NONBLOCK keeps open from waiting on the line and makes every later read and write return at
  // once; all waiting is done with poll. O_NOCTTY keeps the device from becoming the controlling
  // terminal.
  int fd = ::open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    SetErr(error, "cannot open " + dev + ": " + std::strerror(errno));
    return -1;
  }
  // A pty master or a device without exclusive mode still works.
  (void)::ioctl(fd, TIOCEXCL);
  termios tio{};
  if (::tcgetattr(fd, &tio) == 0) {
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    // With VMIN and VTIME at 0, a read returns what is there.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &tio);
  }
  // If tcgetattr fails, the descriptor is still returned, just without raw mode.
  return fd;
}

bool ApplySettings(int fd, const SerialSettings& s, std::string* error);

// A poll result or read error that means the line is gone for good.
bool HangupEvents(short revents) { return (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0; }
// The caller treats these errors, and a read of 0, as the device being gone.
bool HangupErrno(int e) { return e == EIO || e == ENXIO || e == ENODEV || e == EBADF; }

}  // namespace

// Fields are key=value pairs in any order and any case, separated by blanks, commas or semicolons.
// A repeated key overrides the earlier one, baud is required, and the other fields keep their
// SerialSettings defaults. Example: "Baud=19200, Parity=E data=7 stop=2" gives 19200, 'E', 7 and
// 20. out is written only on success.
bool ParseSerialSettings(std::string_view text, SerialSettings& out, std::string* error) {
  const std::string t = Lower(text);
  SerialSettings s;
  bool have_baud = false;
  static const char* keys[] = {"baud=", "parity=", "data=", "stop="};
  size_t i = 0;
  while (i < t.size()) {
    if (t[i] == ' ' || t[i] == ',' || t[i] == ';' || t[i] == '\t') {
      ++i;
      continue;
    }
    int k = -1;
    for (int j = 0; j < 4; ++j)
      if (t.compare(i, std::strlen(keys[j]), keys[j]) == 0) k = j;
    // Text that starts with none of the four keys ends the parse with an error.
    if (k < 0) {
      SetErr(error, "unknown field in line settings \"" + std::string(text) + "\"");
      return false;
    }
    i += std::strlen(keys[k]);
    size_t j = i;
    // A value runs over digits and dots; for parity, a letter is also accepted, but only as the
    // first character. So "parity=even" gives v "e", and the parse then fails at "ven" as an
    // unknown field.
    while (j < t.size() && (std::isdigit(static_cast<unsigned char>(t[j])) || t[j] == '.' ||
                            (k == 1 && std::isalpha(static_cast<unsigned char>(t[j])) && j == i)))
      ++j;
    std::string v = t.substr(i, j - i);
    i = j;
    if (v.empty()) {
      SetErr(error, std::string("empty ") + keys[k] + " in line settings");
      return false;
    }
    switch (k) {
      case 0: {
        // Since v holds only digits, at most 8 of them (at most 99 999 999) keeps std::stoi within
        // int, so it cannot throw. "baud=0" is refused below.
        if (v.size() > 8 || v.find('.') != std::string::npos) {
          SetErr(error, "bad baud rate " + v);
          return false;
        }
        s.baud = std::stoi(v);
        if (s.baud <= 0) {
          SetErr(error, "bad baud rate " + v);
          return false;
        }
        have_baud = true;
        break;
      }
      case 1: {
        // Must be one of N, E, O, M or S, stored in upper case. "parity=1" passes the scan but is
        // not in the list.
        char p = static_cast<char>(std::toupper(static_cast<unsigned char>(v[0])));
        if (v.size() != 1 || std::string("NEOMS").find(p) == std::string::npos) {
          SetErr(error, "bad parity " + v);
          return false;
        }
        s.parity = p;
        break;
      }
      case 2: {
        if (v.size() != 1 || v[0] < '5' || v[0] > '8') {
          SetErr(error, "bad data bits " + v);
          return false;
        }
        s.data_bits = v[0] - '0';
        break;
      }
      case 3: {
        // Stored in tenths so that 1.5 is exact: 10, 15 or 20.
        if (v == "1") s.stop_bits10 = 10;
        else if (v == "1.5") s.stop_bits10 = 15;
        else if (v == "2") s.stop_bits10 = 20;
        else {
          SetErr(error, "bad stop bits " + v);
          return false;
        }
        break;
      }
    }
  }
  if (!have_baud) {
    SetErr(error, "no baud rate in line settings \"" + std::string(text) + "\"");
    return false;
  }
  out = s;
  return true;
}

// An absolute path is taken as it is. Otherwise "COM3", "com3:" or "\\.\COM12" map to /dev/ttyS2
// or /dev/ttyS11, that is COMn to ttyS(n-1). Anything else gives an empty string, which open
// reports as a bad name.
std::string MapSerialPortName(std::string_view name) {
  if (!name.empty() && name[0] == '/') return std::string(name);
  std::string n = Lower(name);
  if (n.rfind("\\\\.\\", 0) == 0) n = n.substr(4);
  if (!n.empty() && n.back() == ':') n.pop_back();
  if (n.size() < 4 || n.compare(0, 3, "com") != 0) return {};
  int num = 0;
  for (size_t i = 3; i < n.size(); ++i) {
    // Digits may sit only at positions 3 to 8, at most six of them, so num stays far below int
    // overflow. "com0" gives 0 and is refused.
    if (!std::isdigit(static_cast<unsigned char>(n[i])) || i > 8) return {};
    num = num * 10 + (n[i] - '0');
  }
  if (num < 1) return {};
  return "/dev/ttyS" + std::to_string(num - 1);
}

// The clock that stamps received chunks: steady, in microseconds.
int64_t SerialRxClockUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The receive event: a reader thread waits on the descriptor and takes every byte from the
// driver as it arrives, stamped with the time of that read; the handler runs on the loop. A
// line that hangs up is opened again by its name when the port asks for it.
struct SerialPort::Rx {
  explicit Rx(Loop& l) : loop(l) {}
  Loop& loop;
  std::mutex mu;  // guards chunks, bytes, posted, stopped, fd, lost and every use of fd
  std::deque<SerialRxChunk> chunks;
  size_t bytes = 0;
  bool posted = false;  // a delivery is queued on the loop
  bool stopped = false;
  int fd = -1;
  // Set by the reader on a hang-up or by mark_lost. While set, the reader does not poll the
  // descriptor and, when reopen_ms > 0, retries the device.
  bool lost = false;
  std::string device;
  bool have_settings = false;
  SerialSettings settings;
  SerialTimeouts timeouts;
  // 0 or less means a lost line is not reopened.
  int reopen_ms = 0;
  std::function<void(size_t)> on_rx;
  std::function<void(bool)> on_line;
  // Requested by stop_rx_events to end every wait of the reader thread.
  StopSignal quit;
  std::thread reader;

  // Takes what the driver holds now; false when nothing could be read. `dead` is set when
  // the read shows the line hung up. Caller holds mu.
  bool ReadDriver(int64_t stamp, bool& dead) {
    // Reads until the driver has nothing more, so one chunk holds everything available at this
    // stamp. The line is declared dead only when no byte came in this call: bytes that precede a
    // hang-up are queued first, and the hang-up is seen on the next pass. A read of 0 counts as
    // the end of the line.
    std::string got;
    char tmp[4096];
    for (;;) {
      const ssize_t n = ::read(fd, tmp, sizeof tmp);
      if (n > 0) {
        got.append(tmp, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (got.empty() && (n == 0 || HangupErrno(errno))) dead = true;
      break;
    }
    if (got.empty()) return false;
    bytes += got.size();
    chunks.push_back({std::move(got), stamp});
    return true;
  }

  void PostLine(const std::shared_ptr<Rx>& self, bool up) {
    if (!on_line) return;
    // The handler checks stopped on the loop, so a line report queued before stop_rx_events is
    // dropped there.
    loop.post([self, up] {
      {
        std::lock_guard<std::mutex> g(self->mu);
        if (self->stopped) return;
      }
      RunGuarded([&] { self->on_line(up); });
    });
  }

  // Opens the device again; true when the new descriptor is in place.
  bool Reopen() {
    // The device is opened and set up without holding mu, so users of the old descriptor are not
    // held up by a slow open; only the swap is locked. The settings applied are the last ones
    // given to configure, if any.
    const int nfd = OpenRaw(device, nullptr);
    if (nfd < 0) return false;
    if (have_settings && !ApplySettings(nfd, settings, nullptr)) {
      ::close(nfd);
      return false;
    }
    std::lock_guard<std::mutex> g(mu);
    ::close(fd);
    fd = nfd;
    lost = false;
    return true;
  }

  // Each pass either waits to reopen a lost line or polls the descriptor together with quit's
  // descriptor. The descriptor is copied under mu because Reopen may swap it. When quit has no
  // descriptor, the poll times out every 100 ms so the flag is still checked.
  static void Run(const std::shared_ptr<Rx>& self) {
    for (;;) {
      bool lost;
      {
        std::lock_guard<std::mutex> g(self->mu);
        lost = self->lost;
      }
      if (lost) {
        // Nothing more comes on a dead descriptor: wait, then try the name again.
        if (self->reopen_ms <= 0) {
          // Without reopening, the thread only waits for quit, so stop_rx_events can still join
          // it.
          while (self->quit.sleep_ms(1000)) {
          }
          return;
        }
        if (!self->quit.sleep_ms(self->reopen_ms)) return;
        // on_line(true) is posted only after a successful reopen; a failed attempt waits reopen_ms
        // again.
        if (self->Reopen()) self->PostLine(self, true);
        continue;
      }
      int fd;
      {
        std::lock_guard<std::mutex> g(self->mu);
        fd = self->fd;
      }
      pollfd p[2] = {{fd, POLLIN, 0}, {self->quit.fd(), POLLIN, 0}};
      const int r = ::poll(p, 2, self->quit.fd() < 0 ? 100 : -1);
      // quit is checked before the poll result, so a stop wins over pending data.
      if (self->quit.requested()) return;
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (r == 0) continue;
      const int64_t stamp = SerialRxClockUs();
      bool got = false, post = false, dead = false;
      {
        std::lock_guard<std::mutex> g(self->mu);
        got = self->ReadDriver(stamp, dead);
        // A hang-up that poll reports without any data also marks the line lost, so the loop does
        // not spin on POLLHUP.
        if (!got && (dead || HangupEvents(p[0].revents))) self->lost = dead = true;
        // Only one delivery is queued at a time. Bytes arriving before it runs just grow the
        // queue, and Deliver clears posted first, so later bytes post again.
        if (got && !self->posted) self->posted = post = true;
      }
      if (post) self->loop.post([self] { self->Deliver(); });
      if (dead) {
        self->PostLine(self, false);
        continue;
      }
      // Readable without data and without a hang-up: wait a little instead of spinning.
      if (!got && !self->quit.sleep_ms(20)) return;
    }
  }

  // Reports the total bytes buffered, including any left untaken from earlier deliveries, not just
  // the newest chunk.
  void Deliver() {
    size_t count;
    {
      std::lock_guard<std::mutex> g(mu);
      posted = false;
      if (stopped) return;
      count = bytes;
    }
    if (count > 0 && on_rx) RunGuarded([&] { on_rx(count); });
  }
};

SerialPort::SerialPort() = default;

SerialPort::~SerialPort() { close(); }

bool SerialPort::open(std::string_view name, std::string* error) {
  // Closing first stops any reader of the previous device. Earlier settings are forgotten here,
  // and a bound receive event restarts on the new descriptor.
  close();
  std::string dev = MapSerialPortName(name);
  if (dev.empty()) {
    SetErr(error, "bad port name \"" + std::string(name) + "\"");
    return false;
  }
  const int fd = OpenRaw(dev, error);
  if (fd < 0) return false;
  fd_ = fd;
  device_ = dev;
  lost_ = false;
  have_settings_ = false;
  if (bound_loop_ && bound_rx_) start_rx_events(*bound_loop_, bound_rx_);
  return true;
}

bool SerialPort::lost() const {
  // With a reader running, its flag is the current one, since the thread sets it and clears it on
  // reopen. lost_ gets the value back when the thread stops.
  if (rx_) {
    std::lock_guard<std::mutex> g(rx_->mu);
    return rx_->lost;
  }
  return lost_;
}

void SerialPort::reopen_on_hangup(int retry_ms, std::function<void(bool up)> on_line) {
  // Takes effect at the next start of the receive event, on open or bind_rx_event; a reader
  // already running keeps its old values.
  reopen_ms_ = retry_ms;
  on_line_ = std::move(on_line);
}

void SerialPort::bind_rx_event(Loop& loop, std::function<void(size_t)> on_rx) {
  // Remembered so that each later open restarts the events. If the port is already open, they
  // start now.
  bound_loop_ = &loop;
  bound_rx_ = std::move(on_rx);
  if (fd_ >= 0) start_rx_events(loop, bound_rx_);
}

bool SerialPort::configure(std::string_view settings_text, std::string* error) {
  SerialSettings s;
  if (!ParseSerialSettings(settings_text, s, error)) return false;
  return configure(s, error);
}

namespace {

// Starts from the current attributes, makes them raw, and clears the size, parity, stop and
// hardware flow bits before setting the requested ones, so nothing of an earlier setup remains.
// For mark and space parity, CMSPAR makes the parity bit 1 with PARODD and 0 without it. A rate
// without a constant is first applied with tcsetattr, leaving the speed unchanged, and then
// written as a number through termios2 with BOTHER.
bool ApplySettings(int fd, const SerialSettings& s, std::string* error) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    SetErr(error, std::string("tcgetattr: ") + std::strerror(errno));
    return false;
  }
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CMSPAR | CRTSCTS);
  switch (s.data_bits) {
    case 5: tio.c_cflag |= CS5; break;
    case 6: tio.c_cflag |= CS6; break;
    case 7: tio.c_cflag |= CS7; break;
    default: tio.c_cflag |= CS8; break;
  }
  switch (s.parity) {
    case 'E': tio.c_cflag |= PARENB; break;
    case 'O': tio.c_cflag |= PARENB | PARODD; break;
    case 'M': tio.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case 'S': tio.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  // 1.5 stop bits exist only with 5 data bits; two are the nearest.
  if (s.stop_bits10 >= 15) tio.c_cflag |= CSTOPB;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  speed_t sp = SpeedConstant(s.baud);
  if (sp != 0) {
    ::cfsetispeed(&tio, sp);
    ::cfsetospeed(&tio, sp);
  }
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    SetErr(error, std::string("tcsetattr: ") + std::strerror(errno));
    return false;
  }
  if (sp == 0) {
    Termios2 t2{};
    if (::ioctl(fd, kTCGETS2, &t2) != 0) {
      SetErr(error, "rate " + std::to_string(s.baud) + " not supported");
      return false;
    }
    t2.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
    t2.c_cflag |= kBOTHER;
    t2.c_ispeed = static_cast<speed_t>(s.baud);
    t2.c_ospeed = static_cast<speed_t>(s.baud);
    if (::ioctl(fd, kTCSETS2, &t2) != 0) {
      SetErr(error, "rate " + std::to_string(s.baud) + " not supported");
      return false;
    }
  }
  return true;
}

}  // namespace

bool SerialPort::configure(const SerialSettings& s, std::string* error) {
  // Holds mu while a reader runs, so Reopen cannot swap the descriptor meanwhile. The settings
  // also go to the reader, so a reopened line gets them, and settings_ keeps them for a later
  // start of the events.
  if (fd_ < 0) {
    SetErr(error, "port not open");
    return false;
  }
  std::unique_lock<std::mutex> lk;
  if (rx_) lk = std::unique_lock<std::mutex>(rx_->mu);
  const int fd = rx_ ? rx_->fd : fd_;
  if (!ApplySettings(fd, s, error)) return false;
  settings_ = s;
  have_settings_ = true;
  if (rx_) {
    rx_->settings = s;
    rx_->have_settings = true;
  }
  return true;
}

void SerialPort::set_timeouts(const SerialTimeouts& t) { timeouts_ = t; }

void SerialPort::set_stop(const StopSignal* stop) { stop_ = stop; }

void SerialPort::close() {
  // The reader is stopped first because it may have replaced the descriptor. stop_rx_events copies
  // the live one back into fd_, which is then closed.
  stop_rx_events();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool SerialPort::is_open() const { return fd_ >= 0; }

int SerialPort::live_fd() const {
  // Used for poll only; reads and writes take the descriptor under mu at the moment of use.
  if (!rx_) return fd_;
  std::lock_guard<std::mutex> g(rx_->mu);
  return rx_->fd;
}

void SerialPort::mark_lost() {
  lost_ = true;
  if (rx_) {
    std::lock_guard<std::mutex> g(rx_->mu);
    rx_->lost = true;
  }
}

// Takes the buffered chunks first, then reads the descriptor directly, then waits as the time
// limits allow, in slices of at most 20 ms. With read_interval kNo and both total fields 0, it
// returns at once. Interval kNo, multiplier kNo and a positive constant give first-byte mode: wait
// up to the constant and return with the first bytes. Otherwise the total limit is multiplier
// times n plus constant (10, 500 and n 8 give 580 ms), plus an interval limit between bytes when
// set. With no limit set, it waits until n bytes arrive or a stop.
int SerialPort::read(void* buf, size_t n) {
  if (fd_ < 0) return -1;
  if (lost()) return -1;
  char* out = static_cast<char*>(buf);
  size_t got = 0;
  bool hung_up = false;
  auto take_buffered = [&] {
    if (!rx_) return;
    std::lock_guard<std::mutex> g(rx_->mu);
    while (got < n && !rx_->chunks.empty()) {
      std::string& c = rx_->chunks.front().bytes;
      const size_t k = std::min(n - got, c.size());
      std::memcpy(out + got, c.data(), k);
      c.erase(0, k);
      got += k;
      rx_->bytes -= k;
      if (c.empty()) rx_->chunks.pop_front();
    }
  };
  // after_poll: the poll reported the descriptor readable, so a read of 0 is the end of the
  // line, not an empty queue.
  auto read_fd = [&](bool after_poll) -> bool {
    // The lock is held while reading, so the reader thread cannot swap or close the descriptor in
    // between.
    std::unique_lock<std::mutex> lk;
    if (rx_) lk = std::unique_lock<std::mutex>(rx_->mu);
    const ssize_t r = ::read(rx_ ? rx_->fd : fd_, out + got, n - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
      return true;
    }
    // On a hang-up, failed() returns the bytes already taken and marks the port lost, so the next
    // call returns -1.
    if ((r == 0 && after_poll) || (r < 0 && HangupErrno(errno))) {
      hung_up = true;
      return false;
    }
    return r >= 0 || errno == EAGAIN || errno == EINTR;
  };
  auto failed = [&]() -> int {
    if (!hung_up) return -1;
    mark_lost();
    return got > 0 ? static_cast<int>(got) : -1;
  };
  const SerialTimeouts& t = timeouts_;
  const unsigned kNo = SerialTimeouts::kNoWait;
  take_buffered();
  // Here a read of 0 means an empty queue, not a hang-up.
  if (got < n && !read_fd(false)) return failed();
  if (got >= n) return static_cast<int>(got);
  // Return at once with what was waiting.
  if (t.read_interval == kNo && t.read_total_multiplier == 0 && t.read_total_constant == 0)
    return static_cast<int>(got);
  const bool first_byte_mode = t.read_interval == kNo && t.read_total_multiplier == kNo &&
                               t.read_total_constant > 0 && t.read_total_constant != kNo;
  // In first-byte mode, bytes already in hand are returned without waiting.
  if (first_byte_mode && got > 0) return static_cast<int>(got);
  int64_t total_end = -1;
  if (first_byte_mode) {
    total_end = SteadyMs() + t.read_total_constant;
  } else if (t.read_total_multiplier || t.read_total_constant) {
    total_end = SteadyMs() + static_cast<int64_t>(t.read_total_multiplier) * static_cast<int64_t>(n) +
                t.read_total_constant;
  }
  // The interval counts from the last arrival and only after the first byte, so the wait for the
  // first byte is bounded only by the total limit. With interval 50 and the last byte at t=1000,
  // the wait ends at 1050.
  const bool use_interval = !first_byte_mode && t.read_interval > 0 && t.read_interval != kNo;
  int64_t last_byte = SteadyMs();
  while (got < n) {
    if (stop_ && stop_->requested()) return -1;
    int64_t now = SteadyMs();
    int64_t wait = 20;  // slice: bytes may also arrive through the receive event
    if (total_end >= 0) wait = std::min<int64_t>(wait, total_end - now);
    if (use_interval && got > 0) wait = std::min<int64_t>(wait, last_byte + t.read_interval - now);
    if (wait <= 0) break;
    pollfd p[2] = {{live_fd(), POLLIN, 0}, {stop_ ? stop_->fd() : -1, POLLIN, 0}};
    int r = ::poll(p, 2, static_cast<int>(wait));
    if (r < 0 && errno != EINTR) return -1;
    // A stop ends the read with -1, even when some bytes were taken.
    if (p[1].revents & POLLIN) return -1;
    size_t before = got;
    take_buffered();
    // POLLNVAL means the polled descriptor is not open, so no read is tried on it.
    if (p[0].revents & POLLNVAL) {
      hung_up = true;
      return failed();
    }
    // A hang-up is reported with the last octets still to read: they are taken first.
    if (got < n && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) && !read_fd(true)) return failed();
    if (got > before) {
      last_byte = SteadyMs();
      if (first_byte_mode) break;
    }
  }
  return static_cast<int>(got);
}

// Writes until all n bytes are out, waiting for room with poll in slices of at most 100 ms. When
// either total field is set, the limit is multiplier times n plus constant ms; at that limit the
// bytes written so far are returned, possibly 0. A failing line returns that count, or -1 when
// nothing went out, and a stop returns -1.
int SerialPort::write(const void* buf, size_t n) {
  if (fd_ < 0 || lost()) return -1;
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  int64_t end = -1;
  if (timeouts_.write_total_multiplier || timeouts_.write_total_constant)
    end = SteadyMs() + static_cast<int64_t>(timeouts_.write_total_multiplier) * static_cast<int64_t>(n) +
          timeouts_.write_total_constant;
  while (done < n) {
    ssize_t r;
    int err;
    {
      std::unique_lock<std::mutex> lk;
      if (rx_) lk = std::unique_lock<std::mutex>(rx_->mu);
      r = ::write(rx_ ? rx_->fd : fd_, p + done, n - done);
      // errno is copied at once, before the unlock or anything else can change it.
      err = errno;
    }
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && err != EAGAIN && err != EINTR) {
      if (HangupErrno(err)) mark_lost();
      return done ? static_cast<int>(done) : -1;
    }
    if (stop_ && stop_->requested()) return -1;
    int wait = 100;
    if (end >= 0) {
      int64_t left = end - SteadyMs();
      if (left <= 0) break;
      wait = static_cast<int>(std::min<int64_t>(left, 100));
    }
    pollfd q[2] = {{live_fd(), POLLOUT, 0}, {stop_ ? stop_->fd() : -1, POLLIN, 0}};
    ::poll(q, 2, wait);
    if (q[1].revents & POLLIN) return -1;
    if (q[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      mark_lost();
      return done ? static_cast<int>(done) : -1;
    }
  }
  return static_cast<int>(done);
}

void SerialPort::flush_queues(int which) {
  if (fd_ < 0) return;
  // Under mu, the driver's queue and the reader's chunks are emptied together, so no read can
  // queue a chunk in between.
  std::unique_lock<std::mutex> lk;
  if (rx_) lk = std::unique_lock<std::mutex>(rx_->mu);
  ::tcflush(rx_ ? rx_->fd : fd_, which);
  if (rx_) {
    rx_->chunks.clear();
    rx_->bytes = 0;
  }
}

void SerialPort::purge() { flush_queues(TCIOFLUSH); }

void SerialPort::purge_input() { flush_queues(TCIFLUSH); }

// With a reader, every queued chunk is moved out with its own arrival stamp. Without one, it does
// a single read under the port's time limits, stamped when that read returns.
std::vector<SerialRxChunk> SerialPort::take_rx_chunks() {
  std::vector<SerialRxChunk> out;
  if (fd_ < 0) return out;
  if (!rx_) {
    // No receive event: what the driver holds now, stamped now.
    std::string got(4096, '\0');
    const int n = read(got.data(), got.size());
    if (n > 0) {
      got.resize(static_cast<size_t>(n));
      out.push_back({std::move(got), SerialRxClockUs()});
    }
    return out;
  }
  std::lock_guard<std::mutex> g(rx_->mu);
  out.assign(std::make_move_iterator(rx_->chunks.begin()), std::make_move_iterator(rx_->chunks.end()));
  rx_->chunks.clear();
  rx_->bytes = 0;
  return out;
}

size_t SerialPort::input_count() {
  // The reader's buffered bytes plus what the driver reports as waiting (FIONREAD); a failed ioctl
  // adds nothing.
  size_t n = 0;
  if (rx_) {
    std::lock_guard<std::mutex> g(rx_->mu);
    n = rx_->bytes;
  }
  int k = 0;
  if (fd_ >= 0 && ::ioctl(live_fd(), FIONREAD, &k) == 0 && k > 0) n += static_cast<size_t>(k);
  return n;
}

void SerialPort::start_rx_events(Loop& loop, std::function<void(size_t)> on_rx) {
  // The reader starts from a copy of the port's state at this moment. From here on the Rx record
  // holds the live descriptor, lost flag and settings. If the thread cannot be created, rx_ stays
  // empty and the port works without events.
  stop_rx_events();
  if (fd_ < 0) return;
  auto rx = std::make_shared<Rx>(loop);
  rx->fd = fd_;
  rx->lost = lost_;
  rx->device = device_;
  rx->have_settings = have_settings_;
  rx->settings = settings_;
  rx->reopen_ms = reopen_ms_;
  rx->on_line = on_line_;
  rx->on_rx = std::move(on_rx);
  try {
    rx->reader = std::thread([rx] { Rx::Run(rx); });
  } catch (...) {
    return;
  }
  rx_ = rx;
}

void SerialPort::stop_rx_events() {
  // The order matters. stopped is set under mu so queued handlers run nothing, then quit wakes the
  // reader so it can be joined, then the live descriptor and lost flag are copied back. On the
  // loop's own thread the empty sync is skipped, since the running handler may be this very
  // caller.
  if (!rx_) return;
  auto rx = rx_;
  {
    std::lock_guard<std::mutex> g(rx->mu);
    rx->stopped = true;
  }
  rx->quit.request();
  if (rx->reader.joinable()) rx->reader.join();
  // The reader may have opened the line again under a new descriptor.
  fd_ = rx->fd;
  lost_ = rx->lost;
  // A handler running on the loop ends before this returns; queued ones see `stopped`.
  if (!rx->loop.in_loop()) rx->loop.sync([] {});
  rx_.reset();
}

}  // namespace tamrel::platform
