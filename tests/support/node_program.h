// A Node.js program of the tests (an independent OPC UA peer on node-opcua) run as a child
// process: requests go to its stdin and answers come from its stdout, one JSON line each.
// Lines with a member "ev" are events: the one named at construction marks the program
// ready, "failed" marks it failed, any other is queued for NextEvent.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tamrel::test {

class NodeProgram {
 public:
  // script: relative to the source tree.
  NodeProgram(const std::string& script, const std::vector<std::string>& args, std::string ready_event);
  virtual ~NodeProgram();
  NodeProgram(const NodeProgram&) = delete;
  NodeProgram& operator=(const NodeProgram&) = delete;

  // Waits for the ready event; false when the program failed, ended or the time ran out.
  bool Ready(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // One request and its answer ({"ok":false,"error":"timeout"} when none comes).
  nlohmann::json Request(const nlohmann::json& req,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The next event, or null when none comes in time.
  nlohmann::json NextEvent(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Kills the program at once (SIGKILL) and reaps it.
  void Kill();
  pid_t pid() const { return pid_; }

 private:
  void ReaderLoop();
  nlohmann::json Wait(std::deque<nlohmann::json>& q, std::chrono::milliseconds limit);
  void Reap(int wait_ms);

  std::string ready_event_;
  pid_t pid_ = -1;
  int in_fd_ = -1;   // the child's stdin
  int out_fd_ = -1;  // the child's stdout
  std::thread reader_;
  std::mutex mu_;
  std::deque<nlohmann::json> replies_, events_;
  bool ready_ = false, failed_ = false;
};

// The node-opcua installation of the tree (platform/standins/node_modules).
std::string NodeModulesDir();
// False when Node.js or node-opcua is not installed (tools/install-deps.sh installs both).
bool NodeOpcUaAvailable();

}  // namespace tamrel::test
