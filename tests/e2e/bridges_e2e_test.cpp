// The OPC UA and IEC 61850 servers through the real executable: a generated project with the
// OPC UA server, the IEC 61850 server and a Modbus TCP slave on; an independent node-opcua
// client browses, reads, subscribes and writes (a write the gateway refuses reads back as the
// tag's own value); libmodbus changes a value on the Modbus side; a line-protocol client reads
// the IEC 61850 model and sends a control. A stop with a plug-in that hangs in _WorkTimer and
// an IEC 61850 client that never reads ends in time, with the live values saved.
#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/codepage.h"
#include "core/datetime.h"
#include "core/tag.h"
#include "tests/support/gpr_builder.h"
#include "tests/support/line_client.h"
#include "tests/support/opcua_peer.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace tamrel {
namespace {

using namespace std::chrono_literals;
using test::OpcUaPeer;
using test::WaitFor;

const std::string kBinary = std::string(TAMREL_BINARY_DIR) + "/tamrel";

using test::LineClient;
int FreePort() { return test::FreePort(); }

class BridgesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::NodeOpcUaAvailable()) GTEST_SKIP() << "node-opcua is not installed (tools/install-deps.sh)";
    ua_port_ = FreePort();
    mb_port_ = FreePort();
    iec_port_ = FreePort();
    test::GprBuilder b;
    TProjectConfig& c = b.cfg;
    c.StationAddress = 1;
    c.MB_slave_tcp1_on = true;
    c.MB_slave_tcp1_port = mb_port_;
    c.OPC_UA_srv_enabled = true;
    c.OPC_UA_srv_port = ua_port_;
    c.OPC_UA_srv_folder = "vexmora";
    c.Iec61850_enabled = true;
    c.Iec61850_port = iec_port_;
    c.Iec61850_param3 = 1;
    c.Iec61850_ied_name = "GW";
    auto tag = [&](const char* name, bool discrete, int type_reg, int addr) -> test::GprTag& {
      test::GprTag t;
      t.perem = name;
      t.Rus_name = name;
      t.slot = kSlotInternal;
      t.diskr_perem = discrete;
      t.analog_perem = !discrete;
      t.MB_TypeReg = type_reg;
      t.MB_NomerReg = addr;
      b.tags.push_back(t);
      return b.tags.back();
    };
    test::GprTag& breaker = tag("Breaker", true, 0, 10);  // coil 10
    breaker.iec61850_logic_dev = "CTRL";
    breaker.iec61850_logic_node = "XCBR1";
    breaker.iec61850_data = "Pos";
    breaker.iec61850_logic_node_w = "CSWI1";
    breaker.iec61850_data_w = "Pos";
    test::GprTag& pressure = tag("Pressure", false, 4, 100);  // holding register 100
    pressure.iec61850_logic_dev = "MEAS";
    pressure.iec61850_logic_node = "MMXU1";
    pressure.iec61850_data = "Press";
    tag("Setpoint", false, 4, 101);
    // An OPC UA client tag of no connection: a command to it goes nowhere.
    test::GprTag& remote = tag("Remote", false, 4, 102);
    remote.slot = kSlotOpcUaClient;
    remote.AppName = "nowhere";
    remote.TopicName = "n=1";
    b.WriteTo(dir_.file("main.gpr"));
    // Its value, from the saved state of the last run.
    dir_.Write("tmp.val2", "Breaker=???;time=0\r\nPressure=???;time=0\r\nSetpoint=???;time=0\r\n"
                           "Remote=7.5;time=45000.5\r\n");
    builder_ = b;
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool Start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("TAMREL_TEST_BIND_ADDRESS", "127.0.0.1", 1);
      ::execl(kBinary.c_str(), kBinary.c_str(), "--dir", dir_.path().c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return WaitFor([&] { return Log().find(" Полный запуск \r\n") != std::string::npos; }, 30s);
  }
  int Stop() {
    ::kill(pid_, SIGTERM);
    int st = 0;
    const bool ended = WaitFor([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, 10s);
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  std::string Log() const { return Cp1251ToUtf8(dir_.Read("log_service.txt")); }

  test::TempProgramDir dir_;
  test::GprBuilder builder_;
  int ua_port_ = 0, mb_port_ = 0, iec_port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(BridgesE2E, OpcUaClientsAndIec61850ControlsMeetTheTags) {
  ASSERT_TRUE(Start()) << Log();
  OpcUaPeer peer(ua_port_);
  ASSERT_TRUE(peer.Connected());

  // Browse: folder 80000 with every tag.
  nlohmann::json objects = peer.Browse("ns=0;i=85");
  const auto& refs = objects["refs"];
  EXPECT_TRUE(std::any_of(refs.begin(), refs.end(), [](const nlohmann::json& r) {
    return r["id"] == "ns=1;i=80000" && r["name"] == "vexmora";
  })) << objects.dump();
  std::vector<std::string> names;
  nlohmann::json folder;
  WaitFor([&] {
    names.clear();
    folder = peer.Browse("ns=1;i=80000");
    for (const auto& r : folder["refs"])
      names.push_back(r["id"].get<std::string>() + " " + r["name"].get<std::string>());
    std::sort(names.begin(), names.end());
    return names.size() == 4;
  }, 10s);
  EXPECT_EQ(names, (std::vector<std::string>{"ns=1;i=1 Breaker", "ns=1;i=2 Pressure", "ns=1;i=3 Setpoint",
                                             "ns=1;i=4 Remote"}))
      << folder.dump();

  // A change on the Modbus side reaches a subscription, with status and source time.
  ASSERT_TRUE(peer.Request({{"op", "subscribe"}, {"nodes", {"ns=1;i=2"}}})["ok"].get<bool>());
  peer.NextEvent(3s);  // the initial notification (no value yet)
  modbus_t* mb = modbus_new_tcp("127.0.0.1", mb_port_);
  ASSERT_NE(mb, nullptr);
  modbus_set_slave(mb, 1);
  ASSERT_TRUE(WaitFor([&] { return modbus_connect(mb) == 0; }, 10s));
  const long long before = static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::system_clock::now().time_since_epoch())
                                                      .count());
  ASSERT_EQ(modbus_write_register(mb, 100, 321), 1);
  nlohmann::json ev;
  ASSERT_TRUE(WaitFor([&] {
    ev = peer.NextEvent(500ms);
    return !ev.is_null() && ev["value"] == 321;
  }, 10s)) << ev.dump();
  EXPECT_EQ(ev["status"], 0);
  EXPECT_GE(ev["src"].get<long long>(), before - 1000);
  nlohmann::json r = peer.Read("ns=1;i=2");
  EXPECT_EQ(r["value"], 321);
  EXPECT_EQ(r["status"], 0);
  EXPECT_EQ(r["src"], ev["src"]);

  // A set-point written over OPC UA reaches the tag through the command entry and comes back.
  EXPECT_EQ(peer.Write("ns=1;i=3", "Double", 55)["status"], 0);
  EXPECT_TRUE(WaitFor([&] { return peer.Read("ns=1;i=3")["value"] == 55; }, 10s));
  uint16_t reg = 0;
  EXPECT_TRUE(WaitFor([&] { return modbus_read_registers(mb, 101, 1, &reg) == 1 && reg == 55; }, 10s)) << reg;
  EXPECT_EQ(peer.Write("ns=1;i=1", "Boolean", true)["status"], 0);
  EXPECT_TRUE(WaitFor([&] { return peer.Read("ns=1;i=1")["value"] == true; }, 10s));
  // A write the gateway refuses leaves the tag's own value, which the variable shows.
  EXPECT_EQ(peer.Read("ns=1;i=4")["value"], 7.5);
  EXPECT_EQ(peer.Write("ns=1;i=4", "Double", 99)["status"], 0);
  std::this_thread::sleep_for(1s);
  r = peer.Read("ns=1;i=4");
  EXPECT_EQ(r["value"], 7.5) << r.dump();
  EXPECT_EQ(r["status"], 0);
  // NaN is refused outright, and logged.
  EXPECT_EQ(peer.Write("ns=1;i=3", "Double", "NaN")["status"], 0x803C0000u);
  EXPECT_EQ(peer.Read("ns=1;i=3")["value"], 55);
  EXPECT_TRUE(WaitFor([&] { return Log().find("refused: not a finite number") != std::string::npos; }, 5s)) << Log();

  // IEC 61850: the model as built; a control reaches the tag, the value comes back.
  LineClient iec(iec_port_);
  ASSERT_TRUE(iec.ok());
  EXPECT_EQ(iec.Ask("model", "END"), (std::vector<std::string>{
                                         "IED GW",
                                         "DO CTRL/XCBR1.Pos 0 1 0 0 0",
                                         "DO CTRL/CSWI1.Pos 2 1 0 1 0",
                                         "DO MEAS/MMXU1.Press 1 2 1 0 0",
                                         "END",
                                     }));
  EXPECT_EQ(iec.Ask("operate CTRL/CSWI1.Pos 0"), (std::vector<std::string>{"OK"}));
  EXPECT_TRUE(WaitFor([&] { return peer.Read("ns=1;i=1")["value"] == false; }, 10s));
  const std::vector<std::string> got = iec.Ask("get CTRL/XCBR1.Pos");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("VAL CTRL/XCBR1.Pos 0 0 0 ", 0), 0u) << got[0];
  EXPECT_EQ(iec.Ask("get MEAS/MMXU1.Press")[0].rfind("VAL MEAS/MMXU1.Press 321 0 0 ", 0), 0u);
  uint8_t coil = 1;
  EXPECT_TRUE(WaitFor([&] { return modbus_read_bits(mb, 10, 1, &coil) == 1 && coil == 0; }, 5s));
  modbus_close(mb);
  modbus_free(mb);

  EXPECT_EQ(Stop(), 0);
  const std::string log = Log();
  EXPECT_NE(log.find(" Сервис остановлен\r\n"), std::string::npos) << log;
  EXPECT_FALSE(dir_.Exists("error_s.log")) << dir_.Read("error_s.log");
  EXPECT_FALSE(LineClient(iec_port_).ok());
}

TEST_F(BridgesE2E, AStopWithAHungPluginAndAnIec61850ClientThatNeverReadsEndsInTime) {
  // The scripted plug-in beside the executable; its third _WorkTimer never returns.
  builder_.cfg.OPC_UA_srv_enabled = false;
  builder_.cfg.Plugins_conf_str[4] = "worktimer_hang 3; tag dev Level 10 4.5";
  builder_.tags.push_back(test::PluginTag("Level", 4, "dev", "Level"));
  builder_.WriteTo(dir_.file("main.gpr"));
  std::filesystem::remove(dir_.file("tmp.val2"));
  ::setenv("TAMREL_STANDIN_JOURNAL", dir_.file("journal.txt").c_str(), 1);
  const bool started = Start();
  ::unsetenv("TAMREL_STANDIN_JOURNAL");
  ASSERT_TRUE(started) << Log();
  ASSERT_TRUE(WaitFor([&] { return dir_.Read("journal.txt").find("_WorkTimer hangs") != std::string::npos; }, 10s));
  test::NonReadingClient silent(iec_port_);
  ASSERT_TRUE(silent.ok());
  silent.Flood("model", 2000);
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  const std::string log = Log();
  EXPECT_NE(log.find("Плагин 4 (universal) не вернулся из вызова за 3 с"), std::string::npos) << log;
  EXPECT_NE(log.find(" Сервис остановлен\r\n"), std::string::npos) << log;
  EXPECT_FALSE(dir_.Exists("error_s.log")) << dir_.Read("error_s.log");
  // The live values were saved before the plug-ins were stopped.
  const std::string saved = dir_.Read("tmp.val2");
  EXPECT_NE(saved.find("Level=4.5;time="), std::string::npos) << saved;
  EXPECT_NE(saved.find("Remote="), std::string::npos) << saved;
}

TEST_F(BridgesE2E, MissingLibrariesAreOneLineEachAndTheServiceRunsOn) {
  // A program folder and an executable folder without the libraries: a copy of the binary.
  const std::string exe = dir_.file("tamrel");
  ASSERT_EQ(std::system(("cp " + kBinary + " " + exe).c_str()), 0);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execl(exe.c_str(), exe.c_str(), "--dir", dir_.path().c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(WaitFor([&] { return Log().find(" Полный запуск \r\n") != std::string::npos; }, 30s)) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("Не загружена библиотека opc_ua4.dll: "), std::string::npos) << log;
  EXPECT_NE(log.find("Не загружена библиотека digsubst133.dll: "), std::string::npos) << log;
  modbus_t* mb = modbus_new_tcp("127.0.0.1", mb_port_);
  ASSERT_TRUE(WaitFor([&] { return modbus_connect(mb) == 0; }, 10s));
  modbus_set_slave(mb, 1);
  EXPECT_EQ(modbus_write_register(mb, 100, 7), 1);
  modbus_close(mb);
  modbus_free(mb);
  EXPECT_EQ(Stop(), 0);
  EXPECT_NE(Log().find(" Сервис остановлен\r\n"), std::string::npos);
}

}  // namespace
}  // namespace tamrel
