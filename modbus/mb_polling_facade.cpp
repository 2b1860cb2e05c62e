#include "modbus/mb_polling_facade.h"

#include "core/progdir.h"
#include "host/service_module.h"

namespace tamrel {

int ModbusPollingFacade::ReadPollingConfig() {
  return polling_.LoadModbusCfg(ProgPath("Modbus.cfg"));
}

std::string ModbusPollingFacade::StartPolling() {
  polling_.Start();
  EnableBufer(true);
  return {};
}

void ModbusPollingFacade::StopPolling() {
  polling_.Stop();
  EnableBufer(false);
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
