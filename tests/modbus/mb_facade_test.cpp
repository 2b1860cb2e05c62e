// The Modbus facade inside the service module: events of the module's listening socket
// reach the slave, its 80 ms timer answers, and outgoing link 1 feeds slot 1.
#include <errno.h>
#include <modbus.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/config.h"
#include "core/tag.h"
#include "host/registry.h"
#include "host/service_module.h"
#include "modbus/mb_facade.h"
#include "tests/support/busy_port.h"
#include "tests/support/tempdir.h"

namespace tamrel {
namespace {

// A module with the Modbus facade plugged in; tag 1 "r" is holding register 2, station 3.
struct MbFacadeInModule : ::testing::Test {
  test::TempProgramDir dir;
  const TProjectConfig saved = Config();
  host::Facades facades;
  std::shared_ptr<ModbusSlaveFacade> mb = MakeModbusFacade();
  platform::Loop main_loop;
  std::thread main_thread{[this] { main_loop.run(); }};
  std::unique_ptr<host::TTamrel_convertor> module;

  void SetUp() override {
    Core().Reset();
    MbClearImages();
    MutableConfig().StationAddress = 3;
    Tx2& t = Core().Tx_arr[1];
    t.perem = "r";
    t.MB_TypeReg = 4;
    t.MB_NomerReg = 2;
    Core().EndLoad(1);
    facades.modbus = mb;
  }
  void Make() { module = std::make_unique<host::TTamrel_convertor>(facades, main_loop); }
  void TearDown() override {
    module.reset();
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
};

TEST_F(MbFacadeInModule, ModuleRoutesSocketEventsAndTimerSteps) {
  MutableConfig().MB_slave_tcp1_on = true;
  MutableConfig().MB_slave_tcp1_port = 0;
  Make();
  std::atomic<bool> stop{false};
  std::thread service([&] {
    module->service_loop.attach_current_thread();
    while (!stop) {
      module->service_loop.poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  platform::SerialPort p1, p2;
  module->service_loop.sync([&] {
    mb->PrepareLinkSlots();
    mb->StartSlave(p1, p2);
  });
  ASSERT_NE(mb->Slave(), nullptr);
  Core().Full_start_done = true;
  Core().Service_ready = true;
  Consumers().modbus_images->Write_MB_images(1, "99");

  modbus_t* ctx = modbus_new_tcp("127.0.0.1", module->ServerSocket_MB.local_port());
  modbus_set_slave(ctx, 3);
  ASSERT_EQ(modbus_connect(ctx), 0);
  uint16_t r[3] = {};
  EXPECT_EQ(modbus_read_registers(ctx, 0, 3, r), 3) << modbus_strerror(errno);
  EXPECT_EQ(r[2], 99);
  modbus_close(ctx);
  modbus_free(ctx);

  module->service_loop.sync([&] {
    module->ServerSocket_MB.deactivate();
    module->Timer_ModBus_TCP.disable();
    mb->StopSlave();
  });
  stop = true;
  service.join();
}

// Two requests that outgoing link 1 delivered in one block are answered on two timer steps;
// when the link thread has not sent the first reply yet, the second joins it instead of
// replacing it.
TEST_F(MbFacadeInModule, RepliesOnTheLinkSlotAreAppendedToWhatTheLinkHasNotSent) {
  facades.core = std::make_shared<host::CoreFacade>();  // no project file; no link enabled
  Make();
  // The test thread is the service thread: the links are made, none is resumed.
  module->ServiceStart();
  ASSERT_NE(module->Link(1), nullptr);
  ASSERT_FALSE(module->Link(1)->Running());
  platform::SerialPort p1, p2;
  mb->StartSlave(p1, p2);  // neither server nor link switched on: the steps are ours
  Core().Full_start_done = true;
  Core().Service_ready = true;
  Consumers().modbus_images->Write_MB_images(1, "7");
  auto mbap = [](int tid, int fc) {
    return std::string{0, static_cast<char>(tid), 0, 0, 0, 6, 3, static_cast<char>(fc), 0, 2, 0, 1};
  };
  auto reply = [](int tid, int fc) {
    return std::string{0, static_cast<char>(tid), 0, 0, 0, 5, 3, static_cast<char>(fc), 2, 0, 7};
  };
  std::string pending;
  main_loop.sync([&] {
    mb->LinkRead(1, mbap(1, 3) + mbap(2, 4));
    mb->TcpSlaveStep(1);
    mb->TcpSlaveStep(1);
    pending = module->Link(1)->str_To_write;
  });
  EXPECT_EQ(pending, reply(1, 3) + reply(2, 4));
  module->StopServiceStartThreads();
}

// The slave's stop is safe before any start and after a start that failed half-way (a port
// in use, a serial device that is not there), and it closes the serial ports the start
// opened, so no receive event of them is left running.
TEST_F(MbFacadeInModule, TheStopIsSafeWhateverTheStartDidAndClosesTheSerialPorts) {
  Make();
  module->service_loop.attach_current_thread();  // the test thread is the service thread
  mb->StopSlave();  // never started

  TProjectConfig& cfg = MutableConfig();
  platform::SerialPort p1, p2;
  {
    test::BusyPort busy;
    ASSERT_NE(busy.port(), 0);
    cfg.MB_slave_tcp1_on = true;
    cfg.MB_slave_tcp1_port = busy.port();
    cfg.MB_slave_com1_on = true;
    cfg.MB_slave_com1_port = "/dev/no-such-tty";
    mb->PrepareLinkSlots();
    mb->StartSlave(p1, p2);
    EXPECT_FALSE(module->ServerSocket_MB.active());
    EXPECT_FALSE(p1.is_open());
    mb->StopSlave();  // after a start that failed half-way
  }

  int master = -1, slave = -1;
  char name[128];
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  cfg.MB_slave_tcp1_on = false;
  cfg.MB_slave_com1_port = name;
  std::atomic<int> events{0};
  p1.bind_rx_event(module->service_loop, [&](size_t n) {
    ++events;
    mb->ComPortRxChar(1, p1, n);
  });
  mb->StartSlave(p1, p2);
  ASSERT_TRUE(p1.is_open());
  mb->StopSlave();
  EXPECT_FALSE(p1.is_open());
  ASSERT_EQ(::write(master, "\x03\x03\x00\x00\x00\x01", 6), 6);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  module->service_loop.poll();
  EXPECT_EQ(events, 0) << "a receive event ran after the stop";
  ::close(master);
  ::close(slave);
}

}  // namespace
}  // namespace tamrel
