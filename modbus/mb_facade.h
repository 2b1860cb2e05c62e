// The Modbus facade of the service host: the slave of this folder over the module's
// listening sockets, serial ports, timers and outgoing links. The device-polling operations
// of the facade go to the facade given for them (the null facade by default).
#pragma once
#include <atomic>
#include <memory>

#include "host/facades.h"
#include "modbus/mb_slave.h"
#include "modbus/mb_slave_view.h"

namespace tamrel {

class ModbusSlaveFacade : public host::ModbusFacade {
 public:
  explicit ModbusSlaveFacade(std::shared_ptr<host::ModbusFacade> polling = nullptr);
  ~ModbusSlaveFacade() override;

  void Attach(host::TTamrel_convertor& module) override;
  void PrepareLinkSlots() override;
  void StartSlave(platform::SerialPort& port1, platform::SerialPort& port2) override;
  void ComPortRxChar(int port, platform::SerialPort& p, size_t count) override;
  void TcpConnect(int server, platform::ConnId id, const std::string& remote) override;
  void TcpDisconnect(int server, platform::ConnId id) override;
  void TcpRead(int server, platform::ConnId id, const std::string& bytes) override;
  void LinkRead(int server, const std::string& bytes) override;
  void TcpSlaveStep(int server) override;
  void StopSlave() override;

  int ReadPollingConfig() override { return polling_->ReadPollingConfig(); }
  void BindDeviceTags() override { polling_->BindDeviceTags(); }
  std::string StartPolling() override { return polling_->StartPolling(); }
  void BuferStep() override { polling_->BuferStep(); }
  void StopPolling() override { polling_->StopPolling(); }
  void FreeDeviceServers() override { polling_->FreeDeviceServers(); }

  // The slave once the project is read (nullptr before).
  ModbusSlave* Slave() const { return slave_.load(std::memory_order_acquire); }

 private:
  ModbusSlave* Ensure();

  std::shared_ptr<host::ModbusFacade> polling_;
  host::TTamrel_convertor* module_ = nullptr;
  std::unique_ptr<ModbusSlave> owned_;
  std::atomic<ModbusSlave*> slave_{nullptr};
  std::unique_ptr<MbSlaveView> view_;
};

std::shared_ptr<ModbusSlaveFacade> MakeModbusFacade(std::shared_ptr<host::ModbusFacade> polling = nullptr);

}  // namespace tamrel
