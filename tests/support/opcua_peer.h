// The independent OPC UA client of the tests: tests/support/opcua_client.js on node-opcua,
// run as a child process and driven by one JSON line per request.
#pragma once
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/node_program.h"

namespace tamrel::test {

class OpcUaPeer : public NodeProgram {
 public:
  // Starts the client against opc.tcp://127.0.0.1:port.
  explicit OpcUaPeer(int port);

  // Waits for the session; false when the client failed or the time ran out.
  bool Connected(std::chrono::milliseconds limit = std::chrono::seconds(30)) { return Ready(limit); }

  nlohmann::json Browse(const std::string& node) { return Request({{"op", "browse"}, {"node", node}}); }
  nlohmann::json Read(const std::string& node) { return Request({{"op", "read"}, {"node", node}}); }
  nlohmann::json Write(const std::string& node, const std::string& type, const nlohmann::json& v) {
    return Request({{"op", "write"}, {"node", node}, {"type", type}, {"value", v}});
  }
};

}  // namespace tamrel::test
