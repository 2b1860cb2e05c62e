// The lost-server probe: a short-lived thread that tries once to create the server object of
// the server the last synchronous read found lost, and reports when it could.
#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "opcda/com/guid.h"
#include "opcda/com/runtime.h"

namespace tamrel {

// The identity of a lost server (Lost_OPC_computer, Lost_OPC_server, Lost_OPC_guid).
struct TLostOpcServer {
  std::string computer;
  std::string server;
  com::Guid guid;
};

class TOPC_Connect_Thread {
 public:
  // `obtained` runs on the probe thread when the server object could be created.
  TOPC_Connect_Thread(com::IComRuntime& rt, TLostOpcServer lost, std::function<void()> obtained);
  ~TOPC_Connect_Thread();  // joins
  TOPC_Connect_Thread(const TOPC_Connect_Thread&) = delete;
  TOPC_Connect_Thread& operator=(const TOPC_Connect_Thread&) = delete;

  void Start();
  bool Done() const { return done_.load(); }
  void Join();

  // The probe itself (the thread's body): true when an IOPCServer was obtained.
  static bool Probe(com::IComRuntime& rt, const TLostOpcServer& lost);

 private:
  void Execute();

  com::IComRuntime& rt_;
  const TLostOpcServer lost_;
  std::function<void()> obtained_;
  std::atomic<bool> done_{false};
  std::thread th_;
};

}  // namespace tamrel
