/*
 * Wires the slave's parts into one object: two TCP servers and two RTU serial slaves share one
 * process environment (tag index and command entry) and one white list. StartModbusSlave later
 * fills the index and white list and opens ports and sockets. The service module's events are
 * routed by server or port number into these parts. A background thread retries ports that failed
 * to open, and StopOpener must join it before Impl is destroyed; the destructor and
 * StopModbusSlave both call it.
 */
#include "modbus/mb_slave.h"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/consumers.h"
#include "core/log.h"
#include "core/value_path.h"

namespace tamrel {

namespace {

// Pause between attempts to open a slave port again whose line hung up.
constexpr int kSlavePortReopenMs = 1000;

// The peer's port when the socket layer reports one.
template <class S>
int RemotePortOf(const S& s, platform::ConnId id) {
  // The requires-expression is decided at compile time: a socket type without remote_port yields
  // 0.
  if constexpr (requires { s.remote_port(id); }) {
    return static_cast<int>(s.remote_port(id));
  } else {
    (void)s, (void)id;
    return 0;
  }
}

}  // namespace

struct ModbusSlave::Impl {
  // The I/O a TCP server sees: sends and closes go to the listening socket of server k, and
  // replies meant for the outgoing link go to write_to_link with k (1 or 2).
  struct TcpSide final : IMbTcpIo {
    Impl* owner = nullptr;
    int k = 1;
    platform::TcpServerSocket* sock = nullptr;
    std::unique_ptr<MbTcpSlaveServer> server;
    bool Send(MbConnId id, std::string_view bytes) override { return sock && sock->send(id, bytes); }
    void Close(MbConnId id) override {
      if (!sock) return;
      platform::Loop* loop = owner->env.socket_loop;
      // A close asked from outside the socket loop is posted and runs later, with the socket
      // pointer copied into the task. With no loop, or when already on it, the close runs at once.
      if (loop && !loop->in_loop()) {
        platform::TcpServerSocket* s = sock;
        loop->post([s, id] { s->close(id); });
      } else {
        sock->close(id);
      }
    }
    void WriteToLink(std::string bytes) override {
      if (owner->env.write_to_link) owner->env.write_to_link(k, std::move(bytes));
    }
  };
  struct SerialSide {
    std::string settings;  // line settings text
    std::unique_ptr<MbRtuSerialSlave> slave;
    platform::SerialPort* port = nullptr;  // the port the start opened
  };
  // Opens slave port p by its name with its settings and time-outs; false when it cannot.
  bool OpenSerial(int p, const std::string& name) {
    // Precondition: serial[p].port is set; StartModbusSlave sets it before the first call.
    platform::SerialPort& port = *serial[p].port;
    if (!port.is_open() && !port.open(name)) return false;
    // Empty settings (Setup_MB_slave_ports not run) leave the line as it is. A failed configure
    // closes the port, so the next retry opens it afresh.
    if (!serial[p].settings.empty() && !port.configure(serial[p].settings)) {
      port.close();
      return false;
    }
    platform::SerialTimeouts to;
    to.read_interval = platform::SerialTimeouts::kNoWait;
    to.write_total_constant = 1000;
    port.set_timeouts(to);
    return true;
  }
  // Ports that could not be opened at start are tried again by name every second until
  // they open or the slave stops.
  void OpenLater(std::vector<std::pair<int, std::string>> waiting) {
    // An earlier opener is stopped and joined first, so at most one retry thread runs.
    StopOpener();
    opener_stop = std::make_unique<platform::StopSignal>();
    opener = std::thread([this, waiting = std::move(waiting)]() mutable {
      // The wait comes first, so the first retry is a second after start. A false result from
      // sleep_ms, the service's stop request or an empty list ends the thread.
      while (!waiting.empty() && opener_stop->sleep_ms(kSlavePortReopenMs) &&
             !(env.stop && env.stop->requested())) {
        for (auto it = waiting.begin(); it != waiting.end();) {
          if (!OpenSerial(it->first, it->second)) {
            ++it;
            continue;
          }
          Write_log("ComPortMBSlave" + std::to_string(it->first + 1) + " " + it->second + ": порт открыт",
                    "log_service.txt");
          // erase returns the next element, so no waiting port is skipped.
          it = waiting.erase(it);
        }
      }
    });
  }
  void StopOpener() {
    if (opener_stop) opener_stop->request();
    if (opener.joinable()) opener.join();
  }

  ModbusSlaveEnv env;
  MbTagIndex index;
  MbProcessEnv penv;
  MbWhiteList white_list;
  ModbusImagesConsumer consumer;
  TcpSide tcp[2];
  SerialSide serial[2];
  std::thread opener;
  std::unique_ptr<platform::StopSignal> opener_stop;

  // Members initialise in declaration order: env is set before consumer reads *env.core, which the
  // ModbusSlave constructor has already defaulted.
  explicit Impl(ModbusSlaveEnv e) : env(std::move(e)), consumer(*env.core) {}
  // k == 2 selects the second side; any other k selects the first.
  TcpSide& Tcp(int k) { return tcp[k == 2 ? 1 : 0]; }
};

ModbusSlave::ModbusSlave(ModbusSlaveEnv env) {
  if (!env.core) env.core = &Core();
  if (!env.config) env.config = &MutableConfig();
  if (!env.command)
    env.command = [](const std::string& name, const std::string& value) { return SetNewValueToPerem(name, value); };
  impl_ = std::make_unique<Impl>(std::move(env));
  Impl& m = *impl_;
  // The servers and serial slaves receive penv, whose index pointer stays on m.index. They
  // therefore look up whatever index StartModbusSlave assigns later.
  m.penv.index = &m.index;
  m.penv.command = m.env.command;
  const TProjectConfig& c = *m.env.config;
  const MbSlaveFlags flags{m.env.full_start_done, m.env.save_log};
  for (int k = 0; k < 2; ++k) {
    auto& t = m.tcp[k];
    t.owner = &m;
    t.k = k + 1;
    t.sock = k == 0 ? m.env.socket1 : m.env.socket2;
    MbTcpSlaveServer::Settings s;
    s.server = k + 1;
    s.rtu = k == 0 ? c.MB_slave_tcp1_rtu : c.MB_slave_tcp2_rtu;
    s.station_address = c.StationAddress;
    s.white_list = &m.white_list;
    t.server = std::make_unique<MbTcpSlaveServer>(s, m.penv, t, flags);
  }
  // Captures m by reference, and a missing callback counts as satisfied. With neither set,
  // requests are answered at once.
  auto ready = [&m] {
    return (!m.env.service_ready || m.env.service_ready()) &&
           (!m.env.full_start_done || m.env.full_start_done());
  };
  for (int p = 0; p < 2; ++p)
    m.serial[p].slave = std::make_unique<MbRtuSerialSlave>(
        MbRtuSerialSlave::Settings{p + 1, c.StationAddress}, m.penv, ready);
  if (m.env.register_consumer) Consumers().modbus_images.Set(&m.consumer);
}

ModbusSlave::~ModbusSlave() {
  impl_->StopOpener();
  // Clears the registration only while it still points at this consumer, so one registered later
  // by another object is kept.
  if (impl_->env.register_consumer && &Consumers().modbus_images.Get() == &impl_->consumer)
    Consumers().modbus_images.Set(nullptr);
}

void ModbusSlave::PrepareLinkSlots() {
  impl_->tcp[0].server->Reset();
  impl_->tcp[1].server->Reset();
}

void ModbusSlave::Setup_MB_slave_ports() {
  const TProjectConfig& c = *impl_->env.config;
  impl_->serial[0].settings = MbSlaveLineSettings(c.MB_slave_com1_baud, c.MB_slave_com1_parity);
  // Port 2's baud is held as a number in the configuration, so it is turned into text for the same
  // matching.
  impl_->serial[1].settings =
      MbSlaveLineSettings(std::to_string(c.MB_slave_com2_baud), c.MB_slave_com2_parity);
  for (auto& sp : impl_->serial) {
    platform::SerialSettings line;
    // When the text does not parse, the silence keeps its default rate.
    if (platform::ParseSerialSettings(sp.settings, line)) sp.slave->SetBaud(line.baud);
  }
}

void ModbusSlave::StartModbusSlave(platform::SerialPort* port1, platform::SerialPort* port2) {
  Impl& m = *impl_;
  TProjectConfig& c = *m.env.config;
  // The pairing runs before the index is built, so that the index sees the tags it rewrites;
  // nothing is answered before the start-up has finished.
  PairDoublePoints(*m.env.core, c);
  // The index is rebuilt on each start after the pairing, and the servers see it through penv's
  // pointer.
  m.index = BuildMbTagIndex(*m.env.core);
  {
    std::vector<std::string> wl;
    // Entries are read from index 1, and n is capped at size - 1. With an empty list, n is -1 and
    // no entry is read.
    const int n = std::min<int>(c.IP_white_list_count, static_cast<int>(c.IP_white_list.size()) - 1);
    for (int i = 1; i <= n; ++i) wl.push_back(c.IP_white_list[static_cast<size_t>(i)].IP_);
    m.white_list.Build(c.IP_white_list_enabled, wl, m.env.whitelist_resolve_ms, m.env.stop);
  }
  // 1: the serial ports; a port that cannot be opened is logged and tried again.
  platform::SerialPort* ports[2] = {port1, port2};
  std::vector<std::pair<int, std::string>> waiting;
  for (int p = 0; p < 2; ++p) {
    platform::SerialPort* port = ports[p];
    if (!port) continue;
    // The port is recorded even when switched off, so StopModbusSlave still closes it.
    m.serial[p].port = port;
    try {
      const bool on = p == 0 ? c.MB_slave_com1_on : c.MB_slave_com2_on;
      if (!on) {
        port->close();
        continue;
      }
      const std::string& name = p == 0 ? c.MB_slave_com1_port : c.MB_slave_com2_port;
      // A line that hangs up is opened again by its name; the loss is logged once.
      port->reopen_on_hangup(kSlavePortReopenMs, [p, name](bool up) {
        Write_log("ComPortMBSlave" + std::to_string(p + 1) + " " + name +
                      (up ? ": линия снова открыта" : ": линия потеряна, порт закрыт"),
                  "log_service.txt");
      });
      // A port that fails to open is logged once here and then retried every second by OpenLater.
      if (!m.OpenSerial(p, name)) {
        Write_log("ComPortMBSlave" + std::to_string(p + 1) + " " + name + ": порт не открыт", "log_service.txt");
        waiting.emplace_back(p, name);
      }
    } catch (...) {
    }
  }
  if (!waiting.empty()) m.OpenLater(std::move(waiting));
  // 2: the servers share one guard: a server that cannot listen ends the step.
  try {
    // One try spans both servers: a failed activation of server 1 skips server 2's activation and
    // its timer as well.
    for (int k = 1; k <= 2; ++k) {
      auto& t = m.Tcp(k);
      const bool tcp_on = k == 1 ? c.MB_slave_tcp1_on : c.MB_slave_tcp2_on;
      const bool link_on = k == 1 ? c.ClientMB1_on : c.ClientMB2_on;
      const int port = k == 1 ? c.MB_slave_tcp1_port : c.MB_slave_tcp2_port;
      // The timer also runs when only the outgoing link is on, since the link feeds the server
      // without a socket.
      if (tcp_on || link_on) {
        if (tcp_on) {
          std::string err = "no socket";
          if (!t.sock || !t.sock->activate(port, &err)) {
            // Logged as the IEC 104 server logs its port.
            Write_log("Ошибка Открытия порта Modbus TCP " + std::to_string(k) + " (" + std::to_string(port) +
                          ") " + err,
                      "log_service.txt");
            throw std::runtime_error(err);
          }
        }
        if (m.env.enable_timer) m.env.enable_timer(k, true);
      } else {
        if (t.sock) t.sock->deactivate();
        if (m.env.enable_timer) m.env.enable_timer(k, false);
      }
    }
  } catch (...) {
  }
}

void ModbusSlave::ComPortMBSlaveRxChar(int p, platform::SerialPort& port, size_t /*count*/) {
  // p == 2 selects port 2; any other value selects port 1.
  auto& sp = impl_->serial[p == 2 ? 1 : 0];
  // Each block keeps the time it arrived at, so that the silence between frames is measured
  // on the line and not at this (later) event.
  for (const platform::SerialRxChunk& chunk : port.take_rx_chunks())
    for (const std::string& reply : sp.slave->OnBytes(chunk.bytes, chunk.arrival_us))
      port.write(reply.data(), reply.size());
}

void ModbusSlave::ModbusTcpSlaveConnect(int k, platform::ConnId id, const std::string& address) {
  auto& t = impl_->Tcp(k);
  t.server->OnConnect(id, address, t.sock ? RemotePortOf(*t.sock, id) : 0);
}

void ModbusSlave::ModbusTcpSlaveDisconnect(int k, platform::ConnId id) { impl_->Tcp(k).server->OnDisconnect(id); }

void ModbusSlave::ModbusTcpSlaveRead(int k, platform::ConnId id, std::string_view bytes) {
  impl_->Tcp(k).server->OnRead(id, bytes);
}

void ModbusSlave::ModbusTcpSlaveLinkRead(int k, std::string_view bytes) { impl_->Tcp(k).server->OnLinkRead(bytes); }

void ModbusSlave::ModbusTcpSlaveTimer(int k) { impl_->Tcp(k).server->TimerStep(); }

void ModbusSlave::StopModbusTcp() {
  for (int k = 1; k <= 2; ++k) {
    if (impl_->Tcp(k).sock) impl_->Tcp(k).sock->deactivate();
    if (impl_->env.enable_timer) impl_->env.enable_timer(k, false);
  }
}

void ModbusSlave::StopModbusSlave() {
  // The opener is joined first so that it cannot reopen a port closed just below.
  impl_->StopOpener();
  StopModbusTcp();
  for (auto& sp : impl_->serial) {
    if (sp.port) sp.port->close();
    // Forgetting the port makes a second stop close nothing.
    sp.port = nullptr;
  }
}

MbTcpSlaveServer& ModbusSlave::Server(int k) { return *impl_->Tcp(k).server; }
const MbTagIndex& ModbusSlave::Index() const { return impl_->index; }

}  // namespace tamrel
