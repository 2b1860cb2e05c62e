// The Modbus RTU serial slave against a libmodbus RTU master over a linked pty pair.
#include <errno.h>
#include <modbus.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/codepage.h"
#include "modbus/mb_rtu_slave.h"
#include "tests/modbus/mb_harness.h"
#include "tests/support/child_process.h"
#include "tests/support/pty.h"
#include "tests/support/serial_pacer.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace tamrel {
namespace {

using test::MbSlaveHarness;
using Cmds = std::vector<std::pair<std::string, std::string>>;

TEST(MbSerialSettings, BaudAndParityNames) {
  struct Row {
    const char* baud;
    const char* parity;
    const char* want;
  } rows[] = {
      {"19200", "Even", "baud=19200 parity=E data=8 stop=1"},
      {"115200", "odd", "baud=115200 parity=O data=8 stop=1"},
      {"Custom", "None", "baud=9600 parity=N data=8 stop=1"},
      {"12345", "bogus", "baud=9600 parity=N data=8 stop=1"},
      {"256000", "SPACE", "baud=256000 parity=S data=8 stop=1"},
      {"110", "Mark", "baud=110 parity=M data=8 stop=1"},
  };
  for (const auto& r : rows) EXPECT_EQ(MbSlaveLineSettings(r.baud, r.parity), r.want) << r.baud;
}

// The slave on one end of a pty pair (station 5 on serial port 1) and a libmodbus RTU master
// on the other. Tags are added to `h` before Start().
struct RtuOverPty {
  test::TempProgramDir dir;
  test::SocatPtyPair pty{dir.path()};
  int baud;
  std::unique_ptr<MbSlaveHarness> h;
  modbus_t* ctx = nullptr;

  explicit RtuOverPty(int line_baud) : baud(line_baud) {
    MbSlaveHarness::Options o;
    o.station = 5;
    o.tcp1 = false;
    o.com1 = pty.a();
    o.com1_baud = std::to_string(baud);
    h = std::make_unique<MbSlaveHarness>(o);
  }
  ~RtuOverPty() {
    if (!ctx) return;
    modbus_close(ctx);
    modbus_free(ctx);
  }
  // Starts the slave and connects the master; "" or what went wrong.
  std::string Start() {
    if (!pty.ok()) return "socat did not make the ptys";
    h->Start();
    if (!h->SerialOpen(1)) return "the slave port is not open";
    ctx = modbus_new_rtu(pty.b().c_str(), baud, 'N', 8, 1);
    if (!ctx) return "no master";
    modbus_set_slave(ctx, 5);
    modbus_set_response_timeout(ctx, 1, 0);
    if (modbus_connect(ctx) != 0) return modbus_strerror(errno);
    return {};
  }
};

TEST(MbSerialSlave, RtuMasterOverPty) {
  RtuOverPty line(19200);
  MbSlaveHarness& h = *line.h;
  const int reg = h.AddTag("r", 4, 10, 3);
  h.AddTag("c", 0, 2);
  ASSERT_EQ(line.Start(), "");
  modbus_t* ctx = line.ctx;
  h.SetValue(reg, "-70000");
  uint16_t r[2] = {};
  ASSERT_EQ(modbus_read_registers(ctx, 10, 2, r), 2) << modbus_strerror(errno);
  EXPECT_EQ(static_cast<int32_t>(r[0] | (static_cast<uint32_t>(r[1]) << 16)), -70000);
  ASSERT_EQ(modbus_write_bit(ctx, 2, 1), 1) << modbus_strerror(errno);
  EXPECT_EQ(h.Commands(), (Cmds{{"c", "True"}}));
  uint8_t bits[3] = {};
  ASSERT_EQ(modbus_read_bits(ctx, 0, 3, bits), 3);
  EXPECT_EQ(bits[2], 1);
  // A bound broken: exception 03 comes back as the libmodbus error for it.
  const uint8_t raw[] = {5, 3, 0, 0, 0, 200};
  ASSERT_GT(modbus_send_raw_request(ctx, raw, sizeof raw), 0);
  uint8_t rsp[MODBUS_RTU_MAX_ADU_LENGTH];
  ASSERT_EQ(modbus_receive_confirmation(ctx, rsp), 5);
  EXPECT_EQ(rsp[1], 0x83);
  EXPECT_EQ(rsp[2], 3);
  // Another station is not answered; the line then serves station 5 again.
  modbus_set_slave(ctx, 6);
  modbus_set_response_timeout(ctx, 0, 300000);
  EXPECT_EQ(modbus_read_registers(ctx, 10, 1, r), -1);
  modbus_set_slave(ctx, 5);
  modbus_set_response_timeout(ctx, 1, 0);
  EXPECT_EQ(modbus_read_registers(ctx, 10, 1, r), 1);
}

// A libmodbus RTU master at 19200 baud on `device` reads the two registers at 10 of station
// 5 as one 32-bit value, low word first; -1 when the read fails.
int64_t ReadPairAt10(const std::string& device) {
  modbus_t* ctx = modbus_new_rtu(device.c_str(), 19200, 'N', 8, 1);
  if (!ctx) return -1;
  modbus_set_slave(ctx, 5);
  modbus_set_response_timeout(ctx, 1, 0);
  uint16_t r[2] = {};
  const bool ok = modbus_connect(ctx) == 0 && modbus_read_registers(ctx, 10, 2, r) == 2;
  modbus_close(ctx);
  modbus_free(ctx);
  return ok ? static_cast<int32_t>(r[0] | (static_cast<uint32_t>(r[1]) << 16)) : -1;
}

// The slave port's pty pair goes away (a USB adapter pulled out): the loss is logged once,
// and a new pair behind the same link name is answered again without a restart.
TEST(MbSerialSlave, ALostLineIsOpenedAgainByItsName) {
  test::TempProgramDir dir;
  auto pty = std::make_unique<test::SocatPtyPair>(dir.path());
  ASSERT_TRUE(pty->ok());
  MbSlaveHarness::Options o;
  o.station = 5;
  o.tcp1 = false;
  o.com1 = pty->a();
  o.com1_baud = "19200";
  MbSlaveHarness h(o);
  const int reg = h.AddTag("r", 4, 10, 3);
  h.Start();
  ASSERT_TRUE(h.SerialOpen(1));
  h.SetValue(reg, "70000");
  auto log = [&] { return Cp1251ToUtf8(dir.Read("log_service.txt")); };
  auto count = [&](const std::string& what) {
    const std::string text = log();
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  pty.reset();
  ASSERT_TRUE(test::WaitFor([&] { return count("линия потеряна") == 1; }, std::chrono::seconds(5))) << log();
  pty = std::make_unique<test::SocatPtyPair>(dir.path());
  ASSERT_TRUE(pty->ok());
  ASSERT_TRUE(test::WaitFor([&] { return count("линия снова открыта") == 1; }, std::chrono::seconds(5))) << log();
  EXPECT_EQ(ReadPairAt10(pty->b()), 70000);
  EXPECT_EQ(count("линия потеряна"), 1u) << log();
}

// A slave port that is not there at start (an adapter plugged in after the service) is
// logged once and opened by its name within a second once it appears.
TEST(MbSerialSlave, APortThatAppearsAfterTheStartIsOpened) {
  test::TempProgramDir dir;
  MbSlaveHarness::Options o;
  o.station = 5;
  o.tcp1 = false;
  o.com1 = dir.path() + "/ttyA";
  o.com1_baud = "19200";
  MbSlaveHarness h(o);
  const int reg = h.AddTag("r", 4, 10, 3);
  h.Start();
  h.SetValue(reg, "1234");
  auto log = [&] { return Cp1251ToUtf8(dir.Read("log_service.txt")); };
  const std::string missing = "ComPortMBSlave1 " + o.com1 + ": порт не открыт";
  ASSERT_TRUE(test::WaitFor([&] { return log().find(missing) != std::string::npos; })) << log();
  test::SocatPtyPair pty(dir.path());
  ASSERT_TRUE(pty.ok());
  ASSERT_TRUE(test::WaitFor([&] { return log().find(": порт открыт") != std::string::npos; }, std::chrono::seconds(5)))
      << log();
  EXPECT_EQ(ReadPairAt10(pty.b()), 1234);
  const std::string text = log();
  EXPECT_EQ(text.find(missing), text.rfind(missing)) << "logged once";
}

// A master that gave up on a request half-way (7 octets of a write of 123 registers, which
// announce a 255-octet frame) and then, after a pause, asks again: the pause ends the broken
// frame, so the new request is answered at once instead of being taken for its data.
TEST(MbSerialSlave, SilenceEndsAPartialFrame) {
  RtuOverPty line(9600);  // the silence that ends a frame: 50 ms
  const int reg = line.h->AddTag("r", 4, 10, 0);
  ASSERT_EQ(line.Start(), "");
  line.h->SetValue(reg, "321");
  const uint8_t cut[] = {5, 16, 0, 0, 0, 123, 246};
  ASSERT_EQ(write(modbus_get_socket(line.ctx), cut, sizeof cut), static_cast<ssize_t>(sizeof cut));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  uint16_t r[1] = {};
  EXPECT_EQ(modbus_read_registers(line.ctx, 10, 1, r), 1) << modbus_strerror(errno);
  EXPECT_EQ(r[0], 321);
  EXPECT_TRUE(line.h->Commands().empty());
}

// A libmodbus master behind real receivers, at 9600 and 19200 baud: a UART that hands its
// FIFO over in batches of 8 octets, a USB adapter that hands over what came in each 16 ms
// window. Reads (FC3) and writes of 20 registers (FC16, 49 octets) come in several pieces
// and are each answered once; a frame with a bad CRC followed by a good one gets the good
// one's answer.
TEST(MbSerialSlave, ThroughUartAndUsbReceivers) {
  using test::SerialPacer;
  constexpr int kRegs = 20;
  for (const int baud : {9600, 19200}) {
    for (const SerialPacer::Receiver kind : {SerialPacer::Receiver::Uart, SerialPacer::Receiver::Usb}) {
      const std::string what =
          std::to_string(baud) + (kind == SerialPacer::Receiver::Uart ? " UART" : " USB");
      test::TempProgramDir dir;
      test::PtyPair line;
      ASSERT_TRUE(line.ok());
      MbSlaveHarness::Options o;
      o.station = 5;
      o.tcp1 = false;
      o.com1 = line.name;
      o.com1_baud = std::to_string(baud);
      MbSlaveHarness h(o);
      for (int i = 0; i < kRegs; ++i) h.AddTag("r" + std::to_string(i), 4, 100 + i);
      h.Start();
      ASSERT_TRUE(h.SerialOpen(1)) << what;
      SerialPacer::Config pc;
      pc.receiver = kind;
      pc.baud = baud;
      pc.master_on_pty = true;
      SerialPacer pacer(pc, line.master);
      modbus_t* ctx = modbus_new_rtu(pacer.master_path().c_str(), baud, 'N', 8, 1);
      ASSERT_NE(ctx, nullptr) << what;
      modbus_set_slave(ctx, 5);
      modbus_set_response_timeout(ctx, 1, 0);
      ASSERT_EQ(modbus_connect(ctx), 0) << what << ": " << modbus_strerror(errno);
      int answered = 0;
      for (int round = 0; round < 5; ++round) {
        uint16_t w[kRegs], r[kRegs] = {};
        for (int i = 0; i < kRegs; ++i) w[i] = static_cast<uint16_t>(1000 * round + i);
        if (modbus_write_registers(ctx, 100, kRegs, w) == kRegs) ++answered;
        else ADD_FAILURE() << what << " write " << round << ": " << modbus_strerror(errno);
        if (modbus_read_registers(ctx, 100, kRegs, r) == kRegs) ++answered;
        else ADD_FAILURE() << what << " read " << round << ": " << modbus_strerror(errno);
        EXPECT_EQ(std::vector<uint16_t>(r, r + kRegs), std::vector<uint16_t>(w, w + kRegs)) << what;
      }
      EXPECT_EQ(answered, 10) << what;
      EXPECT_EQ(h.Commands().size(), 5u * kRegs) << what << ": every write executed once";
      // A bad CRC, then a good request for register 119 in the same burst.
      std::string bad = {5, 3, 0, 10, 0, 1};
      bad += ModbusCRC16(bad);
      bad.back() = static_cast<char>(bad.back() ^ 0x5A);
      std::string good = {5, 3, 0, 119, 0, 1};
      good += ModbusCRC16(good);
      const std::string both = bad + good;
      const int fd = modbus_get_socket(ctx);
      ASSERT_EQ(write(fd, both.data(), both.size()), static_cast<ssize_t>(both.size())) << what;
      uint8_t rsp[MODBUS_RTU_MAX_ADU_LENGTH];
      ASSERT_EQ(modbus_receive_confirmation(ctx, rsp), 7) << what << ": " << modbus_strerror(errno);
      EXPECT_EQ(rsp[3] * 256 + rsp[4], 4000 + kRegs - 1) << what;
      // Nothing else comes: no request was answered twice.
      pollfd p{fd, POLLIN, 0};
      EXPECT_EQ(poll(&p, 1, 200), 0) << what;
      modbus_close(ctx);
      modbus_free(ctx);
    }
  }
}

// Octets fed with their arrival times (µs). The rest of a request is taken whenever it comes,
// also after a receiver (or this port's reader) stalled: it completes the request with a good
// CRC. A frame that was given up (7 octets of a write that announce 255) swallows the next
// request while the line has been silent in it for less than 32 characters of 11 bits and
// 50 ms since its last octet; after a longer pause it is dropped and the request answered.
// A receiver's batches (8.3 ms for a UART FIFO at 9600 baud, the 16 ms of a USB adapter) are
// no such pause.
TEST(MbSerialSlave, SilenceRule) {
  test::TempProgramDir dir;
  std::string req = {1, 3, 0, 0, 0, 1};
  req += ModbusCRC16(req);
  const std::string cut = {1, 16, 0, 0, 0, 123, static_cast<char>(246)};
  struct Piece {
    std::string bytes;
    int64_t at_us;
  };
  const std::string head = req.substr(0, 3), rest = req.substr(3);
  struct Row {
    const char* what;
    int baud;
    std::vector<Piece> pieces;
    bool answered;
  } rows[] = {
      {"9600: the rest a UART batch later", 9600, {{head, 0}, {rest, 8300}}, true},
      {"9600: the rest a USB window later", 9600, {{head, 0}, {rest, 16000}}, true},
      {"9600: the rest after a stall of 80 ms", 9600, {{head, 0}, {rest, 80000}}, true},
      {"9600: the rest after a stall of 2 s", 9600, {{head, 0}, {rest, 2000000}}, true},
      {"9600: a request 49 ms after a frame given up", 9600, {{cut, 0}, {req, 49000}}, false},
      {"9600: 51 ms after it", 9600, {{cut, 0}, {req, 51000}}, true},
      {"9600: timed from the last octet, not the first", 9600, {{cut.substr(0, 4), 0}, {cut.substr(4), 40000}, {req, 80000}}, false},
      {"19200: 49 ms", 19200, {{cut, 0}, {req, 49000}}, false},
      {"19200: 51 ms", 19200, {{cut, 0}, {req, 51000}}, true},
      {"1200: 32 characters are 293 ms: 290 ms", 1200, {{cut, 0}, {req, 290000}}, false},
      {"1200: 296 ms", 1200, {{cut, 0}, {req, 296000}}, true},
      {"115200: 49 ms (the 50 ms floor)", 115200, {{cut, 0}, {req, 49000}}, false},
      {"115200: 51 ms", 115200, {{cut, 0}, {req, 51000}}, true},
  };
  MbTagIndex idx;
  MbProcessEnv env{&idx, nullptr};
  for (const Row& r : rows) {
    MbRtuSerialSlave slave({1, 1}, env, [] { return true; });
    slave.SetBaud(r.baud);
    std::string out;
    const int64_t base = 1000000;
    for (const Piece& p : r.pieces)
      for (auto& reply : slave.OnBytes(p.bytes, base + p.at_us)) out += reply;
    EXPECT_EQ(out.size(), r.answered ? 7u : 0u) << r.what;
    // After a long pause a whole request is answered whatever waited.
    out.clear();
    for (auto& reply : slave.OnBytes(req, base + 5000000)) out += reply;
    EXPECT_EQ(out.size(), 7u) << r.what;
  }
}

// More than 16 requests in one block: the 17th is dropped with a line, as on TCP.
TEST(MbSerialSlave, AFullQueueIsLogged) {
  test::TempProgramDir dir;
  FakeClock clock(EncodeDateTime(2026, 1, 1, 0, 0, 0));
  ScopedClock scoped(clock);
  MbTagIndex idx;
  MbProcessEnv env{&idx, nullptr};
  MbRtuSerialSlave slave({2, 1}, env, [] { return true; });
  std::string req = {1, 3, 0, 0, 0, 1};
  req += ModbusCRC16(req);
  std::string burst;
  for (int i = 0; i < 17; ++i) burst += req;
  EXPECT_EQ(slave.OnBytes(burst, 0).size(), 16u);
  EXPECT_NE(dir.Read("mbslave.txt").find("ComPortMBSlave2 Modbus RTU: "), std::string::npos);
  // The line's peer repeats it at will: written at most once a second, with the count of
  // the lines left out.
  auto lines = [&] {
    const std::string log = dir.Read("mbslave.txt");
    size_t n = 0;
    for (size_t at = log.find("Modbus RTU: "); at != std::string::npos; at = log.find("Modbus RTU: ", at + 1)) ++n;
    return n;
  };
  const size_t before = lines();
  for (int i = 0; i < 20; ++i) slave.OnBytes(burst, 0);
  EXPECT_EQ(lines(), before);
  clock.AdvanceMs(1000);
  slave.OnBytes(burst, 0);
  EXPECT_EQ(lines(), before + 1);
  EXPECT_NE(Cp1251ToUtf8(dir.Read("mbslave.txt")).find("(пропущено строк: 20)"), std::string::npos);
}

TEST(MbSerialSlave, FramingOnTheLine) {
  test::TempProgramDir dir;
  std::string out;
  bool ready = false;
  MbTagIndex idx;
  MbProcessEnv env{&idx, nullptr};
  MbRtuSerialSlave slave({1, 1}, env, [&] { return ready; });
  struct Line {
    MbRtuSerialSlave& s;
    std::string& out;
    void OnBytes(std::string_view b) {
      for (auto& r : s.OnBytes(b)) out += r;
    }
    const std::string& Buffer() const { return s.Buffer(); }
  } s{slave, out};
  std::string req = {1, 3, 0, 0, 0, 1};
  std::string crc = ModbusCRC16(req);
  req += crc;
  s.OnBytes(req);
  EXPECT_EQ(out, "") << "nothing before the service is ready";
  EXPECT_EQ(s.Buffer(), "") << "bytes before the start are dropped";
  ready = true;
  s.OnBytes(std::string("\x7F\x00\x13", 3) + req.substr(0, 3));
  EXPECT_EQ(out, "");
  s.OnBytes(req.substr(3));
  EXPECT_EQ(out.size(), 7u) << "noise before the address is skipped";
  out.clear();
  std::string bad = req;
  bad[6] ^= 0x55;
  s.OnBytes(bad);
  EXPECT_EQ(out, "") << "a bad CRC is not answered";
  s.OnBytes(req);
  EXPECT_EQ(out.size(), 7u) << "the line resynchronises after a bad CRC";
  EXPECT_EQ(s.Buffer(), "");
}

}  // namespace
}  // namespace tamrel
