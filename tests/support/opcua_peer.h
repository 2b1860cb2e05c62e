// The independent OPC UA client of the tests: tests/support/opcua_client.js on node-opcua,
// run as a child process and driven by one JSON line per request.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace tamrel::test {

class OpcUaPeer {
 public:
  // Starts the client against opc.tcp://127.0.0.1:port.
  explicit OpcUaPeer(int port);
  ~OpcUaPeer();
  OpcUaPeer(const OpcUaPeer&) = delete;
  OpcUaPeer& operator=(const OpcUaPeer&) = delete;

  // Waits for the session; false when the client failed or the time ran out.
  bool Connected(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // One request and its answer ({"ok":false,"error":"timeout"} when none comes).
  nlohmann::json Request(const nlohmann::json& req,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The next subscription event, or null when none comes in time.
  nlohmann::json NextEvent(std::chrono::milliseconds limit = std::chrono::seconds(10));

  nlohmann::json Browse(const std::string& node) { return Request({{"op", "browse"}, {"node", node}}); }
  nlohmann::json Read(const std::string& node) { return Request({{"op", "read"}, {"node", node}}); }
  nlohmann::json Write(const std::string& node, const std::string& type, const nlohmann::json& v) {
    return Request({{"op", "write"}, {"node", node}, {"type", type}, {"value", v}});
  }

 private:
  void ReaderLoop();
  nlohmann::json Wait(std::deque<nlohmann::json>& q, std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int in_fd_ = -1;   // the child's stdin
  int out_fd_ = -1;  // the child's stdout
  std::thread reader_;
  std::mutex mu_;
  std::deque<nlohmann::json> replies_, events_;
  bool connected_ = false, failed_ = false;
};

// The node-opcua installation of the tree (platform/standins/node_modules).
std::string NodeModulesDir();
// False when Node.js or node-opcua is not installed (tools/install-deps.sh installs both).
bool NodeOpcUaAvailable();

}  // namespace tamrel::test
