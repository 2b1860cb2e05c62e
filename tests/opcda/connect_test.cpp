// Every connect path of the build with its log lines, against the simulated runtime and the
// production runtime (which finds no server).
#include <gtest/gtest.h>

#include <functional>

#include "opcda/com/runtime.h"
#include "tests/opcda/opc_fixture.h"

namespace tamrel::test {
namespace {

using com::Variant;

// The same class id as kGuidText; the remote-by-class-id case needs both forms.
const com::Guid kGuid{0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00}};
const std::string kGuidText = "{11223344-5566-7788-99AA-BBCCDDEEFF00}";

// One scenario of CreateOPC with a single tag, so its single server lands in the server table at
// index 1.
struct ConnectCase {
  const char* what;
  const char* app;   // AppName of the one tag
  const char* path;  // Path of the one tag
  // Runs after Load and before the client is made, so the servers and failures it adds are in
  // place when CreateOPC connects.
  std::function<void(opcsim::SimRuntime&)> setup;
  // Lines expected in log_service.txt and OPC_log_m.txt ("@" stands for the time "hh:nn:ss ").
  std::vector<std::string> service;
  std::vector<std::string> debug;
  // Expected value of the server's Connect flag. Its ServerIf must be non-null exactly when this
  // is true.
  bool connected;
};

// Only lines starting with '@' are stamped. For example, with now "10:00:00 ", "@OPC servers
// created " becomes "10:00:00 OPC servers created ". The browse-listing lines, which have no '@',
// and empty lines pass through unchanged.
std::vector<std::string> Expand(const std::vector<std::string>& lines, const std::string& now) {
  std::vector<std::string> out;
  // Taken by value so the line can be rewritten before it is pushed.
  for (std::string l : lines) {
    if (!l.empty() && l[0] == '@') l = now + l.substr(1);
    out.push_back(l);
  }
  return out;
}

class ConnectTest : public OpcTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectTest, LogLinesOfThePath) {
  const ConnectCase& c = GetParam();
  // Set before the build; the fixture clears it again on teardown.
  Core().SaveLogFlag = true;
  OpcTag("t1", c.app, "Item.A", c.path);
  Load();
  c.setup(rt_);
  MakeClient().CreateOPC();
  EXPECT_EQ(ServiceLog(), Expand(c.service, T())) << c.what;
  EXPECT_EQ(DebugLog(), Expand(c.debug, T())) << c.what;
  // Index 1 holds the one server; the same base shows in items[1] and items[2] elsewhere.
  const OPCservertype& s = Client().Tables()->servers[1];
  EXPECT_EQ(s.Connect, c.connected) << c.what;
  EXPECT_EQ(s.ServerIf != nullptr, c.connected) << c.what;
}

// Every debug log ends with one of these two lines. kOk follows whenever a group was added, even
// if its item was not. kNoCallback follows a failed connect or a refused group.
const std::string kOk = "@IConnectionPointContainer data callback established ";
const std::string kNoCallback = "@Failed to set up IConnectionPointContainer advise callback ";

// An empty path connects locally by ProgID. A computer name in path connects remotely: by class id
// when the app name is in braces, otherwise by browsing that computer. Each failure appears in
// both logs; success lines appear only in the debug log. The service log always ends with "OPC
// servers created ".
INSTANTIATE_TEST_SUITE_P(
    Paths, ConnectTest,
    ::testing::Values(
        ConnectCase{"local server found",
                    "Sim.Local.1",
                    "",
                    [](opcsim::SimRuntime& rt) { rt.AddServer("", "Sim.Local.1").SetItem("Item.A", Variant::I4(1)); },
                    {"@OPC servers created "},
                    {"@Start  CreateOPC ", "@OPC servers count 1", "@Try to Connect to OPC server  Sim.Local.1",
                     "@Connected to OPC server   Sim.Local.1", "@Added group to server    Sim.Local.1 ",
                     "@Added item to group: Item.A ", kOk},
                    true},
        ConnectCase{"local ProgID unknown",
                    "No.Such.1",
                    "",
                    [](opcsim::SimRuntime&) {},
                    {"@exception Connect to OPC server  No.Such.1  Invalid class string",
                     "@Unable to connect to OPC server  No.Such.1", "@OPC servers created "},
                    {"@Start  CreateOPC ", "@OPC servers count 1", "@Try to Connect to OPC server  No.Such.1",
                     "@exception Connect to OPC server  No.Such.1  Invalid class string",
                     "@Unable to connect to OPC server  No.Such.1", kNoCallback},
                    false},
        ConnectCase{"local object refused",
                    "Sim.Local.1",
                    "",
                    [](opcsim::SimRuntime& rt) {
                      // CreateInstance now fails with E_ACCESSDENIED; its message "Access is
                      // denied" is appended to the exception line.
                      rt.AddServer("", "Sim.Local.1").FailCall("CreateInstance", com::E_ACCESSDENIED);
                    },
                    {"@exception Connect to OPC server  Sim.Local.1  Access is denied",
                     "@Unable to connect to OPC server  Sim.Local.1", "@OPC servers created "},
                    {"@Start  CreateOPC ", "@OPC servers count 1", "@Try to Connect to OPC server  Sim.Local.1",
                     "@exception Connect to OPC server  Sim.Local.1  Access is denied",
                     "@Unable to connect to OPC server  Sim.Local.1", kNoCallback},
                    false},
        ConnectCase{"remote by class id",
                    "{11223344-5566-7788-99AA-BBCCDDEEFF00}",
                    "pc1",
                    [](opcsim::SimRuntime& rt) { rt.AddServer("pc1", "Sim.Remote.1", kGuid).SetItem("Item.A", Variant::I4(1)); },
                    {"@OPC servers created "},
                    {"@Start  CreateOPC ", "@OPC servers count 1",
                     "@Connect to OPC server  " + kGuidText + " by GUID pc1",
                     "@Connected to remote OPC server   " + kGuidText + ". CompName: pc1 ",
                     "@Added group to server    " + kGuidText + " ", "@Added item to group: Item.A ", kOk},
                    true},
        ConnectCase{"remote by a malformed class id",
                    "{not-a-guid}",
                    "pc1",
                    [](opcsim::SimRuntime& rt) { rt.AddServer("pc1", "Sim.Remote.1", kGuid); },
                    {"@exception Connect to remote OPC server  {not-a-guid}. CompName: pc1  Invalid class string",
                     "@Unable to connect to remote OPC server    {not-a-guid}. CompName: pc1 ", "@OPC servers created "},
                    {"@Start  CreateOPC ", "@OPC servers count 1",
                     "@exception Connect to remote OPC server  {not-a-guid}. CompName: pc1  Invalid class string",
                     "@Unable to connect to remote OPC server    {not-a-guid}. CompName: pc1 ", kNoCallback},
                    false},
        ConnectCase{"remote by ProgID, found by browsing",
                    "Sim.Remote.2",
                    "pc1",
                    [](opcsim::SimRuntime& rt) {
                      // This is a non-matching server in the 1.0 category. It still gets a
                      // numbered listing line, with its id printed as zero-padded groups: 1
                      // becomes 00000001, 2 becomes 0002, and so on. The "Find" line for the match
                      // comes before the match's own numbered line.
                      rt.AddServer("pc1", "Sim.Other.1", com::Guid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}},
                                   {com::CATID_OPCDAServer10});
                      // A match found only under the 3.0 category still connects.
                      rt.AddServer("pc1", "Sim.Remote.2", kGuid, {com::CATID_OPCDAServer30})
                          .SetItem("Item.A", Variant::I4(1));
                    },
                    {"@OPC servers created "},
                    {"@Start  CreateOPC ", "@OPC servers count 1", " -------- OPC servers on remote Computer pc1 -------- ",
                     "1  Sim.Other.1 - {00000001-0002-0003-0405-060708090A0B}", " Find OPC server Sim.Remote.2 - " + kGuidText,
                     "2  Sim.Remote.2 - " + kGuidText,
                     "@Connected to remote OPC server   Sim.Remote.2. CompName: pc1 " + kGuidText,
                     "@Added group to server    Sim.Remote.2 ", "@Added item to group: Item.A ", kOk},
                    true},
        ConnectCase{"remote by ProgID, not listed in the three categories",
                    "Sim.Remote.2",
                    "pc1",
                    [](opcsim::SimRuntime& rt) {
                      // Registered only under an unrelated category, so browsing prints the header
                      // and no entries, then "Can not find".
                      rt.AddServer("pc1", "Sim.Remote.2", kGuid, {com::Guid{9, 9, 9, {9, 9, 9, 9, 9, 9, 9, 9}}});
                    },
                    {"@Can not find OPC server  Sim.Remote.2 on computer pc1",
                     "@Unable to connect to remote OPC server    Sim.Remote.2. CompName: pc1 ", "@OPC servers created "},
                    {"@Start  CreateOPC ", "@OPC servers count 1", " -------- OPC servers on remote Computer pc1 -------- ",
                     "@Can not find OPC server  Sim.Remote.2 on computer pc1",
                     "@Unable to connect to remote OPC server    Sim.Remote.2. CompName: pc1 ", kNoCallback},
                    false},
        ConnectCase{"remote computer unreachable",
                    "Sim.Remote.2",
                    "pc7",
                    [](opcsim::SimRuntime&) {},
                    {"@exception Connect to remote OPC server  Sim.Remote.2. CompName: pc7  The RPC server is unavailable",
                     "@Unable to connect to remote OPC server    Sim.Remote.2. CompName: pc7 ", "@OPC servers created "},
                    {"@Start  CreateOPC ", "@OPC servers count 1",
                     "@exception Connect to remote OPC server  Sim.Remote.2. CompName: pc7  The RPC server is unavailable",
                     "@Unable to connect to remote OPC server    Sim.Remote.2. CompName: pc7 ", kNoCallback},
                    false},
        ConnectCase{"group refused",
                    "Sim.Local.1",
                    "",
                    [](opcsim::SimRuntime& rt) { rt.AddServer("", "Sim.Local.1").FailCall("AddGroup", com::E_OUTOFMEMORY); },
                    {"@Unable to add group to server   Sim.Local.1 ", "@OPC servers created "},
                    {"@Start  CreateOPC ", "@OPC servers count 1", "@Try to Connect to OPC server  Sim.Local.1",
                     "@Connected to OPC server   Sim.Local.1", "@Unable to add group to server   Sim.Local.1 ", kNoCallback},
                    true},
        ConnectCase{"item unknown to the server",
                    "Sim.Local.1",
                    "",
                    [](opcsim::SimRuntime& rt) { rt.AddServer("", "Sim.Local.1"); },
                    {"@Unable to add item  to group  Item.A ", "@OPC servers created "},
                    {"@Start  CreateOPC ", "@OPC servers count 1", "@Try to Connect to OPC server  Sim.Local.1",
                     "@Connected to OPC server   Sim.Local.1", "@Added group to server    Sim.Local.1 ",
                     "@Unable to add item  to group  Item.A ", kOk},
                    true}));

// Browsing asks, in a single call, for the 2.0, 3.0 and 1.0 categories in that order. It then
// creates the instance remotely with the class id it found, and records that id in
// Server_GUID_Remote.
TEST_F(OpcTest, BrowsingAsksForTheThreeCategoriesInOrder) {
  OpcTag("t1", "Sim.Remote.2", "Item.A", "pc1");
  Load();
  rt_.AddServer("pc1", "Sim.Remote.2", kGuid).SetItem("Item.A", Variant::I4(1));
  MakeClient().CreateOPC();
  const auto j = rt_.Journal();
  EXPECT_TRUE(Contains(j, "EnumClassesOfCategories pc1 " + com::GuidToString(com::CATID_OPCDAServer20) + " " +
                              com::GuidToString(com::CATID_OPCDAServer30) + " " +
                              com::GuidToString(com::CATID_OPCDAServer10)))
      << ::testing::PrintToString(j);
  EXPECT_TRUE(Contains(j, "CreateRemoteInstance pc1 " + kGuidText));
  EXPECT_EQ(Client().Tables()->servers[1].Server_GUID_Remote, kGuid);
}

// ConfigServer ties the object name "Plant" to ProgID Sim.Local.1 with a 250 ms interval. The tags
// name "Plant" as their app, and the group's rate comes from that interval.
TEST_F(OpcTest, GroupAndItemArgumentsAreThoseOfTheStandardCalls) {
  ConfigServer("Sim.Local.1", "", 250, "Plant");
  OpcTag("t1", "Plant", "Item.A");
  OpcTag("t2", "Plant", "Item.B");
  Load();
  opcsim::SimServer& s = rt_.AddServer("", "Sim.Local.1");
  s.SetItem("Item.A", Variant::R8(1.5));
  s.SetItem("Item.B", Variant::Bool(true));
  MakeClient().CreateOPC();
  const auto j = s.Journal();
  EXPECT_TRUE(Contains(j, "AddGroup MyGroupPP active=1 rate=250 client=0 bias=null deadband=0 locale=0"))
      << ::testing::PrintToString(j);
  // Client handles 1 and 2 follow tag order. The requested type 0 is VT_EMPTY, which in OPC DA
  // asks for the server's canonical type. The later checks show ItemType taken from the values the
  // server holds, R8 and BOOL.
  EXPECT_TRUE(Contains(j, "AddItems Item.A path='' active=1 client=1 type=0"));
  EXPECT_TRUE(Contains(j, "AddItems Item.B path='' active=1 client=2 type=0"));
  const auto t = Client().Tables();
  EXPECT_EQ(t->items[1].ItemType, com::VT_R8);
  EXPECT_EQ(t->items[2].ItemType, com::VT_BOOL);
  EXPECT_NE(t->items[1].ItemHandle, 0u);
  EXPECT_NE(t->items[1].ItemHandle, t->items[2].ItemHandle);
  EXPECT_EQ(Tag(2).OPCNumber.load(), 2);
}

// The runtime of this platform finds no server: local and remote servers log as unreachable,
// the reads give "???" and the probe runs (and fails).
TEST_F(OpcTest, ProductionRuntimeFindsNoServer) {
  // One tag for each connect route: local ProgID, remote ProgID and remote class id.
  OpcTag("local", "Vendor.OPC.1", "A");
  OpcTag("remote", "Vendor.OPC.2", "B", "scada-pc");
  OpcTag("byguid", kGuidText, "C", "scada-pc");
  Load();
  // This runtime fails every connect; locally with Invalid class string, remotely with the
  // RPC-unavailable message.
  com::NoServerRuntime none;
  OpcDaClientEnv env;
  env.runtime = &none;
  // Default options, with the runtime swapped in through env; MakeClient uses rt_ only when env
  // has no runtime.
  MakeClient({}, env).CreateOPC();
  const auto log = ServiceLog();
  const std::vector<std::string> want = {
      T() + "exception Connect to OPC server  Vendor.OPC.1  Invalid class string",
      T() + "Unable to connect to OPC server  Vendor.OPC.1",
      T() + "exception Connect to remote OPC server  Vendor.OPC.2. CompName: scada-pc  The RPC server is unavailable",
      T() + "Unable to connect to remote OPC server    Vendor.OPC.2. CompName: scada-pc ",
      T() + "exception Connect to remote OPC server  " + kGuidText + ". CompName: scada-pc  The RPC server is unavailable",
      T() + "Unable to connect to remote OPC server    " + kGuidText + ". CompName: scada-pc ",
      T() + "OPC servers created "};
  EXPECT_EQ(log, want);
  Client().ReadOPC();
  EXPECT_EQ(TextOf(1), "???");
  EXPECT_EQ(TextOf(2), "???");
  EXPECT_EQ(TextOf(3), "???");
  ASSERT_TRUE(Client().HasLostServer());
  // The lost server reported is the last one in table order, the class-id one.
  EXPECT_EQ(Client().LostServer().server, kGuidText);
  EXPECT_EQ(Client().ProbesStarted(), 1);
  // The probe started by the read finds nothing, so no rebuild is requested.
  Client().StopProbe();
  EXPECT_FALSE(Client().Must_RestartOPC());
}

}  // namespace
}  // namespace tamrel::test
