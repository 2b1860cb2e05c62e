// The device-polling facade of the service host, reached through the Modbus facade: reads
// "Modbus.cfg" at start, binds the device tags, starts the polling lines (their values
// handed to the main loop), feeds the device command queue from Timer_Bufer, and stops and
// joins it all at stop.
#pragma once
#include <memory>

#include "host/facades.h"
#include "modbus/mb_polling.h"

namespace tamrel {

class ModbusPollingFacade final : public host::ModbusFacade {
 public:
  ModbusPollingFacade() : polling_(Core()) {}

  // The module is built before the service starts: commands to device tags that arrive
  // before "Modbus.cfg" is read are refused with a log line rather than lost unseen.
  void Attach(host::TTamrel_convertor& module) override {
    module_ = &module;
    polling_.PlugCommands();
  }
  int ReadPollingConfig() override;
  void BindDeviceTags() override { polling_.BindDeviceTags(); }
  std::string StartPolling() override;
  void BuferStep() override { polling_.NextWriteTU(); }
  void StopPolling() override;
  void FreeDeviceServers() override { polling_.FreeDeviceServers(); }

  TModbusPolling& Polling() { return polling_; }

 private:
  void EnableBufer(bool on);

  host::TTamrel_convertor* module_ = nullptr;
  TModbusPolling polling_;
};

std::shared_ptr<ModbusPollingFacade> MakeModbusPollingFacade();

}  // namespace tamrel
