// The simulated server as a peer: its objects after a kill, its write conversions, its update
// threads and the promise that Unadvise returns only when no callback of it runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/opcda_sim/sim_server.h"
#include "tests/support/wait.h"

namespace tamrel::test {
namespace {

using namespace com;
using namespace std::chrono_literals;

// Counts the values of DA 2.0 callbacks; can be made slow.
class CountingSink : public IOPCDataCallback {
 public:
  // Sets inside for the whole callback, including the delay_ms sleep, so a test can see that a
  // callback is still running; values then grows by the item count n and calls by one.
  HRESULT OnDataChange(uint32_t, uint32_t, HRESULT, HRESULT, uint32_t n, const uint32_t*, const Variant*, const uint16_t*,
                       const FILETIME*, const HRESULT*) override {
    inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
    values += static_cast<int>(n);
    ++calls;
    inside = false;
    return S_OK;
  }
  HRESULT OnReadComplete(uint32_t, uint32_t, HRESULT, HRESULT, uint32_t, const uint32_t*, const Variant*,
                         const uint16_t*, const FILETIME*, const HRESULT*) override {
    return S_OK;
  }
  HRESULT OnWriteComplete(uint32_t, uint32_t, HRESULT, uint32_t, const uint32_t*, const HRESULT*) override { return S_OK; }
  HRESULT OnCancelComplete(uint32_t, uint32_t) override { return S_OK; }
  // values sums the items over all callbacks and calls counts the callbacks; delay_ms is read on
  // each callback, so it can be set after Advise. They are atomics because the test thread polls
  // them while a callback writes them.
  std::atomic<int> values{0}, calls{0}, delay_ms{0};
  std::atomic<bool> inside{false};
};

// One simulated server "Sim.A" with the given items, one instance of it and one active group "G"
// with update rate 10 holding every item; handles[i] is the server handle of the i-th item. s is
// declared after rt because it is bound from it.
struct Rig {
  opcsim::SimRuntime rt;
  opcsim::SimServer& s = rt.AddServer("", "Sim.A");
  std::shared_ptr<IOPCServer> server;
  std::shared_ptr<IOPCItemMgt> group;
  uint32_t group_handle = 0;
  std::vector<uint32_t> handles;

  // Items are set on the server before the instance and group exist, so AddItems finds them;
  // client handles count from 1 in item order.
  explicit Rig(const std::vector<std::pair<std::string, Variant>>& items) {
    for (const auto& [id, v] : items) s.SetItem(id, v);
    EXPECT_EQ(rt.CreateInstance(s.Clsid(), server), S_OK);
    uint32_t revised = 0;
    EXPECT_EQ(server->AddGroup("G", true, 10, 0, nullptr, nullptr, 0, group_handle, revised, group), S_OK);
    uint32_t client = 1;
    for (const auto& [id, v] : items) {
      OPCITEMDEF d;
      d.szItemID = id;
      d.hClient = client++;
      std::vector<OPCITEMRESULT> r;
      std::vector<HRESULT> e;
      EXPECT_EQ(group->AddItems(1, &d, r, e), S_OK);
      handles.push_back(r[0].hServer);
    }
  }
  // Gives the call's HRESULT when the call itself failed, otherwise the per-item error, so a
  // refused item such as a read-only one shows as OPC_E_BADRIGHTS.
  HRESULT Write(size_t i, const Variant& v) {
    std::shared_ptr<IOPCSyncIO> io;
    EXPECT_EQ(group->QueryInterface(io), S_OK);
    std::vector<HRESULT> e;
    const HRESULT hr = io->Write(1, &handles[i], &v, e);
    return Failed(hr) ? hr : e[0];
  }
  HRESULT Read(size_t i) {
    std::shared_ptr<IOPCSyncIO> io;
    // A failing QueryInterface is returned, not asserted, because reads are also made on groups of
    // a killed server.
    if (HRESULT hr = group->QueryInterface(io); Failed(hr)) return hr;
    std::vector<OPCITEMSTATE> st;
    std::vector<HRESULT> e;
    const HRESULT hr = io->Read(OPC_DS_CACHE, 1, &handles[i], st, e);
    return Failed(hr) ? hr : e[0];
  }
  // Looks up the group's IOPCDataCallback connection point again on each call.
  std::shared_ptr<IConnectionPoint> Point() {
    std::shared_ptr<IConnectionPointContainer> cpc;
    EXPECT_EQ(group->QueryInterface(cpc), S_OK);
    std::shared_ptr<IConnectionPoint> cp;
    EXPECT_EQ(cpc->FindConnectionPoint(IID_IOPCDataCallback, cp), S_OK);
    return cp;
  }
};

// After Kill the old server and group objects keep failing with RPC_S_SERVER_UNAVAILABLE even once
// revived; only a new CreateInstance gives working objects.
TEST(SimServer, KilledObjectsStayDeadAfterRevive) {
  Rig r({{"x", Variant::I4(1)}});
  EXPECT_EQ(r.Read(0), S_OK);
  r.s.Kill();
  EXPECT_EQ(r.s.LiveGroups(), 0);
  EXPECT_EQ(r.Read(0), RPC_S_SERVER_UNAVAILABLE);
  std::shared_ptr<IOPCServer> again;
  EXPECT_EQ(r.rt.CreateInstance(r.s.Clsid(), again), RPC_S_SERVER_UNAVAILABLE);
  r.s.Revive();
  EXPECT_EQ(r.Read(0), RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(r.server->RemoveGroup(r.group_handle, false), RPC_S_SERVER_UNAVAILABLE);
  ASSERT_EQ(r.rt.CreateInstance(r.s.Clsid(), again), S_OK);
  uint32_t h = 0, revised = 0;
  std::shared_ptr<IOPCItemMgt> g;
  EXPECT_EQ(again->AddGroup("G", true, 10, 0, nullptr, nullptr, 0, h, revised, g), S_OK);
  EXPECT_EQ(r.s.LiveGroups(), 1);
  EXPECT_EQ(r.s.Item("x")->value, Variant::I4(1));  // the namespace outlives the process
}

// canonical is the item's starting value and type, result the expected per-item result, stored the
// value afterwards, which stays canonical when the write is refused.
struct ConvertCase {
  Variant canonical;
  Variant written;
  HRESULT result;
  Variant stored;
};

class SimWriteTest : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(SimWriteTest, ConvertedToTheCanonicalType) {
  const ConvertCase& c = GetParam();
  Rig r({{"x", c.canonical}});
  EXPECT_EQ(r.Write(0, c.written), c.result) << DescribeVariant(c.written) << " to " << DescribeVariant(c.canonical);
  EXPECT_EQ(r.s.Item("x")->value, c.stored) << DescribeVariant(r.s.Item("x")->value);
}

// "12,5" is refused for R8 while "12.5" is taken; Bool(true) into R8 stores -1; "40000" is out of
// range for I2; "on" is refused for Bool while "1" and "False" are taken; Bool into a string
// stores "True".
INSTANTIATE_TEST_SUITE_P(
    Types, SimWriteTest,
    ::testing::Values(ConvertCase{Variant::R8(0), Variant::Str("12.5"), S_OK, Variant::R8(12.5)},
                      ConvertCase{Variant::R8(0), Variant::Str("12,5"), OPC_E_BADTYPE, Variant::R8(0)},
                      ConvertCase{Variant::R8(0), Variant::Bool(true), S_OK, Variant::R8(-1)},
                      ConvertCase{Variant::I2(0), Variant::Str("40000"), OPC_E_RANGE, Variant::I2(0)},
                      ConvertCase{Variant::I2(0), Variant::Str("-7"), S_OK, Variant::I2(-7)},
                      ConvertCase{Variant::Bool(false), Variant::Str("1"), S_OK, Variant::Bool(true)},
                      ConvertCase{Variant::Bool(true), Variant::Str("False"), S_OK, Variant::Bool(false)},
                      ConvertCase{Variant::Bool(false), Variant::Str("on"), OPC_E_BADTYPE, Variant::Bool(false)},
                      ConvertCase{Variant::Str("a"), Variant::Bool(true), S_OK, Variant::Str("True")},
                      ConvertCase{Variant::Str("a"), Variant::Str("b"), S_OK, Variant::Str("b")}));

TEST(SimServer, ReadOnlyItemsAndInjectedFailures) {
  Rig r({{"rw", Variant::I4(1)}, {"ro", Variant::I4(1)}});
  // Passing false as the last argument makes "ro" refuse writes, which the next line checks.
  r.s.SetItem("ro", Variant::I4(1), 192, false);
  EXPECT_EQ(r.Write(1, Variant::Str("2")), OPC_E_BADRIGHTS);
  EXPECT_EQ(r.Write(0, Variant::Str("2")), S_OK);
  // FailItem hits one operation of one item only, so "ro" still reads; ClearFailures removes it.
  r.s.FailItem("rw", opcsim::ItemOp::Read, OPC_E_UNKNOWNITEMID);
  EXPECT_EQ(r.Read(0), OPC_E_UNKNOWNITEMID);
  EXPECT_EQ(r.Read(1), S_OK);
  r.s.ClearFailures();
  EXPECT_EQ(r.Read(0), S_OK);
  // The count 1 limits the injected failure to one call, so the following Read succeeds.
  r.s.FailCall("Read", E_ACCESSDENIED, 1);  // the next call only
  EXPECT_EQ(r.Read(0), E_ACCESSDENIED);
  EXPECT_EQ(r.Read(0), S_OK);
  // Only the accepted write is journaled, as item=TYPE:value; the string is written as BSTR.
  EXPECT_EQ(r.s.Writes(), (std::vector<std::string>{"rw=BSTR:2"}));
}

// Advise first sends both items (values reaches 2), 50 ms of quiet shows that unchanged items are
// not resent, and one SetValue adds exactly one value. A second Unadvise of the same cookie gives
// CONNECT_E_NOCONNECTION.
TEST(SimServer, AnAdviseSendsEverythingThenOnlyChanges) {
  Rig r({{"x", Variant::I4(1)}, {"y", Variant::I4(2)}});
  auto sink = std::make_shared<CountingSink>();
  uint32_t cookie = 0;
  ASSERT_EQ(r.Point()->Advise(sink, cookie), S_OK);
  ASSERT_TRUE(WaitFor([&] { return sink->values == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sink->values, 2);
  r.s.SetValue("y", Variant::I4(3));
  ASSERT_TRUE(WaitFor([&] { return sink->values == 3; }));
  EXPECT_EQ(r.Point()->Unadvise(cookie), S_OK);
  EXPECT_EQ(r.Point()->Unadvise(cookie), CONNECT_E_NOCONNECTION);
}

// The 200 ms delay holds the first callback open; Unadvise is called while inside is true, so
// inside false and calls 1 right after it show that it waited. A later change brings no callback.
TEST(SimServer, UnadviseReturnsOnlyWhenTheCallbackHasEnded) {
  Rig r({{"x", Variant::I4(1)}});
  auto sink = std::make_shared<CountingSink>();
  sink->delay_ms = 200;
  uint32_t cookie = 0;
  ASSERT_EQ(r.Point()->Advise(sink, cookie), S_OK);
  ASSERT_TRUE(WaitFor([&] { return sink->inside.load(); }));
  EXPECT_EQ(r.Point()->Unadvise(cookie), S_OK);
  EXPECT_FALSE(sink->inside);
  EXPECT_EQ(sink->calls, 1);
  r.s.SetValue("x", Variant::I4(2));
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(sink->calls, 1);
}

}  // namespace
}  // namespace tamrel::test
