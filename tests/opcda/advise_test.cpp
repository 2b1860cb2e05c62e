// The advise options of the build (DA 1.0 streams, DA 2.0 callbacks) and what DeleteOPC
// undoes.
#include <gtest/gtest.h>

#include "tests/opcda/opc_fixture.h"

namespace tamrel::test {
namespace {

using com::Variant;

// One row for each combination of the two options. The counts are entries in the simulated
// server's journal.
struct AdviseCase {
  bool advice;  // "AdviceCallback"
  bool data;    // "DataCallback"
  int dadvise;  // DAdvise calls of the build
  int advise;   // Advise calls of the build
  int unadvise; // Unadvise calls of DeleteOPC
  std::string unadvised;  // the connection DeleteOPC unadvises ("" none)
  int advises_left;       // live connections after the Unadvise and before RemoveGroup
};

class AdviseTest : public OpcTest, public ::testing::WithParamInterface<AdviseCase> {};

TEST_P(AdviseTest, BuildAndDelete) {
  const AdviseCase& c = GetParam();
  Core().SaveLogFlag = true;
  const int n = OpcTag("t1", "Sim.A", "Item.A");
  Load();
  opcsim::SimServer& s = rt_.AddServer("", "Sim.A");
  s.SetItem("Item.A", Variant::R8(3.25));
  TOpcOptions o;
  o.AdviceCallback = c.advice;
  o.DataCallback = c.data;
  o.OPCUpdateRate = 10;
  MakeClient(o).CreateOPC();
  EXPECT_EQ(s.Count("DAdvise OPCSTMFORMATDATATIME ptd=null aspect=1 index=-1 tymed=1 advf=2 -> 101"), c.dadvise);
  EXPECT_EQ(s.Count("Advise -> 1"), c.advise);
  // LiveAdvises covers both kinds, so the build makes no advise beyond the ones counted.
  EXPECT_EQ(s.LiveAdvises(), c.dadvise + c.advise);
  const auto debug = DebugLog();
  EXPECT_EQ(Contains(debug, T() + "IDataObject advise callback established (OK) Sim.A "), c.advice);
  EXPECT_EQ(Contains(debug, T() + "IConnectionPointContainer data callback established "), c.data);
  // Either sink brings the value in.
  if (c.advice || c.data) {
    EXPECT_TRUE(WaitFor([&] { return TextOf(n) == "3.25"; }));
  }

  s.ClearJournal();
  ClearLogs();
  // RemoveGroup fails once, so the group survives DeleteOPC, and LiveAdvises afterwards shows only
  // what DeleteOPC itself undid; the failure is logged as "Unable to remove group".
  s.FailCall("RemoveGroup", com::E_FAIL, 1);  // the group stays: what is still advised shows
  Client().DeleteOPC();
  EXPECT_EQ(s.Count("Unadvise"), c.unadvise);
  if (!c.unadvised.empty()) {
    EXPECT_EQ(s.Count("Unadvise " + c.unadvised), 1);
  }
  // The stream advise stays live, which is why advises_left is 1 in both rows with advice set.
  EXPECT_EQ(s.Count("DUnadvise"), 0);  // DA 1.0 advises are not undone
  EXPECT_EQ(s.LiveAdvises(), c.advises_left);
  EXPECT_EQ(ServiceLog(), (std::vector<std::string>{" Unable to remove group  ", " OPC deleted  "}));
  // The server interface is cleared even though RemoveGroup failed.
  EXPECT_EQ(Client().Tables()->servers[1].ServerIf, nullptr);
}

// In the last row both advises are made but only one Unadvise follows, on cookie 1 from Advise,
// and the DAdvise connection 101 stays live.
INSTANTIATE_TEST_SUITE_P(Matrix, AdviseTest,
                         ::testing::Values(AdviseCase{false, false, 0, 0, 0, "", 0},
                                           AdviseCase{false, true, 0, 1, 1, "1", 0},
                                           AdviseCase{true, false, 1, 0, 0, "", 1},
                                           // The DA 2.0 cookie replaces the stream's in the one field.
                                           AdviseCase{true, true, 1, 1, 1, "1", 1}));

// Each server gets its own group, and DeleteOPC removes each one with force=0, logging one
// "Removed group" line per server.
TEST_F(OpcTest, DeleteRemovesEveryGroupAndTheRebuildStartsAfresh) {
  OpcTag("a", "Sim.A", "x");
  OpcTag("b", "Sim.B", "y");
  Load();
  opcsim::SimServer& a = rt_.AddServer("", "Sim.A");
  opcsim::SimServer& b = rt_.AddServer("", "Sim.B");
  a.SetItem("x", Variant::I4(1));
  b.SetItem("y", Variant::I4(2));
  MakeClient().CreateOPC();
  EXPECT_EQ(a.LiveGroups(), 1);
  EXPECT_EQ(b.LiveGroups(), 1);
  ClearLogs();
  Client().DeleteOPC();
  EXPECT_EQ(a.LiveGroups(), 0);
  EXPECT_EQ(b.LiveGroups(), 0);
  EXPECT_EQ(a.Count("RemoveGroup 1 force=0"), 1);
  EXPECT_EQ(ServiceLog(), (std::vector<std::string>{" Removed group  ", " Removed group  ", " OPC deleted  "}));
  // A second delete finds no server object any more.
  ClearLogs();
  Client().DeleteOPC();
  EXPECT_EQ(ServiceLog(), (std::vector<std::string>{" OPC deleted  "}));
  Client().CreateOPC();
  EXPECT_EQ(a.LiveGroups(), 1);
  // The rebuild's Advise returns connection 2, so a fresh advise was made rather than the old one
  // being reused.
  EXPECT_EQ(a.Count("Advise -> 2"), 1);
}

// Sim.A refuses both advises. Sim.B fails AddGroup, so both advise steps also fail for it, giving
// one line of each kind per server.
TEST_F(OpcTest, AdviseFailuresAreLoggedAndAServerWithoutGroupFailsBoth) {
  Core().SaveLogFlag = true;
  OpcTag("a", "Sim.A", "x");
  OpcTag("b", "Sim.B", "y");
  Load();
  opcsim::SimServer& a = rt_.AddServer("", "Sim.A");
  a.SetItem("x", Variant::I4(1));
  a.FailCall("Advise", com::CONNECT_E_ADVISELIMIT);
  a.FailCall("DAdvise", com::OLE_E_ADVISENOTSUPPORTED);
  rt_.AddServer("", "Sim.B").FailCall("AddGroup", com::E_FAIL);
  TOpcOptions o;
  o.AdviceCallback = true;
  MakeClient(o).CreateOPC();
  const auto log = ServiceLog();
  EXPECT_TRUE(Contains(log, T() + "Failed to set up IDataObject advise callback Sim.A "));
  EXPECT_TRUE(Contains(log, T() + "Failed to set up IDataObject advise callback Sim.B "));
  const auto debug = DebugLog();
  // Exactly two, one per server.
  EXPECT_EQ(std::count(debug.begin(), debug.end(), T() + "Failed to set up IConnectionPointContainer advise callback "), 2);
  // The DA 2.0 failure is a debug line only.
  EXPECT_FALSE(Contains(log, T() + "Failed to set up IConnectionPointContainer advise callback "));
}

TEST_F(OpcTest, AfterDeleteNoCallbackStoresAndAKilledServerCannotRemoveItsGroup) {
  const int n = OpcTag("a", "Sim.A", "x");
  Load();
  opcsim::SimServer& a = rt_.AddServer("", "Sim.A");
  a.SetItem("x", Variant::I4(1));
  TOpcOptions o;
  o.OPCUpdateRate = 10;
  o.AdviceCallback = true;
  MakeClient(o).CreateOPC();
  ASSERT_TRUE(WaitFor([&] { return TextOf(n) == "1"; }));
  Client().DeleteOPC();
  a.SetValue("x", Variant::I4(2));
  // 60 ms is six update periods of 10 ms; the value stays "1" because no callback stores once
  // DeleteOPC has run.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(TextOf(n), "1");

  Client().CreateOPC();
  ASSERT_TRUE(WaitFor([&] { return TextOf(n) == "2"; }));
  // After Kill, RemoveGroup cannot succeed, so DeleteOPC logs the failure and still finishes with
  // "OPC deleted".
  a.Kill();
  ClearLogs();
  Client().DeleteOPC();
  EXPECT_EQ(ServiceLog(), (std::vector<std::string>{" Unable to remove group  ", " OPC deleted  "}));
}

}  // namespace
}  // namespace tamrel::test
