// The device-polling facade inside the service module: "Modbus.cfg" read from the program
// folder, the device tags bound, the command queue plugged into the command entry and fed by
// Timer_Bufer, and the stop.
#include "modbus/mb_polling_facade.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/codepage.h"
#include "core/value_path.h"
#include "host/registry.h"
#include "host/service_module.h"
#include "modbus/mb_facade.h"
#include "tests/support/modbus_cfg_builder.h"
#include "tests/support/tag_fixture.h"
#include "tests/support/wait.h"

namespace tamrel {
namespace {

class MbPollFacade : public test::TagTableTest {
 protected:
  void WriteCfg() {
    test::ModbusCfgBuilder b;
    // A port that does not exist: the line's thread runs, and touches no real serial port.
    TModBus_dev d = test::SampleDevice("Ячейка", dir_.file("no-such-tty"));
    b.cfg.Modbus_devs_arr.push_back(d);
    b.cfg.Modbus_dev_phones_arr.emplace_back();
    b.cfg.Kol_Modbus_devs = 1;
    b.WriteTo(dir_.file("Modbus.cfg"));
  }
  int DeviceTag(const std::string& topic) {
    const int n = AddTag("cell." + topic, kSlotDevice);
    Tag(n).AppName = "Ячейка";
    Tag(n).TopicName = topic;
    return n;
  }
  std::string LogText() const { return Cp1251ToUtf8(dir_.Read("log_service.txt")); }
};

TEST_F(MbPollFacade, ReadsBindsQueuesAndStops) {
  WriteCfg();
  const int u = DeviceTag("U");
  const int last = DeviceTag("Bit16");  // of the device's last group
  const int alarm = AddTag("cell.alarm", kSlotInternal);
  Tag(alarm).AppName = "Ячейка";
  Tag(alarm).TopicName = "Alarm";
  Load();

  host::Facades facades;
  auto polling = MakeModbusPollingFacade();
  facades.modbus = MakeModbusFacade(polling);
  test::RunningLoopOf<platform::Loop> main;
  {
    host::TTamrel_convertor module(facades, main.loop);
    // Plugged in when the module is built: a command before the start-up step is refused.
    SetNewValueToPerem("cell.U", "6");
    EXPECT_NE(LogText().find("значение 6: тэг не привязан к устройству"), std::string::npos) << LogText();
    // The start-up step, as the host runs it.
    ASSERT_EQ(facades.modbus->ReadPollingConfig(), 1);
    facades.modbus->BindDeviceTags();
    Core().Service_ready = true;
    module.Timer_Bufer.disable();
    EXPECT_EQ(facades.modbus->StartPolling(), "");
    EXPECT_TRUE(module.Timer_Bufer.enabled());

    const TModbusCfg& cfg = polling->Polling().Cfg();
    EXPECT_EQ(cfg.Modbus_devs_arr[1].Port, dir_.file("no-such-tty"));
    ASSERT_EQ(polling->Polling().LineCount(), 1u);
    EXPECT_EQ(cfg.Modbus_devs_arr[1].Poz_Alarm, 101);  // numbered at the start
    EXPECT_EQ(cfg.Modbus_devs_arr[1].Poz_Alarm_tx, alarm);
    EXPECT_EQ(Tag(u).ModBus_dev_Nomer.load(), 1);
    EXPECT_EQ(Tag(u).ModBus_Nomer_REG.load(), 1001);

    // The line has no port: its first pass hands every group over in alarm, the alarm with the
    // first group, and the device then waits out its 30 s pause, read no more.
    EXPECT_TRUE(test::WaitFor([&] { return TextOf(alarm) == "1" && TextOf(last) == "??"; }))
        << TextOf(alarm) << " " << TextOf(last);
    EXPECT_EQ(TextOf(u), "??");

    // Two commands: the first becomes current, the second waits until the line's thread has
    // taken the first and Timer_Bufer has moved it up; the line has no port, so each fails
    // with a line in the log, in order.
    SetNewValueToPerem("cell.U", "7");
    SetNewValueToPerem("cell.U", "8");
    TDeviceWriteQueue& q = polling->Polling().Queue();
    const std::string failed = "тэг cell.U, устройство Ячейка, регистр 1001, значение ";
    EXPECT_TRUE(test::WaitFor([&] { return LogText().find(failed + "8: порт линии не открыт") != std::string::npos; }))
        << LogText();
    EXPECT_LT(LogText().find(failed + "7: порт линии не открыт"), LogText().find(failed + "8: порт линии не открыт"));
    // The line logs a failed write before it clears it.
    EXPECT_TRUE(test::WaitFor([&] { return !q.Current().has_value(); }));
    EXPECT_EQ(TextOf(u), "??");

    // The register-to-tag step the polling threads hand their reads to.
    TGroupHandOver h;
    h.device = 1;
    h.group = 3;
    h.words[1] = 2300;
    main.loop.sync([&] { polling->Polling().DeviceValuesToTable(h); });
    EXPECT_EQ(TextOf(u), "227.5");  // 2300 x 0.1 - 2.5
    EXPECT_EQ(TextOf(alarm), "0");

    // The stop: the queue emptied, Timer_Bufer off, later commands refused and logged.
    facades.modbus->StopPolling();
    EXPECT_FALSE(module.Timer_Bufer.enabled());
    EXPECT_FALSE(q.Current().has_value());
    SetNewValueToPerem("cell.U", "9");
    EXPECT_FALSE(q.Current().has_value());
    EXPECT_NE(LogText().find("тэг cell.U, устройство Ячейка, регистр 1001, значение 9: опрос устройств "
                             "остановлен"),
              std::string::npos)
        << LogText();
    facades.modbus->FreeDeviceServers();
  }
  EXPECT_TRUE(Consumers().device_commands.IsSet());
  facades.modbus.reset();
  polling.reset();
  EXPECT_FALSE(Consumers().device_commands.IsSet());
}

// Without "Modbus.cfg" nothing is bound, the device tags are said to get no values, and the
// stop is sound although polling never started.
TEST_F(MbPollFacade, NoFileAndAStopWithoutAStart) {
  const int u = DeviceTag("U");
  Load();
  ModbusPollingFacade f;
  EXPECT_EQ(f.ReadPollingConfig(), 0);
  f.StopPolling();
  f.FreeDeviceServers();
  SetNewValueToPerem("cell.U", "1");
  EXPECT_EQ(Tag(u).ModBus_dev_Nomer.load(), 0);
  EXPECT_NE(LogText().find("значение 1: опрос устройств остановлен"), std::string::npos) << LogText();
  // The device tag that nothing will feed is said once.
  EXPECT_NE(LogText().find("Modbus.cfg: файла нет: опрашиваемых тэгов 1 (первый cell.U), они не получают значений"),
            std::string::npos)
      << LogText();
  EXPECT_FALSE(dir_.Exists("error_s.log"));
}

}  // namespace
}  // namespace tamrel
