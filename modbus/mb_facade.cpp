#include "modbus/mb_facade.h"

#include "core/tag.h"
#include "host/service_module.h"

namespace tamrel {

ModbusSlaveFacade::ModbusSlaveFacade(std::shared_ptr<host::ModbusFacade> polling)
    : polling_(polling ? std::move(polling) : std::make_shared<host::ModbusFacade>()),
      view_(std::make_unique<MbSlaveView>(*this)) {
  // The client page reads the slots through this view.
  StatusViews().modbus_slave.Set(view_.get());
}

ModbusSlaveFacade::~ModbusSlaveFacade() = default;

void ModbusSlaveFacade::Attach(host::TTamrel_convertor& module) {
  module_ = &module;
  polling_->Attach(module);
}

// The slave is built once the project file has been read (its settings come from it).
ModbusSlave* ModbusSlaveFacade::Ensure() {
  if (ModbusSlave* s = Slave()) return s;
  ModbusSlaveEnv env;
  host::TTamrel_convertor* m = module_;
  if (m) {
    env.socket1 = &m->ServerSocket_MB;
    env.socket2 = &m->ServerSocket_MB2;
    env.socket_loop = &m->service_loop;
    // A reply joins what the link has not sent yet (the link bounds the total).
    env.write_to_link = [m](int link, std::string bytes) {
      if (host::Toprosdevice* l = m->Link(link)) l->str_To_write += bytes;
    };
    env.stop = &m->stop_signal();
    env.enable_timer = [m](int server, bool on) {
      (server == 1 ? m->Timer_ModBus_TCP : m->Timer_ModBus_TCP2).set_enabled(on);
    };
  }
  env.full_start_done = [] { return Core().Full_start_done.load(); };
  env.service_ready = [] { return Core().Service_ready.load(); };
  env.save_log = [] { return Core().SaveLogFlag.load(); };
  owned_ = std::make_unique<ModbusSlave>(std::move(env));
  slave_.store(owned_.get(), std::memory_order_release);
  return owned_.get();
}

void ModbusSlaveFacade::PrepareLinkSlots() { Ensure()->PrepareLinkSlots(); }

void ModbusSlaveFacade::StartSlave(platform::SerialPort& port1, platform::SerialPort& port2) {
  ModbusSlave* s = Ensure();
  s->Setup_MB_slave_ports();
  s->StartModbusSlave(&port1, &port2);
}

void ModbusSlaveFacade::ComPortRxChar(int port, platform::SerialPort& p, size_t count) {
  if (ModbusSlave* s = Slave()) port == 1 ? s->ComPortMBSlaveRxChar1(p, count) : s->ComPortMBSlaveRxChar2(p, count);
}

void ModbusSlaveFacade::TcpConnect(int server, platform::ConnId id, const std::string& remote) {
  if (ModbusSlave* s = Slave()) server == 1 ? s->ModbusTcpSlave1Connect(id, remote) : s->ModbusTcpSlave2Connect(id, remote);
}

void ModbusSlaveFacade::TcpDisconnect(int server, platform::ConnId id) {
  if (ModbusSlave* s = Slave()) server == 1 ? s->ModbusTcpSlave1Disconnect(id) : s->ModbusTcpSlave2Disconnect(id);
}

void ModbusSlaveFacade::TcpRead(int server, platform::ConnId id, const std::string& bytes) {
  if (ModbusSlave* s = Slave()) server == 1 ? s->ModbusTcpSlave1Read(id, false, bytes) : s->ModbusTcpSlave2Read(id, false, bytes);
}

void ModbusSlaveFacade::LinkRead(int server, const std::string& bytes) {
  if (ModbusSlave* s = Slave()) server == 1 ? s->ModbusTcpSlave1Read(0, true, bytes) : s->ModbusTcpSlave2Read(0, true, bytes);
}

void ModbusSlaveFacade::TcpSlaveStep(int server) {
  if (ModbusSlave* s = Slave()) server == 1 ? s->ModbusTcpSlave1Timer() : s->ModbusTcpSlave2Timer();
}

// The module has deactivated both servers and disabled both timers; the slave ports are
// closed here. The slot tables stay readable for the web page.
void ModbusSlaveFacade::StopSlave() {
  if (ModbusSlave* s = Slave()) s->StopModbusSlave();
}

std::shared_ptr<ModbusSlaveFacade> MakeModbusFacade(std::shared_ptr<host::ModbusFacade> polling) {
  return std::make_shared<ModbusSlaveFacade>(std::move(polling));
}

}  // namespace tamrel
