// The lost-server probe: a short-lived thread that tries once to reach a server the last
// synchronous read found lost, as the build would: its server object (a remote one named by
// ProgID looked up in its computer's server browser when its class id is not known) and a
// group, added and removed again. It reports when it could; a server that can be created but
// takes no group is no use to a rebuild.
//
// Also here: the server browser's list, which the build and the probe both read.
#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "opcda/com/guid.h"
#include "opcda/com/runtime.h"

namespace tamrel {

// The name of the client's group in every server.
inline constexpr const char* kOpcGroupName = "MyGroupPP";

// The identity of a lost server (Lost_OPC_computer, Lost_OPC_server, Lost_OPC_guid) and the
// update rate of its group.
struct TLostOpcServer {
  std::string computer;
  std::string server;
  com::Guid guid;
  int interval = 500;
};

// One server listed by a computer's server browser.
struct TListedOpcServer {
  size_t index = 0;  // position in the browser's list, from 0
  com::Guid clsid;
  std::string progid;
  std::string clsid_text;
};
// The servers of the OPC DA 2.0, 3.0 and 1.0 categories on that computer, in the browser's
// order (a server whose details cannot be read is left out, its position kept). Raises com::ComError when the
// browser cannot be had or cannot list.
std::vector<TListedOpcServer> BrowseOpcServers(com::IComRuntime& rt, const std::string& computer);
// The class id of the last listed server with that ProgID; false when none has it.
bool FindListedOpcServer(const std::vector<TListedOpcServer>& list, const std::string& progid, com::Guid& clsid);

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

  // The probe itself (the thread's body): true when an IOPCServer was obtained and took a
  // group.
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
