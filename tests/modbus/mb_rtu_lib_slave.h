// A Modbus RTU slave as libmodbus itself runs one: modbus_receive and modbus_reply on a tty
// (here the pty of a socat TCP-to-pty bridge). As on an RS-485 bus, libmodbus takes the
// frame after a request for another slave to be that slave's answer and ignores it too; so a
// device that is sent the requests of others loses its own requests that follow them.
// Counts what it answered and what it ignored.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tamrel::test {

class MbRtuLibSlave {
 public:
  MbRtuLibSlave(const std::string& tty, int slave, const std::vector<uint16_t>& regs);
  ~MbRtuLibSlave();
  bool ok() const { return ok_; }
  // Frames answered, and frames libmodbus ignored (requests for another slave, and the frame
  // after each of them).
  uint64_t answered() const { return answered_.load(); }
  uint64_t ignored() const { return ignored_.load(); }
  void SetRegister(int address, uint16_t value);

 private:
  void Run();

  bool ok_ = false;
  void* ctx_ = nullptr;
  void* map_ = nullptr;
  std::mutex mu_;
  std::atomic<uint64_t> answered_{0}, ignored_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tamrel::test
