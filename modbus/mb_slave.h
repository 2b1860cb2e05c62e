// The Modbus slave of the service: the two RTU serial ports, the two Modbus TCP servers
// with their 80 ms steps, the outgoing links feeding slot 1 of each server, the double-point
// pairing of the start and the image writer of the change fan-out. The listening sockets,
// serial ports and timers belong to the service module, which routes their events here.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/tag.h"
#include "modbus/mb_process.h"
#include "modbus/mb_rtu_slave.h"
#include "modbus/mb_tags.h"
#include "modbus/mb_tcp_slave.h"
#include "modbus/mb_whitelist.h"
#include "platform/loop.h"
#include "platform/serial_port.h"
#include "platform/stop_signal.h"
#include "platform/tcp_server.h"

namespace tamrel {

struct ModbusSlaveEnv {
  CoreContext* core = nullptr;  // default: Core()
  TProjectConfig* config = nullptr;  // default: MutableConfig()
  // The listening sockets of server 1 and 2 (ServerSocket_MB, ServerSocket_MB2).
  platform::TcpServerSocket* socket1 = nullptr;
  platform::TcpServerSocket* socket2 = nullptr;
  // The loop the sockets live on: a close asked from another thread (the idle closing of the
  // timer step) is posted there instead of waiting for it.
  platform::Loop* socket_loop = nullptr;
  std::function<bool()> full_start_done;
  std::function<bool()> service_ready;
  std::function<bool()> save_log;  // SaveLogFlag
  // Appends a reply to the text outgoing link 1 or 2 has not sent yet (main thread).
  std::function<void(int link, std::string bytes)> write_to_link;
  // Enables or disables Timer_ModBus_TCP (1) or Timer_ModBus_TCP2 (2).
  std::function<void(int server, bool on)> enable_timer;
  // The command entry (false: the command was not carried out); default SetNewValueToPerem.
  MbCommandFn command;
  // Bound of the white list's host-name look-ups; the service's stop request ends them.
  int whitelist_resolve_ms = 2000;
  const platform::StopSignal* stop = nullptr;
  // Plug the image writer into the change fan-out while this object lives.
  bool register_consumer = true;
};

class ModbusSlave {
 public:
  explicit ModbusSlave(ModbusSlaveEnv env);
  ~ModbusSlave();
  ModbusSlave(const ModbusSlave&) = delete;
  ModbusSlave& operator=(const ModbusSlave&) = delete;

  // Both slot tables back to slot 1 alone ("ClientMB1", "ClientMB2").
  void PrepareLinkSlots();
  // The line settings of both slave ports (name, baud, parity, 8 data bits, 1 stop bit).
  void Setup_MB_slave_ports();
  // Pairs the double points, builds the write index and the white list, opens the serial
  // ports that are switched on, activates the servers and sets their timers.
  void StartModbusSlave(platform::SerialPort* port1, platform::SerialPort* port2);

  // Receive event of slave port p (1 or 2; service thread).
  void ComPortMBSlaveRxChar(int p, platform::SerialPort& port, size_t count);
  void ComPortMBSlaveRxChar1(platform::SerialPort& port, size_t count) { ComPortMBSlaveRxChar(1, port, count); }
  void ComPortMBSlaveRxChar2(platform::SerialPort& port, size_t count) { ComPortMBSlaveRxChar(2, port, count); }
  // Socket events of server k (service thread).
  void ModbusTcpSlaveConnect(int k, platform::ConnId id, const std::string& address);
  void ModbusTcpSlaveDisconnect(int k, platform::ConnId id);
  void ModbusTcpSlaveRead(int k, platform::ConnId id, std::string_view bytes);
  // Bytes outgoing link k received (main thread).
  void ModbusTcpSlaveLinkRead(int k, std::string_view bytes);
  // The 80 ms step of server k (main thread).
  void ModbusTcpSlaveTimer(int k);

  // The same events under the names of the two servers. Read: from_link false takes the
  // socket's bytes, true the text the outgoing link delivered (the id is then not used).
  void ModbusTcpSlave1Connect(platform::ConnId id, const std::string& a) { ModbusTcpSlaveConnect(1, id, a); }
  void ModbusTcpSlave2Connect(platform::ConnId id, const std::string& a) { ModbusTcpSlaveConnect(2, id, a); }
  void ModbusTcpSlave1Disconnect(platform::ConnId id) { ModbusTcpSlaveDisconnect(1, id); }
  void ModbusTcpSlave2Disconnect(platform::ConnId id) { ModbusTcpSlaveDisconnect(2, id); }
  void ModbusTcpSlave1Read(platform::ConnId id, bool from_link, std::string_view text) {
    from_link ? ModbusTcpSlaveLinkRead(1, text) : ModbusTcpSlaveRead(1, id, text);
  }
  void ModbusTcpSlave2Read(platform::ConnId id, bool from_link, std::string_view text) {
    from_link ? ModbusTcpSlaveLinkRead(2, text) : ModbusTcpSlaveRead(2, id, text);
  }
  void ModbusTcpSlave1Timer() { ModbusTcpSlaveTimer(1); }
  void ModbusTcpSlave2Timer() { ModbusTcpSlaveTimer(2); }

  // Deactivates both servers and disables both timers.
  void StopModbusTcp();
  // The stop: StopModbusTcp, and the slave ports the start opened are closed (their receive
  // events end). Safe whether the start ran, failed half-way or never ran.
  void StopModbusSlave();

  MbTcpSlaveServer& Server(int k);
  const MbTagIndex& Index() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamrel
