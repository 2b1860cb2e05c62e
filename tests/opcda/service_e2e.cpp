// The OPC DA client end to end inside the service host: the service module with the project
// file, its service loop and main loop, the IEC 104 server and the OPC DA facade, whose COM
// runtime is the simulated one (the test hook of the runtime; production finds no server).
// Values stream in by callback and reach an independent IEC 104 master; the server is killed
// and revived; a command from the master reaches the server as a write.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/codepage.h"
#include "core/config.h"
#include "core/consumers.h"
#include "core/tag.h"
#include "host/registry.h"
#include "host/service_module.h"
#include "iec104/iec104_slave.h"
#include "opcda/com/runtime.h"
#include "opcda/opcda_facade.h"
#include "platform/loop.h"
#include "tests/support/gpr_builder.h"
#include "tests/support/iec104_master.h"
#include "tests/support/opcda_sim/sim_server.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace tamrel {
namespace {

namespace m = test::m104;
namespace opcsim = test::opcsim;
using com::Variant;
using namespace std::chrono_literals;

constexpr int kCa = 5;
constexpr uint32_t kIoaP = 301, kIoaQ = 101;        // monitored
constexpr uint32_t kTuP = 5301, kTuQ = 5101;        // set-point and single command
constexpr uint8_t kInvalid = 0x80;                  // IV of the quality descriptor

class OpcDaEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TAMREL_TEST_BIND_ADDRESS", "127.0.0.1", 1);
    ResetProcessState();
    WriteProject();
    server_ = &rt_.AddServer("", "Sim.Plant.1");
    server_->SetItem("Plant.P", Variant::R8(12.5));
    server_->SetItem("Plant.Q", Variant::Bool(false));

    PlugIec104Facade(facades_);
    OpcDaClientEnv env;  // the process's runtime: the simulated one through the hook
    env.probe_every_ms = 300;
    env.restart_every_ms = 200;
    client_ = PlugOpcDaFacade(facades_, env);
    main_thread_ = std::thread([this] { main_loop_.run(); });
    module_ = std::make_unique<host::TTamrel_convertor>(facades_, main_loop_);
    service_thread_ = std::thread([this] { module_->RunServiceThread(); });
    ASSERT_TRUE(test::WaitFor([&] { return Log().find(" Полный запуск \r\n") != std::string::npos; }, 10s)) << Log();
  }

  void TearDown() override {
    if (module_) {
      module_->RequestStop();
      service_thread_.join();
    }
    main_loop_.shutdown();
    if (main_thread_.joinable()) main_thread_.join();
    module_.reset();
    facades_ = host::Facades();
    client_.reset();
    ResetProcessState();
  }

  static void ResetProcessState() {
    Core().Reset();
    Consumers().ResetAll();
    MutableConfig() = TProjectConfig{};
    Core().Service_started = false;
    Core().Service_stopping = false;
    Core().Service_ready = false;
    Core().Full_start_done = false;
    Core().SaveLogFlag = false;
  }

  void WriteProject() {
    test::GprBuilder b;
    TProjectConfig& c = b.cfg;
    c.StationAddress = kCa;
    c.IEC104_slave_enabled = true;
    c.IEC104_port = 0;  // any free port; read back from the socket (link parameters: the defaults)
    auto tag = [&](const char* name, const char* item, uint32_t ioa, uint32_t tu, bool discrete) {
      test::GprTag t;
      t.perem = name;
      t.Rus_name = name;
      t.slot = kSlotOpcDa;
      t.AppName = "Sim.Plant.1";
      t.TopicName = item;
      t.Napravl_retrans_IEC_or_ModBus = 1;
      t.MB_NomerReg = static_cast<int32_t>(ioa);
      t.diskr_perem = discrete;
      t.analog_perem = !discrete;
      t.MB_TypeReg = discrete ? 1 : 4;
      t.IEC_Type_TS = discrete ? 1 : 0;
      b.tags.push_back(t);
      TMBConnections e;
      e.Name_Perem = name;
      e.Nomer_Reg = static_cast<int32_t>(ioa);
      e.ADDR_TU_IEC104 = static_cast<int32_t>(tu);
      if (discrete) {
        e.Type_Inf_TS = 1;
        c.MB_connections_TS.push_back(e);
      } else {
        c.MB_connections_TIT.push_back(e);
      }
    };
    tag("P", "Plant.P", kIoaP, kTuP, false);
    tag("Q", "Plant.Q", kIoaQ, kTuQ, true);
    c.Kol_MB_connections_TS = static_cast<int32_t>(c.MB_connections_TS.size()) - 1;
    c.Kol_MB_connections_TIT = static_cast<int32_t>(c.MB_connections_TIT.size()) - 1;
    b.WriteTo(dir_.file("main.gpr"));
    dir_.Write("load.ini",
               "[savelog]\r\nsavelog=1\r\n[OPC]\r\nDataCallback=1\r\nReadSynchronously=1\r\nOPCUpdateRate=50\r\n");
  }

  std::string Log() const { return Cp1251ToUtf8(dir_.Read("log_service.txt")); }
  std::string TextOf(int n) const { return Core().Tx_arr[n].TextNow(); }
  uint16_t IecPort() {
    int port = 0;
    main_loop_.sync([&] { port = module_->ServerSocket_IEC_104.local_port(); });
    return static_cast<uint16_t>(port);
  }

  // Pumps the master until the monitored point satisfies pred.
  static bool WaitPoint(test::Iec104Master& mst, uint32_t ioa, const std::function<bool(const test::Iec104Master::Point&)>& pred,
                        std::chrono::milliseconds limit = 8s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (const auto* p = mst.point(ioa); p && pred(*p)) return true;
      if (!mst.pump(50)) return false;
    }
    const auto* p = mst.point(ioa);
    return p && pred(*p);
  }
  static auto Valid(double v) {
    return [v](const test::Iec104Master::Point& p) { return p.value == v && !(p.quality & kInvalid); };
  }

  test::TempProgramDir dir_;
  opcsim::SimRuntime rt_;
  com::ScopedComRuntime hook_{rt_};
  opcsim::SimServer* server_ = nullptr;
  host::Facades facades_;
  std::shared_ptr<OpcDaClient> client_;
  platform::Loop main_loop_;
  std::thread main_thread_;
  std::unique_ptr<host::TTamrel_convertor> module_;
  std::thread service_thread_;
};

TEST_F(OpcDaEndToEnd, ValuesCommandsAndALostServerThroughTheServiceLoop) {
  test::Iec104Master mst;
  ASSERT_TRUE(mst.connect(IecPort()));
  ASSERT_TRUE(mst.startdt());
  ASSERT_TRUE(mst.wait_for([](const m::Apdu& a) { return a.kind == m::FrameKind::U && a.ucode == m::STARTDT_CON; }, 3000));
  ASSERT_TRUE(mst.interrogation(kCa));

  // Values stream in by callback and reach the master through the fan-out.
  server_->SetValue("Plant.P", Variant::R8(20.25));
  server_->SetValue("Plant.Q", Variant::Bool(true));
  ASSERT_TRUE(WaitPoint(mst, kIoaP, Valid(20.25)));
  ASSERT_TRUE(WaitPoint(mst, kIoaQ, Valid(1)));
  EXPECT_GT(server_->ValuesSent(), 0);

  // The server is killed: the next read (every second) gives "???", the master sees the point
  // invalid, and the probe fails.
  server_->Kill();
  ASSERT_TRUE(test::WaitFor([&] { return TextOf(1) == "???"; }, 5s));
  ASSERT_TRUE(WaitPoint(mst, kIoaP, [](const test::Iec104Master::Point& p) { return (p.quality & kInvalid) != 0; }));
  ASSERT_TRUE(test::WaitFor([&] { return server_->Count("Create") >= 2; }, 5s));  // the build's and a probe's
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Log().find("message_Must_RestartOPC"), std::string::npos);
  EXPECT_NE(dir_.Read("OPC_Connect_Thread.txt").find("OPC_Connect_Thread.end"), std::string::npos);

  // Revived: the probe succeeds, the loop rebuilds the client and the values come back.
  server_->Revive();
  ASSERT_TRUE(test::WaitFor([&] { return Log().find(" restart_OPC\r\n") != std::string::npos; }, 8s)) << Log();
  EXPECT_NE(Log().find(" message_Must_RestartOPC  \r\n"), std::string::npos);
  ASSERT_TRUE(WaitPoint(mst, kIoaP, Valid(20.25)));
  EXPECT_EQ(TextOf(1), "20.25");
  EXPECT_EQ(server_->LiveGroups(), 1);

  // Commands from the master reach the server as writes; the new values come back.
  for (bool select : {true, false}) {
    ASSERT_TRUE(mst.setpoint_float(kCa, kTuP, 7.5f, select));
    ASSERT_TRUE(mst.wait_for([](const m::Apdu& a) { return a.asdu && a.asdu->type == m::C_SE_NC_1 && a.asdu->cause == m::COT_ACTCON; },
                             3000));
  }
  for (bool select : {true, false}) {
    ASSERT_TRUE(mst.single_command(kCa, kTuQ, false, select));
    ASSERT_TRUE(mst.wait_for([](const m::Apdu& a) { return a.asdu && a.asdu->type == m::C_SC_NA_1 && a.asdu->cause == m::COT_ACTCON; },
                             3000));
  }
  ASSERT_TRUE(test::WaitFor([&] { return server_->Writes().size() >= 2; }, 5s));
  EXPECT_EQ(server_->Writes(), (std::vector<std::string>{"Plant.P=BSTR:7.5", "Plant.Q=BOOL:False"}));
  EXPECT_TRUE(WaitPoint(mst, kIoaP, Valid(7.5)));
  EXPECT_TRUE(WaitPoint(mst, kIoaQ, Valid(0)));
  EXPECT_TRUE(mst.errors().empty()) << mst.errors().front();

  // The stop deletes the client.
  module_->RequestStop();
  service_thread_.join();
  module_.reset();
  const std::string log = Log();
  EXPECT_NE(log.find(" Removed group  \r\n"), std::string::npos);
  EXPECT_NE(log.find(" OPC deleted  \r\n"), std::string::npos);
  EXPECT_NE(log.find(" Сервис остановлен\r\n"), std::string::npos);
  EXPECT_EQ(server_->LiveGroups(), 0);
}

// A write that fails is queued and the service loop writes it again once.
TEST_F(OpcDaEndToEnd, TheServiceLoopRetriesAFailedWriteOnce) {
  server_->FailCall("Write", com::RPC_E_DISCONNECTED, 1);
  test::Iec104Master mst;
  ASSERT_TRUE(mst.connect(IecPort()));
  ASSERT_TRUE(mst.startdt());
  for (bool select : {true, false}) {
    ASSERT_TRUE(mst.setpoint_float(kCa, kTuP, 3.5f, select));
    ASSERT_TRUE(mst.wait_for([](const m::Apdu& a) { return a.asdu && a.asdu->type == m::C_SE_NC_1 && a.asdu->cause == m::COT_ACTCON; },
                             3000));
  }
  ASSERT_TRUE(test::WaitFor([&] { return server_->Writes().size() == 1; }, 5s));
  EXPECT_EQ(server_->Writes(), (std::vector<std::string>{"Plant.P=BSTR:3.5"}));
  EXPECT_EQ(server_->Count("Write"), 2);  // the refused one and the retry
  EXPECT_EQ(client_->arr_write_OPC_count(), 0);
  EXPECT_TRUE(test::WaitFor([&] { return TextOf(1) == "3.5"; }, 5s));
}

}  // namespace
}  // namespace tamrel
