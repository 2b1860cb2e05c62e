// A running Modbus slave for tests and the benchmark: tags in the process's tag table, the
// listening sockets and serial ports on a service loop thread, the 80 ms steps on a main
// loop thread (or driven by hand), and a recording command entry (or the tag store's own).
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/config.h"
#include "modbus/mb_slave.h"
#include "platform/loop.h"
#include "platform/serial_port.h"
#include "platform/tcp_server.h"
#include "platform/timer.h"

namespace tamrel::test {

class MbSlaveHarness {
 public:
  struct Options {
    int station = 1;
    bool tcp1 = true;
    bool rtu1 = false;
    bool tcp2 = false;
    bool rtu2 = false;
    bool link1 = false;  // ClientMB1_on
    bool timers = true;  // run the steps on a main loop thread
    int timer_ms = 80;
    bool white_list = false;
    std::vector<std::string> white_entries;
    std::string com1;  // serial port 1 device path; "" off
    std::string com1_baud = "9600";
    bool full_start_done = true;
    bool real_command_entry = false;  // the tag store's SetNewValueToPerem, not the recorder
  };

  explicit MbSlaveHarness(Options o);
  ~MbSlaveHarness();

  // Adds a tag before Start(); returns its number.
  int AddTag(const std::string& name, int type_reg, int addr, int type4 = 0, int napravl = 0);
  // Loads the tags and starts the slave.
  void Start();
  // Writes a value text into the images through the fan-out consumer.
  void SetValue(int n, const std::string& text);

  int port1() const { return sock1_.active() ? sock1_.local_port() : 0; }
  int port2() const { return sock2_.active() ? sock2_.local_port() : 0; }
  bool SerialOpen(int p) const { return (p == 1 ? com1_ : com2_).is_open(); }
  ModbusSlave& slave() { return *slave_; }
  TProjectConfig& config() { return cfg_; }

  std::vector<std::pair<std::string, std::string>> Commands();
  void ClearCommands();
  // Texts written to the outgoing links (link number, bytes).
  std::vector<std::pair<int, std::string>> LinkWrites();

  std::atomic<bool> full_start_done{true};
  std::atomic<bool> save_log{false};

 private:
  Options opt_;
  TProjectConfig cfg_;
  std::vector<std::tuple<std::string, int, int, int, int>> tags_;
  platform::Loop service_loop_, main_loop_;
  std::thread service_thread_, main_thread_;
  platform::TcpServerSocket sock1_{service_loop_}, sock2_{service_loop_};
  platform::SerialPort com1_, com2_;
  std::unique_ptr<ModbusSlave> slave_;
  std::unique_ptr<platform::Timer> t1_, t2_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> cmds_;
  std::vector<std::pair<int, std::string>> link_writes_;
};

}  // namespace tamrel::test
