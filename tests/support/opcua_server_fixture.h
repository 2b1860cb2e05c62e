// The OPC UA server of the client bridge's tests: tests/support/opcua_server_fixture.js on
// node-opcua, on 127.0.0.1:port, with variables of every value type under numeric, text and
// GUID node ids in namespace 1 (kUaFixtureNodes), values set or scripted by the test, a
// journal of client writes and links it can drop. A test kills it and starts a new one on the
// same port to take the server away and bring it back.
#pragma once
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/node_program.h"

namespace tamrel::test {

// The variables: node id, data type, first value.
struct UaFixtureNode {
  const char* id;
  const char* type;
  double first;
};
inline constexpr UaFixtureNode kUaFixtureNodes[] = {
    {"ns=1;i=1001", "Boolean", 1},
    {"ns=1;i=1002", "Int32", -7},
    {"ns=1;i=1003", "Double", 2.5},
    {"ns=1;i=1004", "Float", 1.5},
    {"ns=1;i=1005", "String", 0},
    {"ns=1;i=1006", "UInt16", 9},
    {"ns=1;s=Tank", "Double", 10.25},
    {"ns=1;s=Pump", "Boolean", 0},
    {"ns=1;s=Counter", "Int32", 100},
    {"ns=1;g=0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "Double", 0.125},
    {"ns=1;g=01234567-89AB-CDEF-0123-456789ABCDEF", "Int32", 42},
    {"ns=1;g=FEDCBA98-7654-3210-FEDC-BA9876543210", "Boolean", 1},
};

class OpcUaServerFixture : public NodeProgram {
 public:
  // With a user, sessions must log in with that user name and password.
  explicit OpcUaServerFixture(int port, const std::string& user = "", const std::string& password = "");

  // A value with its status code and source time (ms since 1970; now when not given).
  bool Set(const std::string& node, const nlohmann::json& value, uint32_t status = 0,
           std::optional<long long> src_ms = std::nullopt);
  nlohmann::json ReadNode(const std::string& node) { return Request({{"op", "read"}, {"node", node}}); }
  // The writes of clients so far: [{node, type, value}].
  nlohmann::json Writes() { return Request({{"op", "writes"}})["writes"]; }
  // Open sessions and the user names of every activation so far.
  nlohmann::json Sessions() { return Request({{"op", "sessions"}}); }
  // Cuts every client's link.
  bool Drop() { return Request({{"op", "drop"}}).value("ok", false); }
};

}  // namespace tamrel::test
