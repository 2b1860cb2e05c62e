// The OPC UA client bridge and the plug-in host through the real executable: a generated
// project with an OPC UA client connection to an independent node-opcua server
// (tests/support/opcua_server_fixture.js), a tag of the scripted plug-in (plg_universal.so
// beside the executable) and both on the IEC 104 server; an independent IEC 104 master sees
// their values, sends set-points to both and sees the new values come back. A set-point given
// while the OPC UA server is away never reaches it when it is back; of those given while it
// stalls, only the one already on its way can. Nodes that a restarted server no longer has
// turn their tags invalid.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/codepage.h"
#include "core/datetime.h"
#include "core/tag.h"
#include "tests/support/gateway_process.h"
#include "tests/support/gpr_builder.h"
#include "tests/support/iec104_master.h"
#include "tests/support/line_client.h"
#include "tests/support/freeze.h"
#include "tests/support/opcua_server_fixture.h"
#include "tests/support/tcp_relay.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace tamrel {
namespace {

using namespace std::chrono_literals;
namespace m = test::m104;
using test::Iec104Master;
using test::WaitFor;

const std::string kBinary = std::string(TAMREL_BINARY_DIR) + "/tamrel";
constexpr int kCa = 5;
// Point and set-point addresses of the two tags.
constexpr uint32_t kUaIoa = 401, kUaTu = 6401, kPlgIoa = 402, kPlgTu = 6402, kInternalIoa = 403, kInternalTu = 6403;

class ClientsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::NodeOpcUaAvailable()) GTEST_SKIP() << "node-opcua is not installed (tools/install-deps.sh)";
    ua_port_ = test::FreePort();
    iec_port_ = test::FreePort();
    while (iec_port_ == ua_port_) iec_port_ = test::FreePort();
    server_ = std::make_unique<test::OpcUaServerFixture>(ua_port_, "op", "s3cret");
    ASSERT_TRUE(server_->Ready(30s));
    // The network path to the server, which a test may stall.
    relay_ = std::make_unique<test::TcpRelay>(static_cast<uint16_t>(ua_port_));
    ASSERT_TRUE(relay_->ok());

    test::GprBuilder& b = project_;
    TProjectConfig& c = b.cfg;
    c.StationAddress = kCa;
    c.IEC104_slave_enabled = true;
    c.IEC104_port = iec_port_;
    TOPCUA_clienst_drivers ua;
    ua.Name = "plant";
    ua.ConnectionString1 = "opc.tcp://127.0.0.1:" + std::to_string(relay_->port());
    ua.user1 = "op";
    ua.pwd1 = "s3cret";
    ua.IS_PWD = true;
    ua.Timeout_nedostovern = 10;
    c.OPCUA_clienst_drivers.push_back(ua);
    c.Kol_opc_ua_clients = 1;
    c.Plugins_conf_str[4] = "period 20; tag dev1 Уставка 10 1.5";
    AddTag("ua_level", kSlotOpcUaClient, "plant", "n=1003", kUaIoa, kUaTu);
    AddTag("plg_setpoint", 204, "dev1", "Уставка", kPlgIoa, kPlgTu);
    AddTag("internal_sp", kSlotInternal, "", "", kInternalIoa, kInternalTu);
    b.WriteTo(dir_.file("main.gpr"));
  }
  // A tag of the project with its IEC 104 point and set-point address (0: none); the project
  // is written again by the caller.
  void AddTag(const char* name, int slot, const char* app, const char* topic, uint32_t ioa, uint32_t tu) {
    TProjectConfig& c = project_.cfg;
    test::GprTag t;
    t.perem = name;
    t.Rus_name = name;
    t.slot = slot;
    t.AppName = app;
    t.TopicName = topic;
    t.Path = "1";
    t.analog_perem = true;
    t.MB_TypeReg = 4;
    t.MB_NomerReg = static_cast<int32_t>(ioa);
    project_.tags.push_back(t);
    TMBConnections e;
    e.Name_Perem = name;
    e.Nomer_Reg = static_cast<int32_t>(ioa);
    e.ADDR_TU_IEC104 = static_cast<int32_t>(tu);
    c.MB_connections_TIT.push_back(e);
    c.Kol_MB_connections_TIT = static_cast<int32_t>(c.MB_connections_TIT.size()) - 1;
  }
  // The project again, with another configuration of the plug-in.
  void WithPlugin(const std::string& conf) {
    project_.cfg.Plugins_conf_str[4] = conf;
    project_.WriteTo(dir_.file("main.gpr"));
  }
  // A set-point and its confirmation: true when positive.
  bool SetPoint(Iec104Master& mst, uint32_t tu, float value) {
    if (!mst.setpoint_float(kCa, tu, value, false)) return false;
    const auto con = mst.wait_for(
        [&](const m::Apdu& a) {
          return a.asdu && a.asdu->type == m::C_SE_NC_1 && a.asdu->cause == m::COT_ACTCON &&
                 !a.asdu->objects.empty() && a.asdu->objects[0].ioa == tu;
        },
        3000);
    return con.has_value() && !con->asdu->negative;
  }
  // Service log lines that hold `part`.
  std::vector<std::string> LogLines(const std::string& part) const {
    std::vector<std::string> out;
    const std::string log = Log();
    size_t at = 0;
    while (at < log.size()) {
      size_t end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(at, end - at);
      if (line.find(part) != std::string::npos) out.push_back(line);
      at = end + 1;
    }
    return out;
  }
  std::string Log() const { return gw_ ? gw_->Log() : std::string(); }
  // The service log and the OPC UA client's own, for a failure's message.
  std::string Diag() const { return Log() + Cp1251ToUtf8(dir_.Read("ua_cli1.txt")); }
  // Starts the gateway binary on the test's program folder.
  bool StartGateway(const std::string& binary) {
    gw_ = std::make_unique<test::GatewayProcess>(binary, dir_.path());
    return gw_->Start(std::chrono::seconds(30));
  }

  // Connects the master and starts the data transfer.
  bool StartDataTransfer(Iec104Master& mst) {
    return mst.connect(static_cast<uint16_t>(iec_port_)) && mst.startdt() &&
           mst.wait_for([](const m::Apdu& a) { return a.kind == m::FrameKind::U && a.ucode == m::STARTDT_CON; },
                        3000);
  }

  // Waits until the master's image holds that good value at ioa, from a spontaneous object.
  const Iec104Master::Point* Value(Iec104Master& mst, uint32_t ioa, double value, int timeout_ms = 30000) {
    const Iec104Master::Point* p = nullptr;
    WaitFor([&] {
      mst.pump(20);
      p = mst.point(ioa);
      return p && p->value == value && p->quality == 0 && p->cause == m::COT_SPONT;
    }, std::chrono::milliseconds(timeout_ms));
    return p && p->value == value && p->quality == 0 ? p : nullptr;
  }

  test::TempProgramDir dir_;
  test::GprBuilder project_;
  std::unique_ptr<test::GatewayProcess> gw_;
  std::unique_ptr<test::OpcUaServerFixture> server_;
  std::unique_ptr<test::TcpRelay> relay_;
  int ua_port_ = 0, iec_port_ = 0;
};

TEST_F(ClientsE2E, AnIec104MasterCommandsAPluginTagAndAnOpcUaClientTagAndSeesTheValuesComeBack) {
  ASSERT_TRUE(StartGateway(kBinary)) << Log();
  Iec104Master mst;
  ASSERT_TRUE(StartDataTransfer(mst));
  // The first values of both sources.
  EXPECT_TRUE(Value(mst, kUaIoa, 2.5)) << Diag();
  EXPECT_TRUE(Value(mst, kPlgIoa, 1.5)) << Log();

  // A new value on the server, with its source time, reaches the master.
  const long long src = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count() - 60000;
  ASSERT_TRUE(server_->Set("ns=1;i=1003", 3.25, 0, src));
  const Iec104Master::Point* changed = Value(mst, kUaIoa, 3.25);
  ASSERT_TRUE(changed);
  ASSERT_TRUE(changed->time.has_value());
  EXPECT_EQ(*changed->time, m::DateTimeToCp56Fields(UnixMsToLocalDateTime(src)));

  // Set-points to both tags: written to the node and to the plug-in, back as their values.
  for (const auto& [tu, value] : {std::pair<uint32_t, float>{kUaTu, 12.5f}, {kPlgTu, 7.25f}}) {
    SCOPED_TRACE(tu);
    ASSERT_TRUE(mst.setpoint_float(kCa, tu, value, false));
    auto con = mst.wait_for(
        [](const m::Apdu& a) { return a.asdu && a.asdu->type == m::C_SE_NC_1 && a.asdu->cause == m::COT_ACTCON; },
        3000);
    ASSERT_TRUE(con.has_value());
    EXPECT_FALSE(con->asdu->negative);
  }
  EXPECT_TRUE(Value(mst, kUaIoa, 12.5));
  EXPECT_TRUE(Value(mst, kPlgIoa, 7.25));
  const nlohmann::json writes = server_->Writes();
  EXPECT_NE(std::find(writes.begin(), writes.end(),
                      nlohmann::json{{"node", "ns=1;i=1003"}, {"type", "Double"}, {"value", 12.5}}),
            writes.end())
      << writes.dump();
  EXPECT_TRUE(mst.errors().empty()) << mst.errors().front();

  EXPECT_EQ(gw_->Stop(std::chrono::seconds(15)), 0);
  const std::string log = Log();
  EXPECT_NE(log.find("Cозданы OPC_UA тэги "), std::string::npos) << log;
  EXPECT_NE(log.find(" Сервис остановлен\r\n"), std::string::npos) << log;
  EXPECT_FALSE(dir_.Exists("error_s.log")) << dir_.Read("error_s.log");
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

TEST_F(ClientsE2E, ASetPointGivenWhileTheOpcUaServerIsAwayNeverReachesItWhenItIsBack) {
  ASSERT_TRUE(StartGateway(kBinary)) << Log();
  Iec104Master mst;
  ASSERT_TRUE(StartDataTransfer(mst));
  ASSERT_TRUE(Value(mst, kUaIoa, 2.5)) << Diag();

  // The server goes away; the set-point is confirmed by the gateway and queued for it. The
  // master keeps reading and acknowledging while the test waits, as a master on a site does:
  // a loaded machine can take longer than the station's t1 to bring the server back.
  server_->Kill();
  ASSERT_TRUE(mst.pump(2000));
  ASSERT_TRUE(mst.setpoint_float(kCa, kUaTu, 33.5f, false));
  const auto con = mst.wait_for(
      [](const m::Apdu& a) { return a.asdu && a.asdu->type == m::C_SE_NC_1 && a.asdu->cause == m::COT_ACTCON; }, 10000);
  ASSERT_TRUE(con.has_value()) << "connection " << (mst.connected() ? "open" : "closed") << "\n" << Diag();
  ASSERT_TRUE(mst.pump(2000));

  // Back on the same port (within the 10 s the values stay good): the link comes back, new
  // values flow, and the set-point is not written.
  server_ = std::make_unique<test::OpcUaServerFixture>(ua_port_, "op", "s3cret");
  ASSERT_TRUE(WaitFor([&] { return mst.pump(20) && server_->Ready(20ms); }, 60s));
  ASSERT_TRUE(WaitFor([&] { return mst.pump(20) && server_->Sessions()["count"] == 1; }, 30s))
      << server_->Sessions().dump();
  ASSERT_TRUE(server_->Set("ns=1;i=1003", 4.25));
  EXPECT_TRUE(Value(mst, kUaIoa, 4.25)) << "connection " << (mst.connected() ? "open" : "closed") << "\n" << Diag();
  ASSERT_TRUE(mst.pump(2000));
  EXPECT_TRUE(server_->Writes().empty()) << server_->Writes().dump();
  EXPECT_NE(Cp1251ToUtf8(dir_.Read("ua_cli1.txt")).find("Сброшено команд без связи с сервером: 1"), std::string::npos)
      << dir_.Read("ua_cli1.txt");
  EXPECT_EQ(gw_->Stop(std::chrono::seconds(15)), 0);
}

TEST_F(ClientsE2E, NodesARestartedServerNoLongerHasTurnTheirTagsInvalidWithALineEachAndGoodWhenBack) {
  AddTag("ua_tank", kSlotOpcUaClient, "plant", "Tank", 404, 0);
  AddTag("ua_pump", kSlotOpcUaClient, "plant", "Pump", 405, 0);
  AddTag("ua_counter", kSlotOpcUaClient, "plant", "Counter", 406, 0);
  project_.WriteTo(dir_.file("main.gpr"));
  ASSERT_TRUE(StartGateway(kBinary)) << Log();
  Iec104Master mst;
  ASSERT_TRUE(StartDataTransfer(mst));
  ASSERT_TRUE(Value(mst, kUaIoa, 2.5)) << Diag();
  ASSERT_TRUE(Value(mst, 404, 10.25)) << Diag();
  ASSERT_TRUE(Value(mst, 405, 0)) << Diag();
  ASSERT_TRUE(Value(mst, 406, 100)) << Diag();
  // The server comes back with another address space: two of the nodes are gone.
  const auto restart = [&](const test::UaFixtureOptions& o) {
    server_.reset();
    server_ = std::make_unique<test::OpcUaServerFixture>(ua_port_, o);
    return WaitFor([&] { return mst.pump(20) && server_->Ready(20ms); }, 60s);
  };
  test::UaFixtureOptions changed{"op", "s3cret"};
  changed.without = {"ns=1;s=Tank", "ns=1;s=Pump"};
  ASSERT_TRUE(restart(changed));
  const auto invalid = [&](uint32_t ioa) {
    const Iec104Master::Point* p = mst.point(ioa);
    return p && (p->quality & 0x80) != 0;
  };
  const auto good = [&](uint32_t ioa, double value) {
    const Iec104Master::Point* p = mst.point(ioa);
    return p && p->quality == 0 && p->value == value;
  };
  // Within Timeout_nedostovern (10 s) and 5 s more the two are invalid, the others good.
  EXPECT_TRUE(WaitFor([&] {
    mst.pump(20);
    return invalid(404) && invalid(405) && good(kUaIoa, 2.5) && good(406, 100);
  }, 15s)) << Diag();
  EXPECT_EQ(LogLines("(ns=1;s=Tank): BadNodeIdUnknown").size(), 1u) << Log();
  EXPECT_EQ(LogLines("(ns=1;s=Pump): BadNodeIdUnknown").size(), 1u) << Log();
  EXPECT_EQ(LogLines("BadNodeIdUnknown").size(), 2u) << Log();
  // The nodes back: good again.
  ASSERT_TRUE(restart(test::UaFixtureOptions{"op", "s3cret"}));
  EXPECT_TRUE(WaitFor([&] {
    mst.pump(20);
    return good(404, 10.25) && good(405, 0) && good(kUaIoa, 2.5) && good(406, 100);
  }, 30s)) << Diag();
  EXPECT_EQ(LogLines("BadNodeIdUnknown").size(), 2u) << Log();
  EXPECT_EQ(gw_->Stop(std::chrono::seconds(15)), 0);
}

// The stall of the OPC UA server: its path holds what it was sent and loses it when the client
// resets, or its host is frozen and hands the server what it had taken when it runs again.
class ClientsE2EStall : public ClientsE2E, public ::testing::WithParamInterface<test::TcpRelay::Fault> {};

TEST_P(ClientsE2EStall, OfTheSetPointsGivenDuringAStallAtMostTheFirstIsWrittenLaterAndEachIsLogged) {
  const bool frozen_host = GetParam() == test::TcpRelay::Fault::kFrozenHost;
  ASSERT_TRUE(StartGateway(kBinary)) << Log();
  Iec104Master mst;
  ASSERT_TRUE(StartDataTransfer(mst));
  ASSERT_TRUE(Value(mst, kUaIoa, 2.5)) << Diag();
  {
    // The server hangs and the path to it holds all traffic for 25 s; set-points at +0.5 s
    // and +3 s. The master keeps reading and acknowledging meanwhile.
    test::Frozen frozen(server_->pid());
    relay_->Hold(GetParam());
    ASSERT_TRUE(mst.pump(500));
    ASSERT_TRUE(SetPoint(mst, kUaTu, 41.5f));
    ASSERT_TRUE(mst.pump(2500));
    ASSERT_TRUE(SetPoint(mst, kUaTu, 42.5f));
    ASSERT_TRUE(mst.pump(22000));
    relay_->Release();
  }
  // Once the traffic flows, the link comes back with good values; a set-point given now is
  // written once.
  ASSERT_TRUE(WaitFor([&] { return mst.pump(20) && server_->Sessions()["count"] >= 1; }, 30s))
      << server_->Sessions().dump();
  ASSERT_TRUE(WaitFor([&] {
    mst.pump(20);
    const Iec104Master::Point* p = mst.point(kUaIoa);
    return p && p->quality == 0;
  }, 30s)) << Diag();
  ASSERT_TRUE(mst.pump(1000));
  // Only the write already on its way can land late, and only where the host had taken it:
  // the second waited for the first's answer and went with the reset.
  const nlohmann::json first = {{"node", "ns=1;i=1003"}, {"type", "Double"}, {"value", 41.5}};
  nlohmann::json late = server_->Writes();
  if (frozen_host) {
    EXPECT_LE(late.size(), 1u) << late.dump();
    if (!late.empty()) {
      EXPECT_EQ(late[0], first) << late.dump();
    }
  } else {
    EXPECT_TRUE(late.empty()) << late.dump();
  }
  ASSERT_TRUE(SetPoint(mst, kUaTu, 43.5f));
  EXPECT_TRUE(Value(mst, kUaIoa, 43.5)) << Diag();
  ASSERT_TRUE(mst.pump(1000));
  late.push_back({{"node", "ns=1;i=1003"}, {"type", "Double"}, {"value", 43.5}});
  EXPECT_EQ(server_->Writes(), late) << server_->Writes().dump();
  EXPECT_EQ(LogLines("not confirmed").size(), 1u) << Log();
  EXPECT_EQ(LogLines("connection 1: 1 waiting write(s) dropped with the reset, not written").size(), 1u) << Log();
  EXPECT_EQ(gw_->Stop(std::chrono::seconds(15)), 0);
}

INSTANTIATE_TEST_SUITE_P(Fault, ClientsE2EStall,
                         ::testing::Values(test::TcpRelay::Fault::kStalledPath, test::TcpRelay::Fault::kFrozenHost),
                         [](const ::testing::TestParamInfo<test::TcpRelay::Fault>& info) {
                           return info.param == test::TcpRelay::Fault::kFrozenHost ? "FrozenHost" : "StalledPath";
                         });

TEST_F(ClientsE2E, APluginWriteThatHangsLeavesIec104AliveAndTheStopEndsTheService) {
  const std::string release = dir_.file("release");
  WithPlugin("period 20; write_hang 1 " + release + "; tag dev1 Уставка 10 1.5");
  ASSERT_TRUE(StartGateway(kBinary)) << Log();
  {
    Iec104Master mst;
    ASSERT_TRUE(StartDataTransfer(mst));
    ASSERT_TRUE(Value(mst, kPlgIoa, 1.5)) << Log();
    ASSERT_TRUE(SetPoint(mst, kPlgTu, 7.25f));
    ASSERT_TRUE(mst.pump(500));
  }
  // A new master is served at once, and an internal tag takes its set-point.
  Iec104Master next;
  ASSERT_TRUE(next.connect(static_cast<uint16_t>(iec_port_)));
  ASSERT_TRUE(next.startdt());
  EXPECT_TRUE(next.wait_for([](const m::Apdu& a) { return a.kind == m::FrameKind::U && a.ucode == m::STARTDT_CON; },
                            1000));
  EXPECT_TRUE(SetPoint(next, kInternalTu, 3.5f));
  EXPECT_TRUE(Value(next, kInternalIoa, 3.5, 5000));
  // The stop does not wait for the plug-in for good, and says so.
  const auto begun = std::chrono::steady_clock::now();
  const int rc = gw_->Stop(std::chrono::seconds(10));
  dir_.Write("release", "");
  EXPECT_EQ(rc, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  EXPECT_EQ(LogLines("не вернулся из вызова").size(), 1u) << Log();
}

TEST_F(ClientsE2E, MissingClientAndPluginLibrariesAreOneLineEachAndTheServiceRuns) {
  // A copy of the binary: neither its folder nor the program folder holds the libraries.
  const std::string exe = dir_.file("tamrel");
  ASSERT_EQ(std::system(("cp " + kBinary + " " + exe).c_str()), 0);
  ASSERT_TRUE(StartGateway(exe)) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("Не загружена библиотека opc_ua_cli4.dll: "), std::string::npos) << log;
  EXPECT_NE(log.find("Не загружена библиотека plg\\plg_universal.dll: "), std::string::npos) << log;
  Iec104Master mst;
  EXPECT_TRUE(mst.connect(static_cast<uint16_t>(iec_port_)));
  EXPECT_EQ(gw_->Stop(std::chrono::seconds(15)), 0);
  EXPECT_NE(Log().find(" Сервис остановлен\r\n"), std::string::npos);
}

}  // namespace
}  // namespace tamrel
