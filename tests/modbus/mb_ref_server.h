// A libmodbus TCP server on 127.0.0.1 serving a register block, for comparisons with the
// gateway's slave (one thread, select over every connection, as libmodbus's own examples).
#pragma once
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace tamrel::test {

class MbRefServer {
 public:
  // Registers 0..n-1 hold the given values.
  explicit MbRefServer(const std::vector<uint16_t>& regs);
  ~MbRefServer();
  int port() const { return port_; }

 private:
  void Run();
  std::atomic<bool> stop_{false};
  int listen_fd_ = -1;
  int port_ = 0;
  void* ctx_ = nullptr;
  void* map_ = nullptr;
  std::thread thread_;
};

}  // namespace tamrel::test
