// The OPC UA server of the client bridge's tests: tests/support/opcua_server_fixture.js on
// node-opcua, on 127.0.0.1:port, with variables of every value type under numeric, text and
// GUID node ids in namespace 1 (kUaFixtureNodes, and as many more Double variables as asked
// for), values set or scripted by the test, a journal of client writes and links it can drop.
// A test kills it and starts a new one on the same port to take the server away and bring it
// back; one may grant no publishing interval below a second, as a slow server does, lack some
// of the variables or refuse writes to some.
#pragma once
#include <optional>
#include <string>
#include <vector>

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
    {"ns=1;i=1007", "SByte", -5},
    {"ns=1;i=1008", "Byte", 200},
    {"ns=1;i=1009", "Int16", -300},
    {"ns=1;i=1010", "UInt32", 4000000},
    {"ns=1;i=1011", "UInt32", 3000000000.0},
    {"ns=1;i=1012", "Int64", 5},
};

// The first of the extra variables: ns=1;i=kUaFixtureExtraBase + k, k = 1..extra, value k.
inline constexpr int kUaFixtureExtraBase = 100000;

struct UaFixtureOptions {
  // With a user, sessions must log in with that user name and password.
  std::string user, password;
  int min_publishing_ms = 0;  // the shortest publishing interval granted (0: the default)
  int extra = 0;              // extra Double variables
  // Variables of kUaFixtureNodes left out ("ns=1;s=Tank"), as a server whose address space
  // has changed.
  std::vector<std::string> without{};
  // Variables a client may read but not write (a write gets BadNotWritable).
  std::vector<std::string> read_only{};
};

class OpcUaServerFixture : public NodeProgram {
 public:
  // With a user, sessions must log in with that user name and password.
  explicit OpcUaServerFixture(int port, const std::string& user = "", const std::string& password = "");
  OpcUaServerFixture(int port, const UaFixtureOptions& options);

  // A value with its status code and source time (ms since 1970; now when not given).
  bool Set(const std::string& node, const nlohmann::json& value, uint32_t status = 0,
           std::optional<long long> src_ms = std::nullopt);
  nlohmann::json ReadNode(const std::string& node) { return Request({{"op", "read"}, {"node", node}}); }
  // The writes of clients so far: [{node, type, value}].
  nlohmann::json Writes() { return Request({{"op", "writes"}})["writes"]; }
  // The timeoutHint (ms) of every write request so far.
  nlohmann::json Hints() { return Request({{"op", "hints"}})["hints"]; }
  // Open sessions and the user names of every activation so far.
  nlohmann::json Sessions() { return Request({{"op", "sessions"}}); }
  // Cuts every client's link.
  bool Drop() { return Request({{"op", "drop"}}).value("ok", false); }
};

}  // namespace tamrel::test
