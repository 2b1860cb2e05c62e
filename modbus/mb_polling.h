// Device polling as the service host drives it: the tables of "Modbus.cfg", the binding of
// the device tags, the device command queue and the register-to-tag step that the polling
// threads hand their group reads to.
#pragma once
#include <string>

#include "core/tag.h"
#include "modbus/mb_bind.h"
#include "modbus/mb_cfg.h"
#include "modbus/mb_decode.h"
#include "modbus/mb_write_queue.h"

namespace tamrel {

class TModbusPolling {
 public:
  explicit TModbusPolling(CoreContext& core) : core_(core) {}
  // Takes the command queue out of the command entry when it is still plugged in there.
  ~TModbusPolling();
  TModbusPolling(const TModbusPolling&) = delete;
  TModbusPolling& operator=(const TModbusPolling&) = delete;

  // Plugs the command queue into the command entry: from then on every command to a device
  // tag is queued or refused with a log line (before the binding, refused as unbound).
  void PlugCommands();
  // Reads the file (a missing one gives no device) and plugs the command queue in. Returns
  // the number of devices read.
  int LoadModbusCfg(const std::string& path);
  void BindDeviceTags();
  // The start of polling: the value numbering of the tables.
  void Start();
  // Timer_Bufer.
  void NextWriteTU();
  // The stop of polling: the queue is emptied and later commands are refused.
  void Stop();
  // The register-to-tag step of one group read (main thread).
  void DeviceValuesToTable(const TGroupHandOver& h);

  const TModbusCfg& Cfg() const { return cfg_; }
  TDeviceWriteQueue& Queue() { return queue_; }

 private:
  CoreContext& core_;
  TModbusCfg cfg_;
  TDeviceWriteQueue queue_;
};

}  // namespace tamrel
