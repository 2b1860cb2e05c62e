// A scripted OPC UA client library for the bridge's table tests: the entry table of
// opc_ua_cli4 on an in-memory state the test sets (link state, connect answer, one value per
// tag, failures), recording every call but the polls as one line.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bridges/opcua_client_lib.h"

namespace tamrel::test {

struct FakeUaValue {
  bool changed = false;
  int32_t type = 10;
  uint32_t status = 0;
  bool b = false;
  int32_t i = 0;
  double d = 0;
  int64_t src = 0, srv = 0;
};

// One add_tag_to_cli_with_numeric_dll call.
struct FakeUaTagCall {
  int32_t c, t, ns, kind, numeric, length;
  std::array<uint8_t, 350> buf;
};

// One write_tag_dll call.
struct FakeUaWrite {
  int32_t c, t, type;
  double d;
  int32_t i;
  bool b;
  bool operator==(const FakeUaWrite&) const = default;
};

class FakeUaCli {
 public:
  FakeUaCli();   // becomes the library the entries reach
  ~FakeUaCli();
  static UaCliEntries Entries();

  // Scripted state (any thread).
  void SetValue(int c, int t, const FakeUaValue& v);
  void SetState(int c, int32_t state);
  void SetConnectResult(int32_t r);
  void FailQueriesOf(int c, bool on);  // Get_is_changed_tag_dll raises for connection c
  void FailWrites(bool on);

  std::vector<std::string> Calls();
  std::vector<FakeUaTagCall> TagCalls();
  std::vector<FakeUaWrite> Writes();
  // The last connect buffer and its three lengths.
  std::string ConnectBuffer();
  std::array<int32_t, 3> ConnectLengths();
  int Deletes(int c);

  std::mutex mu;
  std::map<std::pair<int, int>, FakeUaValue> values;
  std::map<int, int32_t> state;
  std::map<int, bool> failing;
  int32_t connect_result = 0;
  bool fail_writes = false;
  std::vector<std::string> calls;
  std::vector<FakeUaTagCall> tag_calls;
  std::vector<FakeUaWrite> writes;
  std::string connect_buffer;
  std::array<int32_t, 3> connect_lengths{};
  std::map<int, int> deletes;
};

}  // namespace tamrel::test
