// A libmodbus TCP server on 127.0.0.1 serving a register block, for comparisons with the
// gateway's slave and as the slave that the polling master talks to (one thread, select over
// every connection, as libmodbus's own examples). Requests are answered, and the tables read
// through With(), under one lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tamrel::test {

class MbRefServer {
 public:
  // Holding and input registers 0..n-1 hold the given values; `bits` coils and discrete
  // inputs, all 0. Port 0: one the kernel picks.
  explicit MbRefServer(const std::vector<uint16_t>& regs, int bits = 0, int port = 0);
  ~MbRefServer();
  int port() const { return port_; }
  // Requests answered so far.
  uint64_t requests() const { return requests_.load(); }
  // Runs f on the server's modbus_mapping_t (passed as void*) under the lock.
  template <class F>
  void With(F&& f) {
    std::lock_guard lk(mu_);
    f(map_);
  }

 private:
  void Run();
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> requests_{0};
  int listen_fd_ = -1;
  int port_ = 0;
  void* ctx_ = nullptr;
  void* map_ = nullptr;
  std::mutex mu_;
  std::thread thread_;
};

}  // namespace tamrel::test
