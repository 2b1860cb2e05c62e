/*
 * Runs a Modbus slave in a test harness, close to the way the service module wires it. The
 * constructor clears the shared tag table and images and starts a service loop and a main loop on
 * their own threads. AddTag only queues tag descriptions. Start then writes them into the tag
 * table, fills the config from the options and routes socket, serial and timer events to the
 * slave. It starts the slave on the service loop. Link writes and commands are recorded under a
 * mutex for the accessors to copy. The destructor stops the event sources before it destroys the
 * slave and joins the loops.
 */
#include "tests/modbus/mb_harness.h"

#include "core/tag.h"

namespace tamrel::test {

// The shared core and images are reset before the loop threads start, so no earlier test's tags
// are seen.
MbSlaveHarness::MbSlaveHarness(Options o) : opt_(std::move(o)) {
  full_start_done = opt_.full_start_done;
  Core().Reset();
  MbClearImages();
  service_thread_ = std::thread([this] { service_loop_.run(); });
  main_thread_ = std::thread([this] { main_loop_.run(); });
}

// Timers, sockets and serial ports are stopped before the slave is destroyed, because their
// callbacks hold a raw pointer to it. The loops are shut down and joined only after that.
MbSlaveHarness::~MbSlaveHarness() {
  if (t1_) t1_->disable();
  if (t2_) t2_->disable();
  sock1_.deactivate();
  sock2_.deactivate();
  com1_.close();
  com2_.close();
  slave_.reset();
  t1_.reset();
  t2_.reset();
  service_loop_.shutdown();
  main_loop_.shutdown();
  service_thread_.join();
  main_thread_.join();
  Core().Reset();
  MbClearImages();
}

// The returned number is 1-based; it is the Tx_arr index Start gives this tag.
int MbSlaveHarness::AddTag(const std::string& name, int type_reg, int addr, int type4, int napravl) {
  tags_.emplace_back(name, type_reg, addr, type4, napravl);
  return static_cast<int>(tags_.size());
}

void MbSlaveHarness::Start() {
  CoreContext& core = Core();
  for (size_t i = 0; i < tags_.size(); ++i) {
    Tx2& t = core.Tx_arr[static_cast<int>(i + 1)];
    // Tag i of the list becomes tag i + 1 in the table, all in slot 1; EndLoad is told how many
    // were written.
    auto& [name, type_reg, addr, type4, napravl] = tags_[i];
    t.perem = name;
    t.slot = 1;
    t.MB_TypeReg = type_reg;
    t.MB_NomerReg = addr;
    t.MB_Type4xxxx = type4;
    t.Napravl_retrans_IEC_or_ModBus = napravl;
  }
  core.EndLoad(static_cast<int>(tags_.size()));

  cfg_.StationAddress = opt_.station;
  cfg_.MB_slave_tcp1_on = opt_.tcp1;
  cfg_.MB_slave_tcp1_port = 0;
  cfg_.MB_slave_tcp1_rtu = opt_.rtu1;
  cfg_.MB_slave_tcp2_on = opt_.tcp2;
  cfg_.MB_slave_tcp2_port = 0;
  cfg_.MB_slave_tcp2_rtu = opt_.rtu2;
  cfg_.ClientMB1_on = opt_.link1;
  cfg_.IP_white_list_enabled = opt_.white_list;
  cfg_.IP_white_list_count = static_cast<int>(opt_.white_entries.size());
  // Entry 0 is an empty placeholder and the listed addresses follow from index 1, matching
  // IP_white_list_count.
  cfg_.IP_white_list.assign(1, {});
  for (auto& e : opt_.white_entries) cfg_.IP_white_list.push_back({e, ""});
  cfg_.MB_slave_com1_on = !opt_.com1.empty();
  cfg_.MB_slave_com1_port = opt_.com1;
  cfg_.MB_slave_com1_baud = opt_.com1_baud;
  cfg_.MB_slave_com1_parity = "None";

  ModbusSlaveEnv env;
  env.socket1 = &sock1_;
  env.socket2 = &sock2_;
  env.socket_loop = &service_loop_;
  env.core = &core;
  env.config = &cfg_;
  // These read the atomics at call time, so a test can change full_start_done or save_log after
  // Start.
  env.full_start_done = [this] { return full_start_done.load(); };
  env.service_ready = [] { return true; };
  env.save_log = [this] { return save_log.load(); };
  env.write_to_link = [this](int link, std::string bytes) {
    std::lock_guard<std::mutex> g(mu_);
    link_writes_.emplace_back(link, std::move(bytes));
  };
  // The timers are created further down, after the slave; the null check covers a call that
  // arrives before then. Timers run only when the options allow them.
  env.enable_timer = [this](int server, bool on) {
    auto& t = server == 1 ? t1_ : t2_;
    if (t) t->set_enabled(on && opt_.timers);
  };
  if (!opt_.real_command_entry)
    env.command = [this](const std::string& p, const std::string& v) {
      std::lock_guard<std::mutex> g(mu_);
      cmds_.emplace_back(p, v);
      return true;
    };
  env.whitelist_resolve_ms = 2000;
  slave_ = std::make_unique<ModbusSlave>(env);
  ModbusSlave* s = slave_.get();
  // The events are routed as the service module routes them.
  for (int k = 1; k <= 2; ++k) {
    (k == 1 ? sock1_ : sock2_)
        .set_events({[s, k](platform::ConnId id, const std::string& a) { s->ModbusTcpSlaveConnect(k, id, a); },
                     [s, k](platform::ConnId id, const std::string& b) { s->ModbusTcpSlaveRead(k, id, b); },
                     [s, k](platform::ConnId id) { s->ModbusTcpSlaveDisconnect(k, id); }});
  }
  com1_.bind_rx_event(service_loop_, [this, s](size_t n) { s->ComPortMBSlaveRxChar(1, com1_, n); });
  com2_.bind_rx_event(service_loop_, [this, s](size_t n) { s->ComPortMBSlaveRxChar(2, com2_, n); });
  // The timers tick on the main loop every opt_.timer_ms, while socket and serial events run on
  // the service loop.
  t1_ = std::make_unique<platform::Timer>(main_loop_, opt_.timer_ms, [s] { s->ModbusTcpSlaveTimer(1); });
  t2_ = std::make_unique<platform::Timer>(main_loop_, opt_.timer_ms, [s] { s->ModbusTcpSlaveTimer(2); });
  // The start runs on the service thread, as the start-up does.
  service_loop_.sync([this, s] {
    s->PrepareLinkSlots();
    s->Setup_MB_slave_ports();
    s->StartModbusSlave(&com1_, &com2_);
  });
}

void MbSlaveHarness::SetValue(int n, const std::string& text) {
  Consumers().modbus_images->Write_MB_images(n, text);
}

// A copy is returned under the lock because the callbacks may append from loop threads meanwhile.
std::vector<std::pair<std::string, std::string>> MbSlaveHarness::Commands() {
  std::lock_guard<std::mutex> g(mu_);
  return cmds_;
}

void MbSlaveHarness::ClearCommands() {
  std::lock_guard<std::mutex> g(mu_);
  cmds_.clear();
}

std::vector<std::pair<int, std::string>> MbSlaveHarness::LinkWrites() {
  std::lock_guard<std::mutex> g(mu_);
  return link_writes_;
}

}  // namespace tamrel::test
