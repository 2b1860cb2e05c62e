#include "modbus/mb_polling.h"

#include "core/consumers.h"

namespace tamrel {

TModbusPolling::~TModbusPolling() {
  ConsumerSlot<IDeviceCommands>& slot = Consumers().device_commands;
  if (slot.IsSet() && &slot.Get() == &queue_) slot.Set(nullptr);
}

void TModbusPolling::PlugCommands() { Consumers().device_commands.Set(&queue_); }

int TModbusPolling::LoadModbusCfg(const std::string& path) {
  tamrel::LoadModbusCfg(path, cfg_);
  PlugCommands();
  return cfg_.Kol_Modbus_devs;
}

void TModbusPolling::BindDeviceTags() {
  TDeviceBindings binds = tamrel::BindDeviceTags(cfg_, core_);
  std::vector<std::string> names;
  for (const TModBus_dev& d : cfg_.Modbus_devs_arr) names.push_back(d.Name);
  queue_.Bind(std::move(binds), std::move(names));
}

void TModbusPolling::Start() { Numerate_modbus_values(cfg_); }

void TModbusPolling::NextWriteTU() { queue_.NextWriteTU(core_.Service_ready.load()); }

void TModbusPolling::Stop() { queue_.Stop(); }

void TModbusPolling::DeviceValuesToTable(const TGroupHandOver& h) {
  tamrel::DeviceValuesToTable(cfg_, core_, h, [this](int dev, int reg, uint16_t word) {
    queue_.ReadWord(dev, reg, word);
  });
}

}  // namespace tamrel
