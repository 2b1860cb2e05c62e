// A libmodbus RTU device on a tty (one end of a pty pair, or the pty of a socat TCP-to-pty
// bridge): requests are framed by a silence of 5 ms and answered by libmodbus
// (modbus_reply) only when they carry its slave address, so several such devices can share a
// bus. Every request it received is kept with its arrival time. A script of per-request
// delays makes it answer late (with the registers as they were when the request came) or
// not at all.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tamrel::test {

class MbRtuRefServer {
 public:
  static constexpr int kSilent = -1;

  MbRtuRefServer(const std::string& tty, int slave, const std::vector<uint16_t>& regs, int bits = 0);
  ~MbRtuRefServer();
  bool ok() const { return ok_; }
  // Runs f on the modbus_mapping_t (passed as void*) under the lock.
  template <class F>
  void With(F&& f) {
    std::lock_guard lk(mu_);
    f(map_);
  }
  uint16_t Register(int address);
  int Coil(int address);
  void SetRegister(int address, uint16_t value);

  struct Request {
    std::string bytes;
    std::chrono::steady_clock::time_point at;
  };
  // Requests addressed to this device, in order.
  std::vector<Request> Requests();
  // The next requests to this device: a delay before its answer in ms, or kSilent.
  void Script(std::deque<int> delays);

 private:
  void Run();
  void Serve(const std::string& frame);

  int slave_;
  bool ok_ = false;
  void* ctx_ = nullptr;
  void* map_ = nullptr;
  std::mutex mu_;
  std::vector<Request> requests_;
  std::deque<int> script_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tamrel::test
