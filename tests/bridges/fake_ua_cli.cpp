/*
 * Serves as a scripted OPC UA client library for tests. Each entry the bridge calls is a
 * file-local function that reaches the one live FakeUaCli through g_fake and holds its mutex.
 * Setup and teardown calls become one text line in calls, tag additions go to tag_calls and writes
 * go to writes, while the per-connection state, failure flags and per-tag values are read back as
 * the test scripted them. Entries may only run while a FakeUaCli exists, because the constructor
 * and destructor set and clear the pointer they all go through.
 */
#include "tests/bridges/fake_ua_cli.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tamrel::test {

namespace {

// Points at the most recently constructed FakeUaCli; destroying any instance resets it to null.
FakeUaCli* g_fake = nullptr;

// Returns a copy taken under the lock; map operator[] inserts a default FakeUaValue for an
// unscripted pair, so such a tag reads the defaults (type 10, all else zero or false).
FakeUaValue ValueOf(int32_t c, int32_t t) {
  std::lock_guard<std::mutex> g(g_fake->mu);
  return g_fake->values[{c, t}];
}

void CreateArrays(int32_t n) {
  std::lock_guard<std::mutex> g(g_fake->mu);
  g_fake->calls.push_back("create_din_arrays_cli(" + std::to_string(n) + ")");
}
void CreateTags(int32_t c, int32_t n) {
  std::lock_guard<std::mutex> g(g_fake->mu);
  g_fake->calls.push_back("create_din_array_tag(" + std::to_string(c) + "," + std::to_string(n) + ")");
}
void AddTag(int32_t c, int32_t t, uint16_t ns, int32_t kind, int32_t numeric, int32_t length, const char* buf,
            int32_t size) {
  std::lock_guard<std::mutex> g(g_fake->mu);
  FakeUaTagCall call{c, t, ns, kind, numeric, length, {}};
  // buf is value-initialised by {} above, so at most 350 bytes are copied and the rest stays zero;
  // a size of 400 keeps only the first 350.
  std::memcpy(call.buf.data(), buf, static_cast<size_t>(std::min<int32_t>(size, 350)));
  g_fake->tag_calls.push_back(call);
}
int32_t Connect(int32_t is_pwd, int32_t c, int32_t a250, int32_t ul, int32_t pl, int32_t el, int32_t one,
                int32_t zero, const char* buf, int32_t size) {
  std::lock_guard<std::mutex> g(g_fake->mu);
  g_fake->calls.push_back("create_new_client_dll(" + std::to_string(is_pwd) + "," + std::to_string(c) + "," +
                          std::to_string(a250) + "," + std::to_string(ul) + "," + std::to_string(pl) + "," +
                          std::to_string(el) + "," + std::to_string(one) + "," + std::to_string(zero) + "," +
                          std::to_string(size) + ")");
  // Keeps exactly size bytes, embedded zero bytes included, so the test can check the whole buffer
  // and not a C string.
  g_fake->connect_buffer.assign(buf, static_cast<size_t>(size));
  g_fake->connect_lengths = {ul, pl, el};
  // Only a connect answered with 0 resets the connection's state to 0; a failing answer leaves
  // whatever state was scripted or left by Delete.
  if (g_fake->connect_result == 0) g_fake->state[c] = 0;
  return g_fake->connect_result;
}
int32_t Publish(int32_t c) {
  std::lock_guard<std::mutex> g(g_fake->mu);
  // An unscripted connection reads 0, because operator[] inserts it.
  return g_fake->state[c];
}
bool IsChanged(int32_t c, int32_t t) {
  std::lock_guard<std::mutex> g(g_fake->mu);
  // Checked before the value is touched, so a failing query leaves the changed flag set for the
  // next successful call.
  if (g_fake->failing[c]) throw std::runtime_error("query failed");
  // Read and clear: after SetValue with changed = true the first call returns true and later calls
  // return false until the value is set again.
  FakeUaValue& v = g_fake->values[{c, t}];
  const bool changed = v.changed;
  v.changed = false;
  return changed;
}
int32_t Type(int32_t c, int32_t t) { return ValueOf(c, t).type; }
uint32_t Status(int32_t c, int32_t t) { return ValueOf(c, t).status; }
bool Bool(int32_t c, int32_t t) { return ValueOf(c, t).b; }
int32_t Int32(int32_t c, int32_t t) { return ValueOf(c, t).i; }
double Double(int32_t c, int32_t t) { return ValueOf(c, t).d; }
int64_t Src(int32_t c, int32_t t) { return ValueOf(c, t).src; }
int64_t Srv(int32_t c, int32_t t) { return ValueOf(c, t).srv; }
void Write(int32_t c, int32_t t, int32_t type, double d, int32_t i, bool b) {
  std::lock_guard<std::mutex> g(g_fake->mu);
  // A refused write throws before it is recorded, so Writes() lists only accepted writes.
  if (g_fake->fail_writes) throw std::runtime_error("write failed");
  g_fake->writes.push_back({c, t, type, d, i, b});
}
void Delete(int32_t c) {
  std::lock_guard<std::mutex> g(g_fake->mu);
  g_fake->calls.push_back("Delete_server_dll(" + std::to_string(c) + ")");
  ++g_fake->deletes[c];
  // Later Publish calls for c return 5 until a successful Connect or SetState replaces it.
  g_fake->state[c] = 5;
}

}  // namespace

FakeUaCli::FakeUaCli() { g_fake = this; }
FakeUaCli::~FakeUaCli() { g_fake = nullptr; }

// Static because every entry reaches the instance through g_fake, not through this.
UaCliEntries FakeUaCli::Entries() {
  UaCliEntries e;
  e.create_din_arrays_cli = &CreateArrays;
  e.create_din_array_tag = &CreateTags;
  e.add_tag_to_cli_with_numeric_dll = &AddTag;
  e.create_new_client_dll = &Connect;
  e.Subscriptions_manuallySendPublishRequest_dll = &Publish;
  e.Get_is_changed_tag_dll = &IsChanged;
  e.Get_type_tag_dll = &Type;
  e.Get_status_tag_dll = &Status;
  e.Get_bool_val_tag_dll = &Bool;
  e.Get_int32_val_tag_dll = &Int32;
  e.Get_double_val_tag_dll = &Double;
  e.Get_source_timesamp_tag_dll = &Src;
  e.Get_server_timesamp_tag_dll = &Srv;
  e.write_tag_dll = &Write;
  e.Delete_server_dll = &Delete;
  return e;
}

void FakeUaCli::SetValue(int c, int t, const FakeUaValue& v) {
  std::lock_guard<std::mutex> g(mu);
  // Replaces the whole value, changed flag included.
  values[{c, t}] = v;
}
void FakeUaCli::SetState(int c, int32_t s) {
  std::lock_guard<std::mutex> g(mu);
  state[c] = s;
}
void FakeUaCli::SetConnectResult(int32_t r) {
  std::lock_guard<std::mutex> g(mu);
  connect_result = r;
}
void FakeUaCli::FailQueriesOf(int c, bool on) {
  std::lock_guard<std::mutex> g(mu);
  failing[c] = on;
}
void FakeUaCli::FailWrites(bool on) {
  std::lock_guard<std::mutex> g(mu);
  fail_writes = on;
}
// The accessors return copies made under the lock, so a test can read them while bridge threads
// keep calling the entries.
std::vector<std::string> FakeUaCli::Calls() {
  std::lock_guard<std::mutex> g(mu);
  return calls;
}
std::vector<FakeUaTagCall> FakeUaCli::TagCalls() {
  std::lock_guard<std::mutex> g(mu);
  return tag_calls;
}
std::vector<FakeUaWrite> FakeUaCli::Writes() {
  std::lock_guard<std::mutex> g(mu);
  return writes;
}
std::string FakeUaCli::ConnectBuffer() {
  std::lock_guard<std::mutex> g(mu);
  return connect_buffer;
}
std::array<int32_t, 3> FakeUaCli::ConnectLengths() {
  std::lock_guard<std::mutex> g(mu);
  return connect_lengths;
}
int FakeUaCli::Deletes(int c) {
  std::lock_guard<std::mutex> g(mu);
  // A connection never deleted reads 0.
  return deletes[c];
}

}  // namespace tamrel::test
