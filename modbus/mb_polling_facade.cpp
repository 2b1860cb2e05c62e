/*
 * Wires TModbusPolling into the service host: the config path, the main loop that takes the value
 * hand-overs, the project's retry count and relay settings, and the Timer_Bufer that feeds the
 * command queue.
 */
#include "modbus/mb_polling_facade.h"

#include "core/config.h"
#include "core/progdir.h"
#include "host/service_module.h"
#include "modbus/mb_relay.h"

namespace tamrel {

int ModbusPollingFacade::ReadPollingConfig() {
  return polling_.LoadModbusCfg(ProgPath("Modbus.cfg"));
}

std::string ModbusPollingFacade::StartPolling() {
  TPollingStartOptions opt;
  // Without an attached module, run_on_main stays unset and hand-overs run on the polling threads.
  if (module_) {
    platform::Loop* main = &module_->main_loop;
    opt.run_on_main = [main](const std::function<void()>& fn) { return main->sync(fn); };
  }
  opt.retry_count = Config().Modbus_retry_count;
  opt.default_password = ReadDefaultRelayPassword();
  opt.relay_for_line = MakeRelayFunctionsFactory(polling_.Cfg());
  const std::string err = polling_.Start(opt);
  EnableBufer(true);
  return err;
}

void ModbusPollingFacade::StopPolling() {
  // Commands are refused from here on, before the timer and the lines stop.
  polling_.Queue().Stop();
  EnableBufer(false);
  polling_.Stop();
}

void ModbusPollingFacade::EnableBufer(bool on) {
  if (!module_) return;
  if (on) module_->Timer_Bufer.enable();
  else module_->Timer_Bufer.disable();
}

std::shared_ptr<ModbusPollingFacade> MakeModbusPollingFacade() {
  return std::make_shared<ModbusPollingFacade>();
}

}  // namespace tamrel
