// One IEC 101 slave channel (Tiec101_slave_thread): a serial port served by its own thread,
// which reads the master's requests, lets the link layer answer them and writes each reply;
// an executed command is handed to the command entry of the tag store on this thread before
// its confirmation is written, and one the command entry did not carry out is confirmed
// negatively. The channel owns its port, its protocol object and its copy of
// the point table, which the value hook writes through SetValue.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/config.h"
#include "iec101/asdu101.h"
#include "iec101/link101.h"
#include "iec101/points101.h"
#include "platform/serial_port.h"
#include "platform/stop_signal.h"

namespace tamrel::iec101 {

// The exchange-log text of a read ("<- " and the octets).
std::string ReadLogText(const uint8_t* p, size_t n);
// "baud=…parity=…data=8stop=1" from a channel's configuration.
std::string LineSettingsText(const TIEC101_slave_cfg& cfg);

class Tiec101_slave_thread {
 public:
  static constexpr int kStartPauseMs = 190;
  static constexpr int kErrorPauseMs = 5000;
  static constexpr size_t kReadBufSize = 4096;

  Tiec101_slave_thread(int nom_cli, const TIEC101_slave_cfg& cfg, std::vector<Tiec101_tag> points);
  ~Tiec101_slave_thread();
  Tiec101_slave_thread(const Tiec101_slave_thread&) = delete;
  Tiec101_slave_thread& operator=(const Tiec101_slave_thread&) = delete;

  void Resume();     // starts the thread
  void Terminate();  // asks it to end; a pending read or pause ends at once
  void WaitFor();    // joins it

  // Set while the port is open and the loop runs.
  bool start_ok() const { return start_ok_.load(std::memory_order_acquire); }
  // Set while the thread runs, the port open or still awaited: the value hook keeps the
  // points current.
  bool accepting_values() const { return accepting_values_.load(std::memory_order_acquire); }
  int nom_cli() const { return nom_cli_; }
  TPoints101& points() { return points_; }

 private:
  void Execute();
  bool OpenPort(bool log_failure);
  // "IEC 101: канал N "name": ", the head of the channel's lines in the service log.
  std::string ChannelText() const;
  void LogCutAddresses() const;
  void Exchange101();
  void Answer();
  void HandOffCommand();
  void Log101ToFile(std::string_view text) const;

  const int nom_cli_;
  const TIEC101_slave_cfg cfg_;
  TPoints101 points_;
  TIecDevice IecDeviceTmp;
  TIEC101 iec101_slv{points_};
  TASDUBuf r_asduBuf, t_asduBuf;
  platform::SerialPort port_;
  platform::StopSignal stop_;
  std::atomic<bool> start_ok_{false};
  std::atomic<bool> accepting_values_{false};
  std::vector<uint8_t> READ_BUFF;
  std::thread th_;
};

}  // namespace tamrel::iec101
