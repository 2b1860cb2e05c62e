// The Modbus RTU serial slave against a libmodbus RTU master over a linked pty pair.
#include <errno.h>
#include <modbus.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "modbus/mb_rtu_slave.h"
#include "tests/modbus/mb_harness.h"
#include "tests/support/tempdir.h"

namespace tamrel {
namespace {

using test::MbSlaveHarness;
using Cmds = std::vector<std::pair<std::string, std::string>>;

// Two linked raw ptys made by socat; stopped by its pid.
class PtyPair {
 public:
  explicit PtyPair(const std::string& dir) : a_(dir + "/ttyA"), b_(dir + "/ttyB") {
    pid_ = fork();
    if (pid_ == 0) {
      const std::string pa = "pty,raw,echo=0,link=" + a_, pb = "pty,raw,echo=0,link=" + b_;
      execlp("socat", "socat", pa.c_str(), pb.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    struct stat st;
    for (int i = 0; i < 400; ++i) {
      if (stat(a_.c_str(), &st) == 0 && stat(b_.c_str(), &st) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "socat did not make the ptys";
  }
  ~PtyPair() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

 private:
  std::string a_, b_;
  pid_t pid_ = -1;
};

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

TEST(MbSerialSlave, RtuMasterOverPty) {
  test::TempProgramDir dir;
  PtyPair pty(dir.path());
  MbSlaveHarness::Options o;
  o.station = 5;
  o.tcp1 = false;
  o.com1 = pty.a();
  o.com1_baud = "19200";
  MbSlaveHarness h(o);
  const int reg = h.AddTag("r", 4, 10, 3);
  h.AddTag("c", 0, 2);
  h.Start();
  ASSERT_TRUE(h.SerialOpen(1));
  h.SetValue(reg, "-70000");

  modbus_t* ctx = modbus_new_rtu(pty.b().c_str(), 19200, 'N', 8, 1);
  ASSERT_NE(ctx, nullptr);
  modbus_set_slave(ctx, 5);
  modbus_set_response_timeout(ctx, 1, 0);
  ASSERT_EQ(modbus_connect(ctx), 0) << modbus_strerror(errno);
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
  modbus_close(ctx);
  modbus_free(ctx);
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
