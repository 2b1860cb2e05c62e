/*
 * Tests the serial layer. The settings text is parsed into baud, parity, data bits and stop bits,
 * and Windows port names are mapped to device paths. A SerialPort opened on a pseudo-terminal's
 * slave side is driven while the test plays the far end on the master, covering raw bytes both
 * ways, the three kinds of read time-out, a stop signal ending a blocked read, and receive events
 * on a polled Loop.
 */
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/loop.h"
#include "platform/serial_port.h"
#include "tests/support/pty.h"

namespace tamrel::platform {
namespace {

using namespace std::chrono_literals;

TEST(SerialSettings, ParsesTheSettingsText) {
  // stop10 is the stop bits times ten, so "1.5" expects 15 and "2" expects 20.
  struct Row {
    const char* text;
    bool ok;
    int baud;
    char parity;
    int data;
    int stop10;
  } rows[] = {
      {"baud=9600parity=Ndata=8stop=1", true, 9600, 'N', 8, 10},
      {"baud=19200parity=Edata=7stop=2", true, 19200, 'E', 7, 20},
      {"BAUD=115200 PARITY=o DATA=8 STOP=1.5", true, 115200, 'O', 8, 15},
      {"baud=250000parity=Mdata=8stop=1", true, 250000, 'M', 8, 10},
      {"baud=9600", true, 9600, 'N', 8, 10},  // defaults for what is missing
      {"parity=Ndata=8stop=1", false, 0, 0, 0, 0},
      {"baud=9600parity=Xdata=8stop=1", false, 0, 0, 0, 0},
      {"baud=9600parity=Ndata=9stop=1", false, 0, 0, 0, 0},
      {"baud=9600parity=Ndata=8stop=3", false, 0, 0, 0, 0},
      {"baud=parity=N", false, 0, 0, 0, 0},
      {"baud=9600speed=1", false, 0, 0, 0, 0},
      {"baud=999999999999", false, 0, 0, 0, 0},
  };
  // Keys and parity letters are case-insensitive and spaces between pairs are allowed. Only baud
  // is required: the rest default to N, 8 and 1. A rejected row must leave a message in err, and
  // its fields are not checked.
  for (const Row& r : rows) {
    SerialSettings s;
    std::string err;
    EXPECT_EQ(ParseSerialSettings(r.text, s, &err), r.ok) << r.text;
    if (!r.ok) {
      EXPECT_FALSE(err.empty()) << r.text;
      continue;
    }
    EXPECT_EQ(s.baud, r.baud) << r.text;
    EXPECT_EQ(s.parity, r.parity) << r.text;
    EXPECT_EQ(s.data_bits, r.data) << r.text;
    EXPECT_EQ(s.stop_bits10, r.stop10) << r.text;
  }
}

TEST(SerialPortName, MapsWindowsNames) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"COM1", "/dev/ttyS0"},     {"com3", "/dev/ttyS2"},       {"Com12:", "/dev/ttyS11"},
      {"\\\\.\\COM10", "/dev/ttyS9"}, {"/dev/ttyUSB0", "/dev/ttyUSB0"}, {"COM0", ""},
      {"COM", ""},                {"LPT1", ""},                 {"COM1x", ""},
      {"", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(MapSerialPortName(r.in), r.out) << r.in;
}

// A pty pair: the port opens the slave side, the test plays the far end on the master.
struct Pty : test::PtyPair {
  void Send(const std::string& s) { ASSERT_EQ(::write(master, s.data(), s.size()), (ssize_t)s.size()); }
  // Reads the master until n bytes arrive or 2 s pass. It returns what it has, possibly short, so
  // a comparison fails instead of hanging.
  std::string Recv(size_t n) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + 2s;
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
      char b[256];
      ssize_t k = ::read(master, b, sizeof b);
      if (k > 0) out.append(b, static_cast<size_t>(k));
      else std::this_thread::sleep_for(1ms);
    }
    return out;
  }
};

// Each byte value 0..255 once, so any translation of control or line-end bytes by the terminal
// would show in the comparison.
std::string AllBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(SerialPort, RawBytesBothWaysOverAPty) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  SerialPort port;
  std::string err;
  ASSERT_TRUE(port.open(pty.name, &err)) << err;
  ASSERT_TRUE(port.configure("baud=9600parity=Ndata=8stop=1", &err)) << err;
  SerialTimeouts t;
  t.read_total_constant = 500;
  port.set_timeouts(t);
  const std::string all = AllBytes();
  // All 256 values must pass unchanged in both directions. Reads may return partial counts, so the
  // loop adds them up; read_total_constant bounds each read.
  ASSERT_EQ(port.write(all.data(), all.size()), 256);
  EXPECT_EQ(pty.Recv(256), all);
  pty.Send(all);
  std::string got(256, '\0');
  size_t n = 0;
  while (n < 256) {
    int k = port.read(got.data() + n, 256 - n);
    ASSERT_GT(k, 0);
    n += static_cast<size_t>(k);
  }
  EXPECT_EQ(got, all);
}

TEST(SerialPort, ReadTimeOuts) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  SerialPort port;
  ASSERT_TRUE(port.open(pty.name));
  char buf[16];

  // Total time-out: nothing arrives, the read returns 0 after about constant + n × multiplier.
  SerialTimeouts total;
  total.read_total_constant = 60;
  total.read_total_multiplier = 5;
  port.set_timeouts(total);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(port.read(buf, 4), 0);
  auto took = std::chrono::steady_clock::now() - t0;
  // Expected about 60 + 4 × 5 = 80 ms; the lower bound allows 5 ms of slack.
  EXPECT_GE(took, 75ms);
  EXPECT_LT(took, 1500ms);

  // Return at once with what waits.
  SerialTimeouts now;
  // kNoWait returns whatever is buffered at once: the two bytes, then 0. The 20 ms sleep lets "ab"
  // reach the slave first.
  now.read_interval = SerialTimeouts::kNoWait;
  port.set_timeouts(now);
  pty.Send("ab");
  std::this_thread::sleep_for(20ms);
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(port.read(buf, 16), 2);
  EXPECT_EQ(port.read(buf, 16), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);

  // Interval time-out: after the first bytes a gap ends the read early.
  SerialTimeouts gap;
  // The 30 ms gap after "xyz" ends the read with 3 bytes, long before the 3000 ms total.
  gap.read_interval = 30;
  gap.read_total_constant = 3000;
  port.set_timeouts(gap);
  pty.Send("xyz");
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(port.read(buf, 16), 3);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
}

TEST(SerialPort, StopEndsABlockingRead) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  SerialPort port;
  StopSignal stop;
  ASSERT_TRUE(port.open(pty.name));
  port.set_stop(&stop);
  port.set_timeouts({});  // no time-out at all: waits for every byte
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    stop.request();
  });
  char buf[8];
  auto t0 = std::chrono::steady_clock::now();
  // -1 tells a stopped read apart from a timed-out one, which returns 0.
  EXPECT_EQ(port.read(buf, 8), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  t.join();
}

// The handler receives the count of waiting bytes and reads them on the loop. The loop is attached
// to this thread, so events run only inside poll.
TEST(SerialPort, ReceiveEventOnAPolledLoop) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  Loop loop;
  loop.attach_current_thread();
  SerialPort port;
  std::string got;
  std::vector<size_t> counts;
  // Bound before the open, as the start-up does; the event starts with the open.
  port.bind_rx_event(loop, [&](size_t n) {
    EXPECT_TRUE(loop.in_loop());
    counts.push_back(n);
    char buf[512];
    int k = port.read(buf, n);
    if (k > 0) got.append(buf, static_cast<size_t>(k));
  });
  SerialTimeouts now;
  now.read_interval = SerialTimeouts::kNoWait;
  port.set_timeouts(now);
  ASSERT_TRUE(port.open(pty.name));
  pty.Send(AllBytes());
  auto end = std::chrono::steady_clock::now() + 2s;
  while (got.size() < 256 && std::chrono::steady_clock::now() < end) {
    loop.poll();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(got, AllBytes());
  ASSERT_FALSE(counts.empty());
  port.close();
  pty.Send("late");
  std::this_thread::sleep_for(20ms);
  loop.poll();
  EXPECT_EQ(got.size(), 256u);  // no event after close
}

// "LPT1" fails at name mapping, the absent device fails at open, and configure fails on a port
// that is not open.
TEST(SerialPort, OpenFailuresAreReported) {
  SerialPort port;
  std::string err;
  EXPECT_FALSE(port.open("LPT1", &err));
  EXPECT_NE(err.find("bad port name"), std::string::npos);
  EXPECT_FALSE(port.open("/dev/no-such-tty", &err));
  EXPECT_FALSE(port.is_open());
  EXPECT_FALSE(port.configure("baud=9600", &err));
}

}  // namespace
}  // namespace tamrel::platform
