// The OPC UA server bridge against the opc_ua4 stand-in: the address space and buffers it
// declares, the run call, the pushes of the change fan-out, client writes as commands, a
// missing library or entry, names that are not ASCII; and, with an independent node-opcua
// client, what OPC UA clients see: browse, read with status and time stamps, subscription,
// write and read back (only what the gateway pushed: a refused write leaves the tag's own
// value, NaN and the infinities are refused), and an OPC UA program that cannot run.
#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <thread>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bridges/opcua_server.h"
#include "bridges/ua_time.h"
#include "core/config.h"
#include "core/tag.h"
#include "core/value_path.h"
#include "tests/bridges/bridge_fixture.h"
#include "tests/support/freeze.h"
#include "tests/support/opcua_peer.h"
#include "tests/support/wait.h"
#include "web_interface/tx_groups.h"

namespace tamrel {
namespace {

using test::OpcUaPeer;
using test::WaitFor;

class OpcUaServerTest : public test::BridgeTest {
 protected:
  OpcUaServerTest() {
    Cfg().OPC_UA_srv_enabled = true;
    Core().OPC_UA_srv_enabled = true;
  }
  ~OpcUaServerTest() override {
    bridge_.Stop();
    ::unsetenv("TAMREL_NODE");
  }
  // The journal lines up to the run call.
  std::vector<std::string> Declarations() {
    std::vector<std::string> out;
    for (const std::string& l : Journal()) {
      if (l.rfind("UA_ServerNetworkLayerTCP_dll(", 0) == 0) break;
      out.push_back(l);
    }
    return out;
  }
  bool JournalHas(const std::string& line) {
    const auto j = Journal();
    return std::find(j.begin(), j.end(), line) != j.end();
  }
  // A tag of the object `obj`.
  int AddTagOf(const char* name, const char* obj) {
    const int n = AddTag(name);
    Tag(n).Obj_Rus_Name = obj;
    return n;
  }
  // The address space tables need no OPC UA program: one that ends at once is restarted.
  void WithoutProgram() { ::setenv("TAMREL_NODE", "false", 1); }

  OpcUaServerBridge bridge_;
};

TEST_F(OpcUaServerTest, OneFolderWithEveryTagInTagOrder) {
  WithoutProgram();
  LinkLibrary("opc_ua4.so");
  const int a = AddTag("a");
  Tag(a).diskr_perem = true;
  AddTag("b");
  AddTag(std::string(120, 'L'));
  Load();
  Cfg().OPC_UA_srv_folder = "vexmora";
  Cfg().OPC_UA_srv_var_flag = true;
  bridge_.Start_OPC_UA_server();
  ASSERT_TRUE(Core().OPC_UA_srv_enabled.load());
  EXPECT_EQ(Declarations(), (std::vector<std::string>{
                                "create_din_arrays(6,3)",
                                "add_new_group(7,80000,\"vexmora\",100)",
                                "Add_new_perem(1,1,0,80000,1,1,\"a\",100)",
                                "Add_new_perem(1,2,10,80000,1,1,\"b\",100)",
                                "Add_new_perem(120,3,10,80000,1,1,\"" + std::string(99, 'L') + "\",100)",
                            }));
  EXPECT_TRUE(Consumers().opc_ua_server.IsSet());
}

TEST_F(OpcUaServerTest, OneFolderPerGroupAndTagsInNoGroupLeftOut) {
  WithoutProgram();
  LinkLibrary("opc_ua4.so");
  AddTagOf("a", "Ячейка 1");
  AddTagOf("b", "");
  AddTagOf("c", "Насосная");
  AddTagOf("d", "Ячейка 1");
  Load();
  PrepareTagGroups();
  Cfg().OPC_UA_srv_groups = true;
  bridge_.Start_OPC_UA_server();
  EXPECT_EQ(Declarations(), (std::vector<std::string>{
                                "create_din_arrays(27,6)",
                                "add_new_group(8,80001,\"Aceika_1\",100)",
                                "add_new_group(8,80002,\"Nasosnaa\",100)",
                                "Add_new_perem(1,1,10,80001,1,0,\"a\",100)",
                                "Add_new_perem(1,4,10,80001,1,0,\"d\",100)",
                                "Add_new_perem(1,3,10,80002,1,0,\"c\",100)",
                            }));
}

TEST_F(OpcUaServerTest, RunCallPacksBothTextsAndStopJoinsBeforeUnload) {
  WithoutProgram();
  LinkLibrary("opc_ua4.so");
  AddTag("a");
  Load();
  Cfg().OPC_UA_srv_port = 4999;
  Cfg().OPC_UA_srv_run_flag = true;
  Cfg().OPC_UA_srv_str1 = std::string(70, 'a');
  Cfg().OPC_UA_srv_str2 = std::string(50, 'b');
  bridge_.Start_OPC_UA_server();
  const std::string run = "UA_ServerNetworkLayerTCP_dll(4999,1,70,50,\"" + std::string(70, 'a') + "\",\"" +
                          std::string(30, 'b') + "\",100)";
  ASSERT_TRUE(WaitFor([&] { return JournalHas(run); }));
  bridge_.Stop();
  const auto j = Journal();
  const auto at = [&](const std::string& l) { return std::find(j.begin(), j.end(), l) - j.begin(); };
  EXPECT_LT(at("getrunning_bool(1)=1"), at("setrunning_bool(0)"));
  EXPECT_LT(at("setrunning_bool(0)"), at("UA_ServerNetworkLayerTCP_dll returned"));
  EXPECT_LT(at("UA_ServerNetworkLayerTCP_dll returned"), static_cast<long>(j.size()));
  EXPECT_FALSE(Consumers().opc_ua_server.IsSet());
  EXPECT_FALSE(bridge_.NeedsStop());
  // The library is unloaded once its thread came back.
  std::ifstream maps("/proc/self/maps");
  const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  EXPECT_EQ(mapped.find("/opc_ua4.so"), std::string::npos);
}

TEST_F(OpcUaServerTest, PushesForGoodAndBadTextsAndMissingTimeStamps) {
  WithoutProgram();
  LinkLibrary("opc_ua4.so");
  const int d = AddTag("d");
  Tag(d).diskr_perem = true;
  const int x = AddTag("x");
  Load();
  bridge_.Start_OPC_UA_server();
  const int64_t now = DateTime_to_UA_DateTime(nullptr, 45000.5);
  const TDateTime src = EncodeDateTime(2024, 5, 6, 7, 8, 9, 10);
  const int64_t src_ua = DateTime_to_UA_DateTime(nullptr, src);
  const std::string n = std::to_string(now);
  struct Row {
    int tag;
    std::string text;
    TDateTime source, server;
    std::string line;
  } rows[] = {
      {x, "12.5", src, src, "Set_new_val_to_perem(10,2,0,12.5,0," + std::to_string(src_ua) + "," + std::to_string(src_ua) + ")"},
      {x, "7", 0, 0, "Set_new_val_to_perem(10,2,7,7,0," + n + "," + n + ")"},
      {x, "??", 0, 0, "Set_new_quality_to_perem(2,2147483648," + n + "," + n + ")"},
      {x, "abc", 0, 0, "Set_new_val_to_perem(10,2,0,0,0," + n + "," + n + ")"},
      {d, "1", 0, 0, "Set_new_val_to_perem(0,1,1,1,0," + n + "," + n + ")"},
      {d, "True", 0, 0, "Set_new_val_to_perem(0,1,0,0,0," + n + "," + n + ")"},  // "1" again: no change
  };
  rows[5].line = "";  // "True" is stored as "1": the text did not change, nothing is pushed
  for (const Row& r : rows) {
    const size_t before = Journal().size();
    Set_val_from_source(Tag(r.tag).perem, r.tag, r.text, 192, r.source, r.server);
    // The library's thread and its restarts of the program (`false` here) write lines of
    // their own between the pushes: only the pushes count.
    std::vector<std::string> pushes;
    const auto j = Journal();
    for (size_t i = before; i < j.size(); ++i)
      if (j[i].rfind("Set_new_", 0) == 0) pushes.push_back(j[i]);
    SCOPED_TRACE(r.text);
    if (r.line.empty()) {
      EXPECT_TRUE(pushes.empty());
    } else {
      ASSERT_EQ(pushes.size(), 1u) << pushes.front();
      EXPECT_EQ(pushes.back(), r.line);
    }
  }
}

TEST_F(OpcUaServerTest, WrittenValuesBecomeCommands) {
  const int d = AddTag("d");
  Tag(d).diskr_perem = true;
  const int x = AddTag("x");
  Load();
  struct Row {
    int n;
    int32_t i;
    bool b;
    double v;
    int tag;
    const char* text;
  } rows[] = {
      {d, 1, false, 0.5, d, "0"},  // a discrete tag takes the Boolean only
      {d, 0, true, 0, d, "1"},
      {x, 99, true, 12.5, x, "12.5"},
      {x, 0, false, 1e-7, x, "1E-7"},
      {x, 0, false, -3, x, "-3"},
      {x, 0, false, NAN, x, "-3"},  // not a number: refused
      {x, 0, false, INFINITY, x, "-3"},
      {80000, 0, true, 5, x, "-3"},  // a folder: nothing happens
      {0, 0, true, 5, x, "-3"},
  };
  for (const Row& r : rows) {
    OpcUaServerBridge::Set_tag_from_opc_ua_write(r.n, r.i, r.b, r.v);
    EXPECT_EQ(TextOf(r.tag), r.text) << r.n << " " << r.v;
  }
  EXPECT_EQ(ServiceLog(), (std::vector<std::string>{"Запись OPC UA в x отклонена: значение NAN не число",
                                                     "Запись OPC UA в x отклонена: значение INF не число"}));
}

TEST_F(OpcUaServerTest, NamesThatAreNotAsciiAreLoggedOnceWithWhatTheLibraryReceives) {
  WithoutProgram();
  LinkLibrary("opc_ua4.so");
  AddTagOf("Ток_фазы", "Ячейка 1");
  AddTagOf("P_in", "Ячейка 1");
  AddTagOf("Ёмкость", "");
  Load();
  Cfg().OPC_UA_srv_folder = "Папка";
  bridge_.Start_OPC_UA_server();
  EXPECT_TRUE(JournalHas("Add_new_perem(8,1,10,80000,1,0,\"\\\">:_D07K\",100)"));
  // (The library's own lines about its program, which cannot run here, are left out.)
  std::vector<std::string> names;
  for (const std::string& l : ServiceLog())
    if (l.rfind("Имя ", 0) == 0) names.push_back(l);
  EXPECT_EQ(names, (std::vector<std::string>{
                              "Имя не в ASCII: \"Папка\" передаётся в opc_ua4.dll как \"\\x1F0?:0\"",
                              "Имя не в ASCII: \"Ток_фазы\" передаётся в opc_ua4.dll как \"\\\">:_D07K\"",
                              "Имя не в ASCII: \"Ёмкость\" передаётся в opc_ua4.dll как \"\\x01<:>ABL\"",
                          }));
}

TEST_F(OpcUaServerTest, MissingLibraryIsOneLineAndTheServerStaysOff) {
  AddTag("a");
  Load();
  bridge_.Start_OPC_UA_server();
  EXPECT_FALSE(Core().OPC_UA_srv_enabled.load());
  const auto log = ServiceLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("Не загружена библиотека opc_ua4.dll: ", 0), 0u) << log[0];
  EXPECT_FALSE(Consumers().opc_ua_server.IsSet());
  Set_val_from_source("a", 1, "5", 192, 0, 0);  // the fan-out pushes nothing
  bridge_.Stop();
  EXPECT_TRUE(Journal().empty());
}

TEST_F(OpcUaServerTest, MissingEntryIsOneLineAndTheLibraryCountsAsNotLoaded) {
  LinkLibrary(std::string(TAMREL_BINARY_DIR) + "/test_libs/without_setrunning/opc_ua4.so", "opc_ua4.so");
  AddTag("a");
  Load();
  bridge_.Start_OPC_UA_server();
  EXPECT_FALSE(Core().OPC_UA_srv_enabled.load());
  const auto log = ServiceLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("нет функции setrunning_bool"), std::string::npos) << log[0];
  EXPECT_TRUE(Journal().empty());
}

// ---- through a real OPC UA client ----

class OpcUaClientTest : public OpcUaServerTest {
 protected:
  void SetUp() override {
    if (!test::NodeOpcUaAvailable()) GTEST_SKIP() << "node-opcua is not installed (tools/install-deps.sh)";
    LinkLibrary("opc_ua4.so");
    port_ = test::FreePort();
    Cfg().OPC_UA_srv_port = port_;
  }
  // The server with one tag "x" (ns=1;i=1) of value 4.
  void StartWithOneValue() {
    const int x = AddTag("x");
    Load();
    bridge_.Start_OPC_UA_server();
    Set_val_from_source("x", x, "4", 192, 0, 0);
  }
  // The OPC UA program the library started last, and how many it has started.
  pid_t Program() {
    pid_t pid = 0;
    for (const std::string& l : Journal())
      if (l.rfind("child started pid=", 0) == 0) pid = static_cast<pid_t>(std::stol(l.substr(18)));
    return pid;
  }
  int Started() {
    int n = 0;
    for (const std::string& l : Journal()) n += l.rfind("child started pid=", 0) == 0;
    return n;
  }
  int port_ = 0;
};

TEST_F(OpcUaClientTest, BrowseReadSubscribeAndWrite) {
  const int d = AddTag("Breaker");
  Tag(d).diskr_perem = true;
  const int x = AddTag("Pressure");
  AddTag("Never");
  Load();
  bridge_.Start_OPC_UA_server();
  const TDateTime src = EncodeDateTime(2024, 5, 6, 7, 8, 9, 10);
  Set_val_from_source("Pressure", x, "12.5", 192, src, src);
  Set_val_from_source("Breaker", d, "1", 192, 0, 0);

  OpcUaPeer peer(port_);
  ASSERT_TRUE(peer.Connected());
  // Browse: the folder under Objects, the variables in it.
  nlohmann::json objects = peer.Browse("ns=0;i=85");
  ASSERT_TRUE(objects["ok"].get<bool>()) << objects.dump();
  bool found = false;
  for (const auto& r : objects["refs"])
    if (r["id"] == "ns=1;i=80000" && r["name"] == "vexmora") found = true;
  EXPECT_TRUE(found) << objects.dump();
  nlohmann::json vars = peer.Browse("ns=1;i=80000");
  std::vector<std::string> names;
  for (const auto& r : vars["refs"]) names.push_back(r["id"].get<std::string>() + " " + r["name"].get<std::string>());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ns=1;i=1 Breaker", "ns=1;i=2 Pressure", "ns=1;i=3 Never"}));

  // Read: value, status and source time.
  nlohmann::json r = peer.Read("ns=1;i=2");
  EXPECT_EQ(r["value"], 12.5) << r.dump();
  EXPECT_EQ(r["type"], "Double");
  EXPECT_EQ(r["status"], 0);
  EXPECT_EQ(r["src"].get<int64_t>(), LocalDateTimeToUnixMs(src));
  r = peer.Read("ns=1;i=1");
  EXPECT_EQ(r["value"], true) << r.dump();
  EXPECT_EQ(r["type"], "Boolean");
  EXPECT_EQ(r["src"].get<int64_t>(), LocalDateTimeToUnixMs(45000.5));  // no stamp: the current time
  r = peer.Read("ns=1;i=3");
  EXPECT_NE(r["status"], 0) << r.dump();  // no value yet

  // Subscription, a bad value.
  ASSERT_TRUE(peer.Request({{"op", "subscribe"}, {"nodes", {"ns=1;i=2"}}})["ok"].get<bool>());
  nlohmann::json ev = peer.NextEvent();
  ASSERT_FALSE(ev.is_null());
  EXPECT_EQ(ev["value"], 12.5);
  Set_val_from_source("Pressure", x, "??", 0, 0, 0);
  ev = peer.NextEvent();
  ASSERT_FALSE(ev.is_null());
  EXPECT_EQ(ev["status"].get<uint32_t>(), 0x80000000u) << ev.dump();
  EXPECT_EQ(ev["value"], 12.5);  // the value stays, its status turns bad

  // Writes come back through the command entry.
  EXPECT_EQ(peer.Write("ns=1;i=2", "Double", 33.25)["status"], 0);
  EXPECT_TRUE(WaitFor([&] { return TextOf(x) == "33.25"; }));
  ev = peer.NextEvent();
  ASSERT_FALSE(ev.is_null());
  EXPECT_EQ(ev["value"], 33.25);
  EXPECT_EQ(ev["status"], 0);
  EXPECT_EQ(peer.Write("ns=1;i=1", "Boolean", false)["status"], 0);
  EXPECT_TRUE(WaitFor([&] { return TextOf(d) == "0"; }));
  EXPECT_TRUE(WaitFor([&] { return peer.Read("ns=1;i=1")["value"] == false; }));
}

TEST_F(OpcUaClientTest, ClientsReadOnlyWhatTheGatewayPushed) {
  const int x = AddTag("Setpoint");
  const int r = AddTag("Remote", kSlotOpcUaClient);  // its command has nowhere to go
  const int d = AddTag("RemoteSwitch", kSlotOpcUaClient);
  Tag(d).diskr_perem = true;
  Load();
  bridge_.Start_OPC_UA_server();
  Set_val_from_source("Setpoint", x, "1", 192, 0, 0);
  Set_val_from_source("Remote", r, "7.5", 192, 0, 0);
  OpcUaPeer peer(port_);
  ASSERT_TRUE(peer.Connected());
  ASSERT_TRUE(WaitFor([&] { return peer.Read("ns=1;i=2")["value"] == 7.5; }));
  const uint32_t kBadOutOfRange = 0x803C0000u;
  const uint32_t kBadTypeMismatch = 0x80740000u;
  struct Row {
    const char* node;
    const char* type;
    nlohmann::json value;
    uint32_t status;     // of the write
    nlohmann::json back;  // what a read gives afterwards
    int tag;
    const char* text;
  } rows[] = {
      {"ns=1;i=1", "Double", 5, 0, 5, x, "5"},                 // taken: the gateway pushes 5
      {"ns=1;i=2", "Double", 99, 0, 7.5, r, "7.5"},            // refused: the tag's own value
      // An array to a scalar variable, refused by the server, also where its elements would
      // read as true.
      {"ns=1;i=1", "Double", {1.5, 2.5}, kBadTypeMismatch, 5, x, "5"},
      {"ns=1;i=3", "Boolean", {true}, kBadTypeMismatch, nlohmann::json(), d, "???"},
      {"ns=1;i=1", "Double", "NaN", kBadOutOfRange, 5, x, "5"},  // refused by the server
      {"ns=1;i=1", "Double", "Infinity", kBadOutOfRange, 5, x, "5"},
      {"ns=1;i=1", "Double", "-Infinity", kBadOutOfRange, 5, x, "5"},
      {"ns=1;i=3", "Boolean", true, 0, nlohmann::json(), d, "???"},  // no value yet: stays bad
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.node) + " " + row.value.dump());
    const size_t writes = Journal().size();
    const nlohmann::json w = peer.Write(row.node, row.type, row.value);
    EXPECT_EQ(w["status"].get<uint32_t>(), row.status) << w.dump();
    if (row.status == 0) {
      // The library has called the write back.
      EXPECT_TRUE(WaitFor([&] {
        const auto j = Journal();
        for (size_t i = writes; i < j.size(); ++i)
          if (j[i].rfind("write n=", 0) == 0) return true;
        return false;
      }));
    }
    EXPECT_EQ(TextOf(row.tag), row.text);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a push would have arrived
    const nlohmann::json back = peer.Read(row.node);
    if (row.back.is_null()) {
      EXPECT_NE(back["status"], 0) << back.dump();
    } else {
      EXPECT_EQ(back["value"], row.back) << back.dump();
      EXPECT_EQ(back["status"], 0) << back.dump();
    }
  }
  // Each refusal says why, the arrays first (the lines of one cause come at most once a second).
  std::vector<std::string> refusals;
  for (const std::string& l : ServiceLog())
    if (l.find("refused") != std::string::npos) refusals.push_back(l);
  ASSERT_GE(refusals.size(), 2u) << dir_.Read("log_service.txt");
  EXPECT_EQ(refusals[0], "opc_ua4: write of an array to ns=1;i=1 (Setpoint) refused: the variable is a scalar");
  EXPECT_EQ(refusals[1], "opc_ua4: write of NaN to ns=1;i=1 (Setpoint) refused: not a finite number");
}

TEST_F(OpcUaClientTest, RefusedWritesThatAClientRepeatsAreALineASecondWithTheirCount) {
  StartWithOneValue();
  OpcUaPeer peer(port_);
  ASSERT_TRUE(peer.Connected());
  constexpr int kWrites = 40;
  const auto begun = std::chrono::steady_clock::now();
  for (int i = 0; i < kWrites; ++i) ASSERT_EQ(peer.Write("ns=1;i=1", "Double", "NaN")["status"], 0x803C0000u);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  // One more after a quiet second carries the count of those left out since the last line.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(peer.Write("ns=1;i=1", "Double", "NaN")["status"], 0x803C0000u);
  int lines = 0, accounted = 0;
  ASSERT_TRUE(WaitFor([&] {
    lines = accounted = 0;
    for (const std::string& l : ServiceLog()) {
      if (l.find("write of NaN to ns=1;i=1 (x) refused: not a finite number") == std::string::npos) continue;
      ++lines;
      ++accounted;
      const size_t at = l.find("(lines left out: ");
      if (at != std::string::npos) accounted += std::stoi(l.substr(at + 17));
    }
    return accounted == kWrites + 1;
  })) << dir_.Read("log_service.txt");
  EXPECT_LE(lines, static_cast<int>(seconds) + 2) << dir_.Read("log_service.txt");
  EXPECT_EQ(TextOf(1), "4");
}

TEST_F(OpcUaClientTest, AProgramThatCannotRunIsOneLineOfTheServiceLogAndItsRecoveryAnother) {
  AddTag("x");
  Load();
  const std::string js = dir_.file("server.js");
  dir_.Write("server.js", "process.exit(1);\n");
  ::setenv("TAMREL_OPC_UA4_JS", js.c_str(), 1);
  bridge_.Start_OPC_UA_server();
  auto lines = [&](const std::string& part) {
    int n = 0;
    for (const std::string& l : ServiceLog()) n += l.find(part) != std::string::npos;
    return n;
  };
  auto starts = [&] {
    int n = 0;
    for (const std::string& l : Journal()) n += l == "program start";
    return n;
  };
  // One line for the first failure, none for the restarts that fail again (the second a
  // second later, then the pause doubles).
  ASSERT_TRUE(WaitFor([&] { return lines("opc_ua4: the OPC UA server program cannot run (exit code 1)") == 1; },
                      std::chrono::seconds(10)))
      << dir_.Read("log_service.txt");
  ASSERT_TRUE(WaitFor([&] { return starts() >= 2; }, std::chrono::seconds(10)));
  const auto second = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(lines("cannot run"), 1) << dir_.Read("log_service.txt");
  dir_.Write("server.js", "require(" + nlohmann::json(std::string(TAMREL_SOURCE_DIR) +
                                                    "/platform/standins/opc_ua4/server.js").dump() + ");\n");
  ASSERT_TRUE(WaitFor([&] { return lines("opc_ua4: the OPC UA server program runs again") == 1; },
                      std::chrono::seconds(30)))
      << dir_.Read("log_service.txt");
  EXPECT_GE(std::chrono::steady_clock::now() - second, std::chrono::milliseconds(1900));
  EXPECT_EQ(lines("cannot run"), 1);
  OpcUaPeer peer(port_);
  EXPECT_TRUE(peer.Connected());
  bridge_.Stop();
  ::unsetenv("TAMREL_OPC_UA4_JS");
}

TEST_F(OpcUaClientTest, TwelveClientsThatVanishLeaveTheServerOpenToTheNext) {
  StartWithOneValue();
  {
    // Twelve sessions asking for an hour each, then the client is gone without closing them.
    OpcUaPeer vanishing(port_);
    ASSERT_TRUE(vanishing.Connected());
    const nlohmann::json r = vanishing.Request({{"op", "sessions"}, {"count", 12}, {"timeout", 3600000}});
    EXPECT_EQ(r["opened"], 12) << r.dump();
    for (const auto& t : r["timeouts"]) EXPECT_LE(t.get<double>(), 60000) << r.dump();
    vanishing.Kill();
  }
  // Before, the vanished sessions held every slot for their hour; the wait is generous only
  // for a loaded machine, where starting the peer program itself takes seconds.
  OpcUaPeer next(port_);
  ASSERT_TRUE(next.Connected(std::chrono::seconds(30)));
  EXPECT_EQ(next.Read("ns=1;i=1")["value"], 4);
}

TEST_F(OpcUaClientTest, AProgramThatHangsIsLoggedOnceKilledAndStartedAgain) {
  StartWithOneValue();
  {
    OpcUaPeer peer(port_);
    ASSERT_TRUE(peer.Connected());
  }
  const pid_t child = Program();
  ASSERT_GT(child, 0);
  test::Frozen frozen(child);
  ASSERT_TRUE(WaitFor([&] { return Started() >= 2; }, std::chrono::seconds(15)));
  frozen.Thaw();  // already killed
  std::vector<std::string> hung;
  for (const std::string& l : ServiceLog())
    if (l.find("was killed as hung") != std::string::npos) hung.push_back(l);
  ASSERT_EQ(hung.size(), 1u);
  EXPECT_NE(hung[0].find("opc_ua4: the OPC UA server program cannot run (it said nothing for 5 s"), std::string::npos)
      << hung[0];
  OpcUaPeer again(port_);
  ASSERT_TRUE(again.Connected());
  EXPECT_TRUE(WaitFor([&] { return again.Read("ns=1;i=1")["value"] == 4; }, std::chrono::seconds(10)));
}

TEST_F(OpcUaClientTest, AProgramThatDiesIsRestartedWithTheWholeState) {
  StartWithOneValue();
  {
    OpcUaPeer peer(port_);
    ASSERT_TRUE(peer.Connected());
    EXPECT_EQ(peer.Read("ns=1;i=1")["value"], 4);
  }
  // Kill the OPC UA program (the child the library started).
  const pid_t child = Program();
  ASSERT_GT(child, 0);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return Started() >= 2; }, std::chrono::seconds(10)));
  OpcUaPeer again(port_);
  ASSERT_TRUE(again.Connected());
  EXPECT_TRUE(WaitFor([&] { return again.Read("ns=1;i=1")["value"] == 4; }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace tamrel
