// A TCP relay of the tests between a client and a server on the loopback address, standing for
// the network path: it passes both directions on as they come, and while held it keeps all
// traffic back without refusing any. What it holds is passed on when it is released, as TCP
// would deliver it: also for a connection whose side has since closed (the close follows the
// data). Held as a stalled path, a side that resets has its held data dropped and the other
// side reset in turn. Held as a frozen server host, what came from the client is already in
// that host's kernel, acknowledged: the server's program gets it when it runs again whatever
// the client did since, a reset included (the program then finds the connection ended), and
// what the server answers to a client that is gone is dropped.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tamrel::test {

class TcpRelay {
 public:
  // Listens on a free loopback port and connects each client to 127.0.0.1:target.
  explicit TcpRelay(uint16_t target);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  uint16_t port() const { return port_; }
  bool ok() const { return listen_fd_ >= 0; }
  enum class Fault { kStalledPath, kFrozenHost };
  void Hold(Fault fault = Fault::kStalledPath);
  void Release();
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }

 private:
  void Run();

  uint16_t target_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> held_{false};
  std::atomic<bool> frozen_host_{false};
  std::atomic<bool> quit_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace tamrel::test
