// The Modbus facade inside the service module: events of the module's listening socket
// reach the slave, its 80 ms timer answers, and outgoing link 1 feeds slot 1.
#include <errno.h>
#include <modbus.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/config.h"
#include "core/tag.h"
#include "host/registry.h"
#include "host/service_module.h"
#include "modbus/mb_facade.h"
#include "tests/support/tempdir.h"

namespace tamrel {
namespace {

TEST(MbFacade, ModuleRoutesSocketEventsAndTimerSteps) {
  test::TempProgramDir dir;
  Core().Reset();
  MbClearImages();
  const TProjectConfig saved = Config();
  TProjectConfig& cfg = MutableConfig();
  cfg.StationAddress = 3;
  cfg.MB_slave_tcp1_on = true;
  cfg.MB_slave_tcp1_port = 0;
  Tx2& t = Core().Tx_arr[1];
  t.perem = "r";
  t.MB_TypeReg = 4;
  t.MB_NomerReg = 2;
  Core().EndLoad(1);

  host::Facades facades;
  auto mb = MakeModbusFacade();
  facades.modbus = mb;
  platform::Loop main_loop;
  std::thread main_thread([&] { main_loop.run(); });
  {
    host::TTamrel_convertor module(facades, main_loop);
    std::atomic<bool> stop{false};
    std::thread service([&] {
      module.service_loop.attach_current_thread();
      while (!stop) {
        module.service_loop.poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    platform::SerialPort p1, p2;
    module.service_loop.sync([&] {
      mb->PrepareLinkSlots();
      mb->StartSlave(p1, p2);
    });
    ASSERT_NE(mb->Slave(), nullptr);
    Core().Full_start_done = true;
    Core().Service_ready = true;
    Consumers().modbus_images->Write_MB_images(1, "99");

    modbus_t* ctx = modbus_new_tcp("127.0.0.1", module.ServerSocket_MB.local_port());
    modbus_set_slave(ctx, 3);
    ASSERT_EQ(modbus_connect(ctx), 0);
    uint16_t r[3] = {};
    EXPECT_EQ(modbus_read_registers(ctx, 0, 3, r), 3) << modbus_strerror(errno);
    EXPECT_EQ(r[2], 99);
    modbus_close(ctx);
    modbus_free(ctx);

    module.service_loop.sync([&] {
      module.ServerSocket_MB.deactivate();
      module.Timer_ModBus_TCP.disable();
      mb->StopSlave();
    });
    stop = true;
    service.join();
  }
  main_loop.shutdown();
  main_thread.join();
  Core().Full_start_done = false;
  Core().Service_ready = false;
  facades.modbus.reset();
  mb.reset();
  MutableConfig() = saved;
  Core().Reset();
  MbClearImages();
}

}  // namespace
}  // namespace tamrel
