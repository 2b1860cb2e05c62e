// The stop of every built facade is safe whether its start ran, failed half-way or never
// ran: the IEC 104 server's and the formula engine's here (the Modbus slave's beside its
// other tests).
#include <stdlib.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "core/config.h"
#include "core/consumers.h"
#include "core/tag.h"
#include "host/registry.h"
#include "host/service_module.h"
#include "iec104/iec104_slave.h"
#include "scripts/formula_engine.h"
#include "tests/support/busy_port.h"
#include "tests/support/tempdir.h"

namespace tamrel {
namespace {

TEST(FacadeStop, Iec104ServerNeverStartedFailedHalfWayAndStarted) {
  test::TempProgramDir dir;
  ::setenv("TAMREL_TEST_BIND_ADDRESS", "127.0.0.1", 1);
  Core().Reset();
  Core().EndLoad(0);
  const TProjectConfig saved = Config();
  host::Facades facades;
  PlugIec104Facade(facades);
  platform::Loop main_loop;
  std::thread main_thread([&] { main_loop.run(); });
  {
    host::TTamrel_convertor module(facades, main_loop);
    auto stopped = [&] {
      return !module.ServerSocket_IEC_104.active() && !module.TimerCommand.enabled() &&
             !module.TimerShow.enabled();
    };
    MutableConfig().IEC104_slave_enabled = true;
    facades.iec104->Stop();  // never started
    EXPECT_TRUE(stopped());

    // The port is taken: the start logs it and goes on without a listening socket.
    {
      test::BusyPort busy;
      ASSERT_NE(busy.port(), 0);
      MutableConfig().IEC104_port = busy.port();
      facades.iec104->Start();
      EXPECT_FALSE(module.ServerSocket_IEC_104.active());
      facades.iec104->Stop();
      EXPECT_TRUE(stopped());
    }

    MutableConfig().IEC104_port = 0;
    facades.iec104->Start();
    EXPECT_TRUE(module.ServerSocket_IEC_104.active());
    EXPECT_TRUE(module.TimerCommand.enabled());
    facades.iec104->Stop();
    EXPECT_TRUE(stopped());
  }
  main_loop.shutdown();
  main_thread.join();
  Consumers().iec104.Set(nullptr);
  facades.iec104.reset();
  MutableConfig() = saved;
  Core().Reset();
  ::unsetenv("TAMREL_TEST_BIND_ADDRESS");
}

// The formula engine's stop takes out its own engine only: before its start another engine
// (a test's, or none) stays where it is.
TEST(FacadeStop, FormulaEngineRemovesOnlyItself) {
  IFormulaEngine other;
  Consumers().formula.Set(&other);
  RemoveFormulaEngine();  // never installed
  EXPECT_EQ(&Consumers().formula.Get(), &other);
  InstallFormulaEngine();
  EXPECT_NE(&Consumers().formula.Get(), &other);
  RemoveFormulaEngine();
  EXPECT_FALSE(Consumers().formula.IsSet());
  RemoveFormulaEngine();
  EXPECT_FALSE(Consumers().formula.IsSet());
  Consumers().formula.Set(nullptr);
}

}  // namespace
}  // namespace tamrel
