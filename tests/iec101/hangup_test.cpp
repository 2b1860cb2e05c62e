// A line that hangs up under an IEC 101 channel: socat's pty pair behind a link name goes
// away, as a pulled USB adapter does. The channel's thread must not spin while the line is
// gone, the loss is logged once, and a new pty pair behind the same name is served again
// without a restart.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/codepage.h"
#include "core/config.h"
#include "iec101/iec101_slave.h"
#include "tests/iec101/iec101_rig.h"
#include "tests/support/child_process.h"
#include "tests/support/iec101_master.h"
#include "tests/support/tag_fixture.h"
#include "tests/support/thread_cpu.h"
#include "tests/support/wait.h"

namespace tamrel::iec101 {
namespace {

using namespace std::chrono_literals;
using tamrel::test::Iec101ChannelCfg;
using tamrel::test::Iec101Master;
using tamrel::test::WaitFor;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Iec101Hangup : public tamrel::test::TagTableTest {
 protected:
  Iec101Hangup() {
    SetClock(nullptr);
    const int n = AddTag("me");
    test::BindTag(Core().Tx_arr[n], 4, 16, 0, "12.5");
    Load();
  }
  ~Iec101Hangup() override {
    slave_.Stop_101_slave();
    MutableConfig() = TProjectConfig{};
  }
  std::string Log() { return Cp1251ToUtf8(dir_.Read("log_service.txt")); }

  Iec101Slave slave_;
};

TEST_F(Iec101Hangup, ALostLineDoesNotSpinAndIsServedAgainBehindItsName) {
  auto pty = std::make_unique<tamrel::test::SocatPtyPair>(dir_.path());
  ASSERT_TRUE(pty->ok());
  TProjectConfig& cfg = MutableConfig();
  cfg.Kol_iec101_slave = 1;
  cfg.iec101_slave_cfg = {TIEC101_slave_cfg{}, Iec101ChannelCfg(pty->a(), 1)};
  Core().Kol_iec101_slave = 1;
  slave_.Start_101_slave();
  ASSERT_TRUE(WaitFor([&] { return slave_.ChannelRunning(1); }));
  {
    Iec101Master master;
    ASSERT_TRUE(master.open(pty->b()));
    ASSERT_TRUE(master.link_start());
  }
  const pid_t tid = tamrel::test::ThreadNamed("iec101_1");
  ASSERT_GT(tid, 0);

  pty.reset();  // socat ends: the channel's pty hangs up
  const std::string lost = "линия потеряна";
  ASSERT_TRUE(WaitFor([&] { return Log().find(lost) != std::string::npos; }, 5s)) << Log();
  const double share = tamrel::test::ThreadCpuShare(tid, 2000);
  EXPECT_GE(share, 0);
  EXPECT_LT(share, 0.05) << "the channel's thread used " << share * 100 << "% of a core";
  EXPECT_EQ(Count(Log(), lost), 1u) << Log();

  // A new pair behind the same link name: the channel opens it again by name.
  pty = std::make_unique<tamrel::test::SocatPtyPair>(dir_.path());
  ASSERT_TRUE(pty->ok());
  Iec101Master master;
  ASSERT_TRUE(master.open(pty->b()));
  EXPECT_TRUE(WaitFor([&] { return master.link_start(1); }, 10s)) << Log();
  EXPECT_TRUE(master.interrogation());
  EXPECT_EQ(master.points[16].value, 12.5);
  EXPECT_TRUE(slave_.ChannelRunning(1));
  EXPECT_EQ(Count(Log(), lost), 1u) << Log();
}

}  // namespace
}  // namespace tamrel::iec101
