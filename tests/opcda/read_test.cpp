// Synchronous reads, the read schedule on a fake clock, the lost-server rule, the probe and
// the rebuild request.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <vector>

#include "core/datetime.h"
#include "tests/opcda/opc_fixture.h"

namespace tamrel::test {
namespace {

using com::Variant;

class ReadTest : public OpcTest {
 protected:
  // Moves the fake clock (wall and monotonic together) to hh:mm:ss of its day.
  void GoTo(int h, int m, int s) {
    const TDateTime target = EncodeDateTime(2023, 3, 15, h, m, s);
    clock_.AdvanceMs(std::llround((target - Now()) * kMsPerDay));
  }
  int Reads(opcsim::SimServer& s) { return s.Count("Read cache"); }
};

TEST_F(ReadTest, ReadResultsByItem) {
  Core().SaveLogFlag = true;
  const int good = OpcTag("good", "Sim.A", "good");
  const int local = OpcTag("local", "Sim.A", "local");
  const int bad = OpcTag("bad", "Sim.A", "bad");
  const int failing = OpcTag("failing", "Sim.A", "failing");
  const int unknown = OpcTag("unknown", "Sim.A", "unknown");
  const int notext = OpcTag("notext", "Sim.A", "notext");
  Load();
  opcsim::SimServer& s = rt_.AddServer("", "Sim.A");
  s.SetItem("good", Variant::Str("1,5"));  // no comma rule on this path
  s.SetItem("local", Variant::R8(2.5), 216);
  s.SetItem("bad", Variant::R8(3), 0x40);
  s.SetItem("failing", Variant::R8(4));
  s.FailItem("failing", opcsim::ItemOp::Read, com::OPC_E_UNKNOWNITEMID);
  s.SetItem("notext", Variant::Error(3));
  TOpcOptions o;
  o.DataCallback = false;
  MakeClient(o).CreateOPC();
  ClearLogs();
  Client().ReadOPC();
  EXPECT_EQ(Snap(good).Text, "1,5");
  EXPECT_EQ(Snap(good).Quality, 0);
  EXPECT_EQ(Snap(local).Text, "2.5");
  EXPECT_EQ(Snap(local).Quality, 192);
  EXPECT_EQ(Snap(bad).Text, "??");
  for (int n : {failing, unknown, notext}) {
    EXPECT_EQ(Snap(n).Text, "???") << n;
    EXPECT_FALSE(TagOf(n).opc_OK.load()) << n;
  }
  EXPECT_TRUE(TagOf(local).opc_OK.load());
  const auto t = Client().Tables();
  EXPECT_TRUE(t->items[2].ConnectOK);
  EXPECT_TRUE(t->items[3].opc_OK);  // a bad quality still counts as read
  EXPECT_FALSE(t->items[4].opc_OK);
  EXPECT_FALSE(t->items[4].ConnectOK);
  EXPECT_EQ(DebugLog(), (std::vector<std::string>{" Start ReadOPC  ", " Failed to read value failing synchronously",
                                                  " Failed to read value unknown synchronously",
                                                  " Failed to read value notext synchronously", " Stop ReadOPC  "}));
  EXPECT_TRUE(Contains(ServiceLog(), " exception if ReadOPCGroupItemValue variant of type 10 has no text form "
                                     "tamrel::VariantTextError"))
      << ::testing::PrintToString(ServiceLog());
  // Single items failing do not make the server lost.
  EXPECT_FALSE(Client().HasLostServer());
  EXPECT_TRUE(t->servers[1].OK);
  EXPECT_EQ(Client().ProbesStarted(), 0);
}

TEST_F(ReadTest, ScheduleOnTheFakeClock) {
  OpcTag("a", "Sim.A", "x");
  Load();
  opcsim::SimServer& s = rt_.AddServer("", "Sim.A");
  s.SetItem("x", Variant::I4(1));
  MakeClient().CreateOPC();
  struct Tick {
    int h, m, sec;
    bool reads;
  };
  const Tick ticks[] = {{10, 0, 29, false}, {10, 0, 30, true},  {10, 0, 31, false}, {10, 5, 30, false},
                        {10, 10, 30, true}, {10, 20, 29, false}, {10, 30, 0, false}, {10, 50, 30, true},
                        {11, 0, 30, true},  {11, 1, 30, false}};
  clock_.Set(EncodeDateTime(2023, 3, 15, 9, 0, 0));
  for (const Tick& k : ticks) {
    GoTo(k.h, k.m, k.sec);
    const int before = Reads(s);
    Client().ReadOPC_schedule();
    EXPECT_EQ(Reads(s) - before, k.reads ? 1 : 0) << k.h << ":" << k.m << ":" << k.sec;
  }
  // With "ReadSynchronously" every call reads.
  TOpcOptions o;
  o.ReadSynchronously = true;
  Client().SetOptions(o);
  const int before = Reads(s);
  for (int i = 0; i < 3; ++i) {
    clock_.AdvanceMs(1000);
    Client().ReadOPC_schedule();
  }
  EXPECT_EQ(Reads(s) - before, 3);
}

TEST_F(ReadTest, LostServerIsProbedEveryTwoMinutesAndRebuiltWhenItAnswers) {
  Core().SaveLogFlag = true;
  const int n = OpcTag("a", "Sim.A", "x");
  Load();
  opcsim::SimServer& s = rt_.AddServer("", "Sim.A");
  s.SetItem("x", Variant::I4(1));
  clock_.Set(EncodeDateTime(2023, 3, 15, 10, 10, 0));
  MakeClient().MarkStart();
  Client().CreateOPC();
  Client().ReadOPC();
  ASSERT_EQ(TextOf(n), "1");

  // Lost at 10:20:30: read as "???", probed at once; the probe finds nothing.
  s.Kill();
  GoTo(10, 20, 30);
  ClearLogs();
  Client().ReadOPC_schedule();
  EXPECT_EQ(TextOf(n), "???");
  ASSERT_TRUE(Client().HasLostServer());
  EXPECT_EQ(Client().LostServer().server, "Sim.A");
  EXPECT_EQ(Client().ProbesStarted(), 1);
  Client().StopProbe();
  EXPECT_FALSE(Client().Must_RestartOPC());
  EXPECT_TRUE(Contains(DebugLog(), " Bad Connection with OPC server Sim.A on  GUID is {00000000-0000-0000-0000-000000000000}"));
  EXPECT_EQ(Lines("OPC_Connect_Thread.txt"), (std::vector<std::string>{"OPC_Connect_Thread.start", "OPC_Connect_Thread.end"}));
  EXPECT_FALSE(Contains(ServiceLog(), T() + "message_Must_RestartOPC  "));

  // The server comes back; the old objects stay dead, so the reads still fail.
  s.Revive();
  GoTo(10, 22, 30);  // exactly two minutes: not later, no probe
  Client().ReadOPC();
  EXPECT_EQ(Client().ProbesStarted(), 1);
  GoTo(10, 22, 31);
  Client().ReadOPC_schedule();  // not a scheduled second
  EXPECT_EQ(Client().ProbesStarted(), 1);
  GoTo(10, 30, 30);
  Client().ReadOPC_schedule();
  EXPECT_EQ(Client().ProbesStarted(), 2);
  Client().StopProbe();
  EXPECT_TRUE(Client().Must_RestartOPC());
  EXPECT_TRUE(Contains(ServiceLog(), T() + "message_Must_RestartOPC  "));
  EXPECT_DOUBLE_EQ(Core().Last_restart_OPC_time.load(), Now());

  // The service loop's rebuild.
  Client().DeleteOPC();
  Client().CreateOPC();
  Client().ClearRestartRequest();
  Client().ReadOPC();
  EXPECT_EQ(TextOf(n), "1");
  EXPECT_FALSE(Client().HasLostServer());
}

TEST_F(ReadTest, RestartRequestsAreSpacedByAMinute) {
  OpcTag("a", "Sim.A", "x");
  Load();
  MakeClient().MarkStart();
  // Within the first minute after the start: nothing.
  clock_.AdvanceMs(59000);
  Client().message_Must_RestartOPC();
  EXPECT_FALSE(Client().Must_RestartOPC());
  clock_.AdvanceMs(1001);
  Client().message_Must_RestartOPC();
  EXPECT_TRUE(Client().Must_RestartOPC());
  // A second request within the minute clears the pending one and raises nothing.
  clock_.AdvanceMs(30000);
  Client().message_Must_RestartOPC();
  EXPECT_FALSE(Client().Must_RestartOPC());
  clock_.AdvanceMs(31000);
  Client().message_Must_RestartOPC();
  EXPECT_TRUE(Client().Must_RestartOPC());
  const auto log = ServiceLog();
  // Each line begins with the time of its request.
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.size() > 8 && l.substr(8) == " message_Must_RestartOPC  "; }),
            4);
}

struct LostCase {
  const char* what;
  std::function<void(opcsim::SimRuntime&)> setup;  // servers Sim.A and Sim.B on "" or pc1
  bool lost;
  const char* server;  // the one probed
};

class LostTest : public ReadTest, public ::testing::WithParamInterface<LostCase> {};

TEST_P(LostTest, WhichServerIsLost) {
  OpcTag("a", "Sim.A", "x");
  OpcTag("b", "Sim.B", "y");
  Load();
  GetParam().setup(rt_);
  MakeClient().CreateOPC();
  Client().ReadOPC();
  EXPECT_EQ(Client().HasLostServer(), GetParam().lost) << GetParam().what;
  if (GetParam().lost) {
    EXPECT_EQ(Client().LostServer().server, GetParam().server) << GetParam().what;
  }
  EXPECT_EQ(Client().ProbesStarted(), GetParam().lost ? 1 : 0) << GetParam().what;
  Client().StopProbe();
}

void Both(opcsim::SimRuntime& rt) {
  rt.AddServer("", "Sim.A").SetItem("x", Variant::I4(1));
  rt.AddServer("", "Sim.B").SetItem("y", Variant::I4(2));
}

INSTANTIATE_TEST_SUITE_P(
    Rules, LostTest,
    ::testing::Values(
        LostCase{"both answer", Both, false, ""},
        LostCase{"every item of B fails, B answers",
                 [](opcsim::SimRuntime& rt) {
                   Both(rt);
                   rt.Find("Sim.B")->FailItem("y", opcsim::ItemOp::Read, com::E_FAIL);
                 },
                 false, ""},
        LostCase{"A has no server object", [](opcsim::SimRuntime& rt) { rt.AddServer("", "Sim.B").SetItem("y", Variant::I4(2)); },
                 true, "Sim.A"},
        LostCase{"B has no group",
                 [](opcsim::SimRuntime& rt) {
                   Both(rt);
                   rt.Find("Sim.B")->FailCall("AddGroup", com::E_FAIL);
                 },
                 true, "Sim.B"},
        LostCase{"A's reads fail at call level",
                 [](opcsim::SimRuntime& rt) {
                   Both(rt);
                   rt.Find("Sim.A")->FailCall("Read", com::RPC_E_DISCONNECTED);
                 },
                 true, "Sim.A"},
        LostCase{"both lost: the last one is probed", [](opcsim::SimRuntime&) {}, true, "Sim.B"}));

TEST_F(ReadTest, TheProbeOfEachKindOfIdentity) {
  const com::Guid g{0xABCDEF01, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  rt_.AddServer("", "Sim.Local.1");
  rt_.AddServer("pc1", "Sim.Remote.1", g);
  EXPECT_TRUE(TOPC_Connect_Thread::Probe(rt_, {"", "Sim.Local.1", {}}));
  EXPECT_FALSE(TOPC_Connect_Thread::Probe(rt_, {"", "Sim.Missing.1", {}}));
  EXPECT_TRUE(TOPC_Connect_Thread::Probe(rt_, {"pc1", com::GuidToString(g), {}}));
  EXPECT_TRUE(TOPC_Connect_Thread::Probe(rt_, {"pc1", "Sim.Remote.1", g}));
  // A remote server known only by ProgID whose class id was never found is looked up by
  // browsing its computer, as the build does.
  EXPECT_TRUE(TOPC_Connect_Thread::Probe(rt_, {"pc1", "Sim.Remote.1", {}}));
  EXPECT_FALSE(TOPC_Connect_Thread::Probe(rt_, {"pc1", "Sim.Other.1", {}}));
  EXPECT_FALSE(TOPC_Connect_Thread::Probe(rt_, {"pc1", "{broken", {}}));
  rt_.SetReachable("pc1", false);
  EXPECT_FALSE(TOPC_Connect_Thread::Probe(rt_, {"pc1", "Sim.Remote.1", g}));
  EXPECT_FALSE(TOPC_Connect_Thread::Probe(rt_, {"pc1", "Sim.Remote.1", {}}));
}

// ---- servers lost and coming back ----

class ProbeTest : public ReadTest {
 protected:
  // One probe period later: a read, and the probe it starts run to its end.
  void NextPeriod() {
    clock_.AdvanceMs(121000);
    Client().ReadOPC();
    Client().StopProbe();
  }
  // The service loop's rebuild when it was requested.
  bool RebuildIfAsked() {
    if (!Client().Must_RestartOPC()) return false;
    Client().ClearRestartRequest();
    Client().DeleteOPC();
    Client().CreateOPC();
    Client().ReadOPC();
    Client().StopProbe();
    return true;
  }
};

// Two servers lost: whichever comes back first, and the other one later, is rebuilt, while
// the one still away stays "???".
struct ComeBack {
  const char* what;
  std::vector<std::vector<const char*>> revived;  // per step, the servers that come back
};

void PrintTo(const ComeBack& c, std::ostream* os) { *os << c.what; }

class ComeBackTest : public ProbeTest, public ::testing::WithParamInterface<ComeBack> {};

TEST_P(ComeBackTest, EveryLostServerThatAnswersAgainIsRebuilt) {
  const int a = OpcTag("a", "Sim.A", "x");
  const int b = OpcTag("b", "Sim.B", "y");
  const int c = OpcTag("c", "Sim.C", "z");
  Load();
  std::map<std::string, opcsim::SimServer*> s = {{"Sim.A", &rt_.AddServer("", "Sim.A")},
                                                 {"Sim.B", &rt_.AddServer("", "Sim.B")},
                                                 {"Sim.C", &rt_.AddServer("", "Sim.C")}};
  s["Sim.A"]->SetItem("x", Variant::I4(1));
  s["Sim.B"]->SetItem("y", Variant::I4(2));
  s["Sim.C"]->SetItem("z", Variant::I4(3));
  MakeClient().MarkStart();
  Client().CreateOPC();
  Client().ReadOPC();
  ASSERT_EQ(TextOf(a) + TextOf(b) + TextOf(c), "123");
  // A and C go away; B stays, and keeps its group through every probe that fails.
  s["Sim.A"]->Kill();
  s["Sim.C"]->Kill();
  NextPeriod();
  NextPeriod();
  EXPECT_FALSE(Client().Must_RestartOPC());
  EXPECT_EQ(s["Sim.B"]->Count("RemoveGroup"), 0);
  std::set<std::string> back;
  for (const auto& step : GetParam().revived) {
    for (const char* name : step) {
      s[name]->Revive();
      back.insert(name);
    }
    // Within as many probe periods as servers are lost, the rebuild comes.
    bool rebuilt = false;
    for (int period = 0; period < 3 && !rebuilt; ++period) {
      NextPeriod();
      rebuilt = RebuildIfAsked();
    }
    ASSERT_TRUE(rebuilt) << GetParam().what;
    EXPECT_EQ(TextOf(a), back.count("Sim.A") ? "1" : "???") << GetParam().what;
    EXPECT_EQ(TextOf(c), back.count("Sim.C") ? "3" : "???") << GetParam().what;
    EXPECT_EQ(TextOf(b), "2");
  }
  EXPECT_FALSE(Client().HasLostServer());
}

INSTANTIATE_TEST_SUITE_P(
    Orders, ComeBackTest,
    ::testing::Values(ComeBack{"the first in table order, then the last", {{"Sim.A"}, {"Sim.C"}}},
                      ComeBack{"the last, then the first", {{"Sim.C"}, {"Sim.A"}}},
                      ComeBack{"both at once", {{"Sim.A", "Sim.C"}}}));

TEST_F(ProbeTest, ARemoteServerUnreachableAtTheBuildIsFoundByBrowsingWhenItAnswers) {
  const int r = OpcTag("r", "Sim.Remote", "x", "pc1");
  Load();
  rt_.AddServer("pc1", "Sim.Remote").SetItem("x", Variant::I4(5));
  rt_.SetReachable("pc1", false);
  MakeClient().MarkStart();
  Client().CreateOPC();
  Client().ReadOPC();
  Client().StopProbe();
  EXPECT_EQ(TextOf(r), "???");
  ASSERT_TRUE(Client().HasLostServer());
  EXPECT_TRUE(Client().LostServer().guid.IsNull());
  NextPeriod();
  EXPECT_FALSE(Client().Must_RestartOPC());
  rt_.SetReachable("pc1", true);
  NextPeriod();
  ASSERT_TRUE(RebuildIfAsked());
  EXPECT_EQ(TextOf(r), "5");
}

TEST_F(ProbeTest, AServerThatRefusesAGroupRaisesNoRebuildUntilItTakesOne) {
  const int a = OpcTag("a", "Sim.A", "x");
  const int b = OpcTag("b", "Sim.B", "y");
  Load();
  opcsim::SimServer& sa = rt_.AddServer("", "Sim.A");
  opcsim::SimServer& sb = rt_.AddServer("", "Sim.B");
  sa.SetItem("x", Variant::I4(1));
  sb.SetItem("y", Variant::I4(2));
  sb.FailCall("AddGroup", com::E_OUTOFMEMORY);
  MakeClient().MarkStart();
  Client().CreateOPC();
  Client().ReadOPC();
  Client().StopProbe();
  EXPECT_EQ(TextOf(a), "1");
  EXPECT_EQ(TextOf(b), "???");
  // B can be created but takes no group: every probe fails, A keeps its group.
  for (int i = 0; i < 3; ++i) {
    NextPeriod();
    EXPECT_FALSE(Client().Must_RestartOPC()) << i;
  }
  EXPECT_EQ(sa.Count("RemoveGroup"), 0);
  EXPECT_EQ(sa.Count("AddGroup"), 1);
  // Taking groups again: the probe's own group is removed at once, then the rebuild.
  sb.ClearFailures();
  NextPeriod();
  EXPECT_EQ(sb.LiveGroups(), 0);
  EXPECT_EQ(sb.Count("RemoveGroup"), 1);
  ASSERT_TRUE(RebuildIfAsked());
  EXPECT_EQ(TextOf(b), "2");
}


}  // namespace
}  // namespace tamrel::test
