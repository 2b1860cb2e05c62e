// The real service sequence in this process with every subsystem plugged in, on a project of
// 25101 tags, with the module's timers live from load on: the start and the stop run without a
// data race (this test runs under ThreadSanitizer too), and a Modbus TCP port that is taken
// is logged as the IEC 104 port is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "app/plug_facades.h"
#include "core/codepage.h"
#include "core/config.h"
#include "host/registry.h"
#include "host/service_module.h"
#include "platform/loop.h"
#include "scripts/formula_engine.h"
#include "tests/support/busy_port.h"
#include "tests/support/gpr_builder.h"
#include "tests/support/net.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace tamrel {
namespace {

using namespace std::chrono_literals;

TEST(ServiceStart, ALargeProjectStartsAndStopsWithItsTimersLive) {
  setenv("TAMREL_TEST_BIND_ADDRESS", "127.0.0.1", 1);
  test::TempProgramDir dir;
  test::BusyPort taken;
  ASSERT_GT(taken.port(), 0);
  test::GprBuilder b;
  TProjectConfig& c = b.cfg;
  c.StationAddress = 1;
  c.IEC104_slave_enabled = true;
  c.IEC104_port = test::FreePort();
  c.MB_slave_tcp1_on = true;
  c.MB_slave_tcp1_port = taken.port();
  for (int i = 1; i <= 25101; ++i) {
    test::GprTag t;
    t.perem = "t" + std::to_string(i);
    t.Rus_name = t.perem;
    t.Path = "1";
    t.analog_perem = true;
    t.MB_TypeReg = 4;
    t.MB_NomerReg = i;
    b.tags.push_back(t);
    if (i <= 15000) {
      TMBConnections e;
      e.Name_Perem = t.perem;
      e.Nomer_Reg = i;
      c.MB_connections_TIT.push_back(e);
    }
  }
  c.Kol_MB_connections_TIT = static_cast<int32_t>(c.MB_connections_TIT.size()) - 1;
  b.WriteTo(dir.file("main.gpr"));

  host::Facades& facades = host::Registry();
  PlugGatewayFacades(facades);
  InstallFormulaEngine();
  auto log = [&] { return Cp1251ToUtf8(dir.Read("log_service.txt")); };
  {
    platform::Loop main_loop;
    host::TTamrel_convertor module(facades, main_loop);
    int rc = -1;
    std::thread service([&] {
      rc = module.RunServiceThread();
      main_loop.shutdown();
    });
    std::thread pump([&] { main_loop.run(); });
    EXPECT_TRUE(test::WaitFor([&] { return log().find("Полный запуск") != std::string::npos; }, 120s)) << log();
    std::this_thread::sleep_for(1s);  // the 60, 80, 200 ms and 1 s steps run meanwhile
    module.RequestStop();
    service.join();
    pump.join();
    EXPECT_EQ(rc, 0);
  }
  RemoveFormulaEngine();
  const std::string text = log();
  EXPECT_NE(text.find("Cоздан 104_Slave"), std::string::npos) << text;
  EXPECT_NE(text.find("Ошибка Открытия порта Modbus TCP 1 (" + std::to_string(taken.port()) + ")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Сервис остановлен"), std::string::npos) << text;
}

}  // namespace
}  // namespace tamrel
