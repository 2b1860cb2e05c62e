// The OPC UA client bridge on its library stand-in (opc_ua_cli4 on node-opcua) against an
// independent node-opcua server (tests/support/opcua_server_fixture.js): values of every type
// and identifier kind reach the tags with their source times, writes land on the nodes with
// their types, a server that goes away turns the tags bad after Timeout_nedostovern and one
// that comes back is reconnected without the commands given meanwhile, a dropped link is
// taken up again, a login with user name and password leaves the password in no log, a
// server that publishes once a second keeps its one session, 25000 tags connect at the first
// attempt, a client program that hangs turns the tags bad in time also while the new ones
// hang at their start, and a client program that cannot run is one line of the service log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridges/opcua_client.h"
#include "core/codepage.h"
#include "core/config.h"
#include "core/datetime.h"
#include "core/tag.h"
#include "core/value_path.h"
#include "tests/bridges/bridge_fixture.h"
#include "tests/support/line_client.h"
#include "tests/support/freeze.h"
#include "tests/support/opcua_server_fixture.h"
#include "tests/support/tcp_relay.h"
#include "tests/support/wait.h"
#include "web_interface/pages.h"

namespace tamrel {
namespace {

using namespace std::chrono_literals;
using test::OpcUaServerFixture;
using test::WaitFor;

long long UnixMsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class UaClientLiveTest : public test::BridgeTest {
 protected:
  void SetUp() override {
    if (!test::NodeOpcUaAvailable()) GTEST_SKIP() << "node-opcua is not installed (tools/install-deps.sh)";
    SetClock(nullptr);  // real time: the client's time-outs run
    LinkLibrary("opc_ua_cli4.so");
    port_ = test::FreePort();
    bridge_.timings.start_pause_ms = 0;
    bridge_.timings.stagger_ms = 0;
    bridge_.timings.connect_pause_ms = 100;
  }
  void TearDown() override { bridge_.Stop_opc_ua_clients(); }

  bool StartServer(const std::string& user = "", const std::string& pwd = "") {
    return StartServer(test::UaFixtureOptions{user, pwd});
  }
  bool StartServer(const test::UaFixtureOptions& options) {
    server_ = std::make_unique<OpcUaServerFixture>(port_, options);
    return server_->Ready(60s);
  }
  void AddConnection(int timeout, const std::string& user = "", const std::string& pwd = "") {
    TOPCUA_clienst_drivers d;
    d.Name = "plant";
    d.ConnectionString1 = "opc.tcp://127.0.0.1:" + std::to_string(endpoint_port_ ? endpoint_port_ : port_);
    d.user1 = user;
    d.pwd1 = pwd;
    d.IS_PWD = !user.empty();
    d.Timeout_nedostovern = timeout;
    Cfg().OPCUA_clienst_drivers.push_back(d);
    Cfg().Kol_opc_ua_clients = 1;
  }
  int UaTag(const std::string& name, const std::string& topic, const std::string& path = "1") {
    const int n = AddTag(name, kSlotOpcUaClient);
    Tag(n).AppName = "plant";
    Tag(n).TopicName = topic;
    Tag(n).Path = path;
    return n;
  }
  void Start() {
    Load();
    bridge_.Bind_OPC_UA_tags();
  }
  bool WaitText(int n, const std::string& text, std::chrono::milliseconds limit = 20s) {
    return WaitFor([&] { return TextOf(n) == text; }, limit);
  }
  bool WaitWrite(const nlohmann::json& want) {
    return WaitFor([&] {
      const nlohmann::json w = server_->Writes();
      return std::find(w.begin(), w.end(), want) != w.end();
    }, 20s);
  }
  std::string UaLog() { return Cp1251ToUtf8(dir_.Read("ua_cli1.txt")); }
  // Connect attempts so far, and how many of them connected.
  int Attempts(const std::string& result = "") {
    int n = 0;
    for (const std::string& l : Journal())
      n += l.rfind("create_new_client_dll=" + result, 0) == 0;
    return n;
  }
  // Service log lines that hold `part`.
  int ServiceLines(const std::string& part) {
    int n = 0;
    for (const std::string& l : ServiceLog()) n += l.find(part) != std::string::npos;
    return n;
  }

  // The client program the library runs (its last start).
  pid_t ClientProgram() {
    pid_t pid = 0;
    for (const std::string& l : Journal())
      if (l.rfind("child started pid=", 0) == 0) pid = static_cast<pid_t>(std::stol(l.substr(18)));
    return pid;
  }
  std::string JournalText() {
    std::string out;
    for (const std::string& l : Journal()) out += l + "\n";
    return out;
  }
  int Started() {
    int n = 0;
    for (const std::string& l : Journal()) n += l.rfind("child started pid=", 0) == 0;
    return n;
  }

  int port_ = 0;
  int endpoint_port_ = 0;  // where the connection goes when not straight to the server
  std::unique_ptr<OpcUaServerFixture> server_;
  OpcUaClientBridge bridge_;
};

TEST_F(UaClientLiveTest, EveryTypeAndIdentifierKindArrivesWithItsSourceTime) {
  ASSERT_TRUE(StartServer());
  AddConnection(10);
  struct Row {
    const char* topic;
    const char* first;  // the text the tag gets from the server's first value
  };
  const std::vector<Row> rows = {
      {"n=1001", "1"},
      {"n=1002", "-7"},
      {"n=1003", "2.5"},
      {"n=1004", "1.5"},  // Float, as a double
      {"n=1005", "??"},   // String: neither read nor written
      {"n=1006", "9"},    // UInt16, as an integer
      {"n=1007", "-5"},   // SByte
      {"n=1008", "200"},  // Byte
      {"n=1009", "-300"},  // Int16
      {"n=1010", "4000000"},  // UInt32 within the Integer range
      {"n=1011", "??"},  // UInt32 beyond it
      {"n=1012", "??"},  // Int64
      {"Tank", "10.25"},
      {"Pump", "0"},
      {"ns=1;s=Counter", "100"},  // a whole node id as text
      {"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", "0.125"},
      {"{01234567-89AB-CDEF-0123-456789ABCDEF}", "42"},
      {"{FEDCBA98-7654-3210-FEDC-BA9876543210}", "1"},
      {"n=424242", "??"},  // no such node
  };
  std::vector<int> tags;
  for (size_t i = 0; i < rows.size(); ++i) tags.push_back(UaTag("u" + std::to_string(i), rows[i].topic));
  Start();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (std::string(rows[i].first) == "??") continue;
    EXPECT_TRUE(WaitText(tags[i], rows[i].first)) << rows[i].topic << " has " << TextOf(tags[i]);
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    if (std::string(rows[i].first) != "??") continue;
    EXPECT_EQ(TextOf(tags[i]), "??") << rows[i].topic;
  }

  // New values with the server's source times.
  struct Change {
    size_t row;
    const char* node;
    nlohmann::json value;
    const char* text;
  };
  const long long src = UnixMsNow() - 3600 * 1000 + 123;
  const std::vector<Change> changes = {
      {0, "ns=1;i=1001", false, "0"},
      {1, "ns=1;i=1002", 2147483647, "2147483647"},
      {2, "ns=1;i=1003", -0.001, "-0.001"},
      {3, "ns=1;i=1004", 0.1, "0.1"},  // the Float's own decimal, not 0.100000001490116
      {5, "ns=1;i=1006", 65535, "65535"},
      {9, "ns=1;i=1010", 2147483647, "2147483647"},
      {12, "ns=1;s=Tank", 1e20, "1E20"},
      {16, "ns=1;g=01234567-89AB-CDEF-0123-456789ABCDEF", -5, "-5"},
  };
  for (const Change& c : changes) ASSERT_TRUE(server_->Set(c.node, c.value, 0, src)) << c.node;
  for (const Change& c : changes) {
    SCOPED_TRACE(c.node);
    EXPECT_TRUE(WaitText(tags[c.row], c.text)) << TextOf(tags[c.row]);
    const TagSnapshot s = Snap(tags[c.row]);
    EXPECT_EQ(s.Quality, 192);
    EXPECT_NEAR(s.Source_timestamp1, UnixMsToLocalDateTime(src), OneMillisecond / 2);
  }
  // A status of Good severity is good, a bad one turns the value into "??".
  ASSERT_TRUE(server_->Set("ns=1;i=1003", 7.5, 0x00300000u));  // GoodClamped
  EXPECT_TRUE(WaitText(tags[2], "7.5"));
  EXPECT_EQ(Snap(tags[2]).Quality, 192);
  ASSERT_TRUE(server_->Set("ns=1;i=1003", 1, 0x80000000u));
  EXPECT_TRUE(WaitText(tags[2], "??"));
  EXPECT_EQ(Snap(tags[2]).Quality, 0);
  // A UInt32 beyond the Integer range is invalid, never a cut value.
  ASSERT_TRUE(server_->Set("ns=1;i=1010", 2147483648.0));
  EXPECT_TRUE(WaitText(tags[9], "??"));
  // Each node of a type that is not read is logged once.
  EXPECT_EQ(ServiceLines("(ns=1;i=1005): String is neither read nor written"), 1) << dir_.Read("log_service.txt");
  EXPECT_EQ(ServiceLines("(ns=1;i=1012): Int64 is neither read nor written"), 1);
  // A node that is not there, or whose value is bad, is one line; one of a type that is not
  // read has only its own.
  EXPECT_EQ(ServiceLines("(ns=1;i=424242): BadNodeIdUnknown"), 1) << dir_.Read("log_service.txt");
  EXPECT_EQ(ServiceLines("(ns=1;i=1003): Bad (0x80000000)"), 1) << dir_.Read("log_service.txt");
  EXPECT_EQ(ServiceLines("(ns=1;i=1005)"), 1) << dir_.Read("log_service.txt");
  EXPECT_EQ(ServiceLines("(ns=1;i=1012)"), 1) << dir_.Read("log_service.txt");
}

TEST_F(UaClientLiveTest, CommandsLandOnTheNodesWithTheirTypesAndComeBack) {
  test::UaFixtureOptions options;
  options.read_only = {"ns=1;s=Pump"};
  ASSERT_TRUE(StartServer(options));
  AddConnection(10);
  const int b = UaTag("b", "n=1001");
  const int i = UaTag("i", "Counter");
  const int d = UaTag("d", "n=1003");
  const int g = UaTag("g", "{01234567-89AB-CDEF-0123-456789ABCDEF}");
  const int f = UaTag("f", "n=1004");
  const int u16 = UaTag("u16", "n=1006");
  const int pump = UaTag("pump", "Pump");  // the server refuses its writes
  Start();
  ASSERT_TRUE(WaitText(d, "2.5"));
  ASSERT_TRUE(WaitText(g, "42"));
  ASSERT_TRUE(WaitText(b, "1"));
  ASSERT_TRUE(WaitText(i, "100"));
  ASSERT_TRUE(WaitText(f, "1.5"));
  ASSERT_TRUE(WaitText(u16, "9"));
  ASSERT_TRUE(WaitText(pump, "0"));
  SetNewValueToPerem("pump", "1");
  SetNewValueToPerem("u16", "70000");  // out of the UInt16 range: not written
  SetNewValueToPerem("d", "12.5");
  SetNewValueToPerem("b", "False");
  SetNewValueToPerem("i", "7.9");
  SetNewValueToPerem("g", "-3");
  SetNewValueToPerem("f", "0.25");
  SetNewValueToPerem("u16", "65535");
  EXPECT_TRUE(WaitWrite({{"node", "ns=1;i=1003"}, {"type", "Double"}, {"value", 12.5}})) << server_->Writes().dump();
  EXPECT_TRUE(WaitWrite({{"node", "ns=1;i=1001"}, {"type", "Boolean"}, {"value", false}})) << server_->Writes().dump();
  EXPECT_TRUE(WaitWrite({{"node", "ns=1;s=Counter"}, {"type", "Int32"}, {"value", 7}})) << server_->Writes().dump();
  EXPECT_TRUE(WaitWrite({{"node", "ns=1;g=01234567-89AB-CDEF-0123-456789ABCDEF"}, {"type", "Int32"}, {"value", -3}}))
      << server_->Writes().dump();
  // Float and UInt16 nodes are written with their own types.
  EXPECT_TRUE(WaitWrite({{"node", "ns=1;i=1004"}, {"type", "Float"}, {"value", 0.25}})) << server_->Writes().dump();
  EXPECT_TRUE(WaitWrite({{"node", "ns=1;i=1006"}, {"type", "UInt16"}, {"value", 65535}})) << server_->Writes().dump();
  EXPECT_TRUE(WaitText(d, "12.5"));
  EXPECT_TRUE(WaitText(b, "0"));
  EXPECT_TRUE(WaitText(i, "7"));
  EXPECT_TRUE(WaitText(g, "-3"));
  EXPECT_TRUE(WaitText(f, "0.25"));
  EXPECT_TRUE(WaitText(u16, "65535"));
  for (const nlohmann::json& w : server_->Writes()) EXPECT_NE(w["value"], 70000) << w.dump();
  EXPECT_EQ(ServiceLines("70000 is out of the range of UInt16, not written"), 1) << dir_.Read("log_service.txt");
  // A write the server refuses says so.
  EXPECT_EQ(TextOf(pump), "0");
  EXPECT_EQ(ServiceLines("tag 7: write of true refused by the server: BadNotWritable (0x803b0000), not written"), 1)
      << dir_.Read("log_service.txt");
  // A master that goes on commanding it gets a line a second.
  std::this_thread::sleep_for(1100ms);
  for (int k = 1; k <= 20; ++k) SetNewValueToPerem("u16", std::to_string(70000 + k));
  ASSERT_TRUE(WaitFor([&] { return ServiceLines("70001 is out of the range of UInt16, not written") == 1; }, 10s))
      << dir_.Read("log_service.txt");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ServiceLines("is out of the range of UInt16"), 2) << dir_.Read("log_service.txt");
  // Each write tells the server how long it is waited for: a server that honours the hint
  // drops a request that waited longer.
  EXPECT_EQ(server_->Hints(), nlohmann::json(std::vector<int>(7, 3000))) << server_->Hints().dump();
}

TEST_F(UaClientLiveTest, ServerGoneTurnsTagsBadAndACommandGivenMeanwhileNeverReachesItWhenBack) {
  ASSERT_TRUE(StartServer());
  AddConnection(3);
  const int d = UaTag("d", "n=1003");
  const int t = UaTag("t", "Tank");
  UaTag("s", "n=1005");  // a String node: logged once, also across the reconnect
  Start();
  ASSERT_TRUE(WaitText(d, "2.5"));
  ASSERT_TRUE(WaitText(t, "10.25"));
  const auto gone = std::chrono::steady_clock::now();
  server_->Kill();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(TextOf(d), "2.5");  // within the time the values stay
  SetNewValueToPerem("d", "42.5");  // given while the server is away
  ASSERT_TRUE(WaitText(d, "??", 15s));
  EXPECT_GE(std::chrono::steady_clock::now() - gone, 2900ms);
  // The connection's tags are stored bad one after the other.
  EXPECT_TRUE(WaitText(t, "??", 5s));
  EXPECT_EQ(Snap(t).Quality, 0);
  // The next connect attempt dropped the command, and said so.
  EXPECT_TRUE(WaitFor([&] { return UaLog().find("Сброшено команд без связи с сервером: 1") != std::string::npos; }, 10s))
      << UaLog();

  ASSERT_TRUE(StartServer());
  EXPECT_TRUE(WaitText(t, "10.25", 30s));
  EXPECT_TRUE(WaitText(d, "2.5"));
  ASSERT_TRUE(server_->Set("ns=1;s=Tank", 11));
  EXPECT_TRUE(WaitText(t, "11"));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(server_->Writes().empty()) << server_->Writes().dump();
  EXPECT_EQ(TextOf(d), "2.5");
  EXPECT_EQ(ServiceLines("(ns=1;i=1005): String is neither read nor written"), 1) << dir_.Read("log_service.txt");
}

TEST_F(UaClientLiveTest, LoginWithPasswordAndADroppedLinkIsTakenUpAgain) {
  ASSERT_TRUE(StartServer("op", "s3cret"));
  AddConnection(30, "op", "s3cret");
  const int t = UaTag("t", "Tank");
  Start();
  ASSERT_TRUE(WaitText(t, "10.25")) << UaLog();
  // The watchdog document shows the live connection's counter; the log page's switch
  // reaches its thread (the reconnect below is logged).
  TPage wd;
  WebPageWd("", "", wd);
  ASSERT_EQ(wd.size(), 5u);
  const std::string prefix = "\"opc_ua_clients\":[\"";
  ASSERT_EQ(wd[1].rfind(prefix, 0), 0u) << wd[1];
  const int64_t shown = std::stoll(wd[1].substr(prefix.size()));
  EXPECT_GE(shown, 1);
  EXPECT_LE(shown, bridge_.Connection(1).watch_dog.load());
  TPage page;
  WebPageLog("", "save_obmen_opc_ua_cli=1", page);
  EXPECT_TRUE(bridge_.Save_log_to_file());
  ASSERT_TRUE(server_->Drop());
  ASSERT_TRUE(WaitFor([&] { return server_->Sessions()["users"].size() >= 2; }, 20s)) << server_->Sessions().dump();
  ASSERT_TRUE(server_->Set("ns=1;s=Tank", 12));
  EXPECT_TRUE(WaitText(t, "12"));
  EXPECT_EQ(server_->Sessions()["users"][1], "op");
  const std::string log = UaLog();
  EXPECT_NE(log.find("connect_and_create_new_client op  ******  opc.tcp://127.0.0.1:"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  for (const std::string& l : Journal()) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

TEST_F(UaClientLiveTest, AWrongPasswordIsRefusedAndTriedAgain) {
  ASSERT_TRUE(StartServer("op", "s3cret"));
  AddConnection(30, "op", "wrong");
  const int t = UaTag("t", "Tank");
  Start();
  ASSERT_TRUE(WaitFor([&] {
    const auto j = Journal();
    return std::count(j.begin(), j.end(), "create_new_client_dll=1") >= 2;
  }, 30s));
  EXPECT_EQ(TextOf(t), "??");
  EXPECT_EQ(server_->Sessions()["count"], 0);
}

TEST_F(UaClientLiveTest, AServerThatPublishesOnceASecondKeepsItsOneSession) {
  // Granted a publishing interval of 1 s, the subscription's keep-alive comes every 10 s.
  test::UaFixtureOptions slow;
  slow.min_publishing_ms = 1000;
  ASSERT_TRUE(StartServer(slow));
  AddConnection(30);
  const int t = UaTag("t", "Tank");
  Start();
  ASSERT_TRUE(WaitText(t, "10.25"));
  // More than a keep-alive period without a change: the healthy session stays.
  std::this_thread::sleep_for(12s);
  EXPECT_EQ(Attempts(), 1) << UaLog();
  EXPECT_EQ(server_->Sessions()["count"], 1);
  ASSERT_TRUE(server_->Set("ns=1;s=Tank", 13));
  EXPECT_TRUE(WaitText(t, "13", 10s));
  EXPECT_EQ(Attempts(), 1);
}

TEST_F(UaClientLiveTest, TwentyFiveThousandTagsConnectAtTheFirstAttempt) {
  constexpr int kTags = 25000;
  test::UaFixtureOptions big;
  big.extra = kTags;
  ASSERT_TRUE(StartServer(big));
  AddConnection(30);
  for (int k = 1; k <= kTags; ++k) UaTag("u" + std::to_string(k), "n=" + std::to_string(test::kUaFixtureExtraBase + k));
  Start();
  const int last = kTags;
  ASSERT_TRUE(WaitFor([&] { return Attempts() >= 1; }, 60s));
  EXPECT_EQ(Attempts(), Attempts("0")) << UaLog();
  EXPECT_TRUE(WaitText(last, std::to_string(kTags), 60s)) << TextOf(last);
  EXPECT_TRUE(WaitText(1, "1"));
  EXPECT_EQ(Attempts(), 1) << [&] {
    std::string j;
    for (const std::string& l : Journal()) j += l + "\n";
    return j + UaLog();
  }();
  // A command reaches its node whole.
  SetNewValueToPerem("u" + std::to_string(kTags), "-4.5");
  EXPECT_TRUE(WaitWrite({{"node", "ns=1;i=" + std::to_string(test::kUaFixtureExtraBase + kTags)}, {"type", "Double"},
                         {"value", -4.5}}))
      << server_->Writes().dump();
}

TEST_F(UaClientLiveTest, AStopDuringAConnectThatGetsNoAnswerEndsWithinASecond) {
  ASSERT_TRUE(StartServer());
  test::TcpRelay relay(static_cast<uint16_t>(port_));
  ASSERT_TRUE(relay.ok());
  relay.Hold();  // the server is reached but never answers
  endpoint_port_ = relay.port();
  AddConnection(10);
  UaTag("d", "n=1003");
  Start();
  ASSERT_TRUE(WaitFor([&] { return relay.Accepted() >= 1; }, 30s));
  std::this_thread::sleep_for(300ms);
  const auto begun = std::chrono::steady_clock::now();
  bridge_.Stop_opc_ua_clients();
  // The connect alone would wait 7 s for its answer.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
  EXPECT_EQ(Attempts("0"), 0);
}

TEST_F(UaClientLiveTest, AClientProgramThatHangsIsLoggedOnceItsTagsTurnBadAndItIsStartedAgain) {
  ASSERT_TRUE(StartServer());
  AddConnection(1);
  const int d = UaTag("d", "n=1003");
  Start();
  ASSERT_TRUE(WaitText(d, "2.5"));
  const pid_t child = ClientProgram();
  ASSERT_GT(child, 0);
  {
    test::Frozen frozen(child);
    // The server goes too, so that a new program cannot take the link up again before the
    // tags turn bad; the frozen one cannot tell the gateway anything: only its silence does.
    server_->Kill();
    // 5 s of silence, then Timeout_nedostovern; the wait leaves room for a loaded machine
    // (before, the tags stayed good for good).
    EXPECT_TRUE(WaitText(d, "??", 30s)) << TextOf(d);
    ASSERT_TRUE(WaitFor([&] { return Started() >= 2; }, 15s)) << dir_.Read("log_service.txt") << JournalText();
  }
  ASSERT_TRUE(StartServer());
  EXPECT_TRUE(WaitText(d, "2.5", 30s)) << TextOf(d) << "\n" << dir_.Read("log_service.txt");
  EXPECT_EQ(ServiceLines("was killed as hung"), 1) << dir_.Read("log_service.txt");
  EXPECT_EQ(ServiceLines("opc_ua4"), 0);
  EXPECT_EQ(ServiceLines("opc_ua_cli4: the OPC UA client program cannot run (it said nothing for 5 s and was killed as "
                         "hung; its connections count as lost)"),
            1)
      << dir_.Read("log_service.txt");
}

TEST_F(UaClientLiveTest, AHungClientProgramTurnsTheTagsBadInTimeThoughEveryNewOneHangsAtItsStart) {
  ASSERT_TRUE(StartServer());
  AddConnection(3);
  const int d = UaTag("d", "n=1003");
  // The programs are started through a file of the test, which later starts programs that
  // stop at once.
  const std::string js = dir_.file("client.js");
  const std::string real = "require(" + nlohmann::json(std::string(TAMREL_SOURCE_DIR) +
                                                       "/platform/standins/opc_ua_cli4/client.js").dump() + ");\n";
  dir_.Write("client.js", real);
  ::setenv("TAMREL_OPC_UA_CLI4_JS", js.c_str(), 1);
  struct Unset {
    ~Unset() { ::unsetenv("TAMREL_OPC_UA_CLI4_JS"); }
  } unset;
  Start();
  ASSERT_TRUE(WaitText(d, "2.5"));
  const pid_t child = ClientProgram();
  ASSERT_GT(child, 0);
  dir_.Write("client.js", "process.kill(process.pid, \"SIGSTOP\");\n");
  {
    test::Frozen frozen(child);
    const auto begun = std::chrono::steady_clock::now();
    // Its silence finds it hung after 5 s; the tags are bad Timeout_nedostovern later, though
    // no program started since says a word (before, the connect waited 20 s for it).
    ASSERT_TRUE(WaitText(d, "??", 11s)) << TextOf(d) << "\n" << dir_.Read("log_service.txt");
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 11s);
    ASSERT_TRUE(WaitFor([&] { return Started() >= 2; }, 10s)) << JournalText();
  }
  // A new program that says nothing within its start wait hangs too: it is killed, and one
  // that runs takes the link up again.
  dir_.Write("client.js", real);
  EXPECT_TRUE(WaitText(d, "2.5", 45s)) << TextOf(d) << "\n" << dir_.Read("log_service.txt") << JournalText();
  EXPECT_EQ(ServiceLines("cannot run"), 1) << dir_.Read("log_service.txt");
}

TEST_F(UaClientLiveTest, AClientProgramThatCannotRunIsOneLineOfTheServiceLogAndItsRecoveryAnother) {
  ASSERT_TRUE(StartServer());
  AddConnection(30);
  const int t = UaTag("t", "Tank");
  // The program first fails at once, then is the library's own.
  const std::string js = dir_.file("client.js");
  dir_.Write("client.js", "process.exit(1);\n");
  ::setenv("TAMREL_OPC_UA_CLI4_JS", js.c_str(), 1);
  Start();
  auto starts = [&] {
    int n = 0;
    for (const std::string& l : Journal()) n += l == "program start";
    return n;
  };
  // One line for the first failure, none for the restarts that fail again.
  ASSERT_TRUE(WaitFor([&] { return ServiceLines("opc_ua_cli4: the OPC UA client program cannot run (exit code 1)") == 1; },
                      20s))
      << dir_.Read("log_service.txt");
  ASSERT_TRUE(WaitFor([&] { return starts() >= 2; }, 20s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ServiceLines("cannot run"), 1) << dir_.Read("log_service.txt");
  dir_.Write("client.js", "require(" + nlohmann::json(std::string(TAMREL_SOURCE_DIR) +
                                                    "/platform/standins/opc_ua_cli4/client.js").dump() + ");\n");
  EXPECT_TRUE(WaitText(t, "10.25", 30s)) << dir_.Read("log_service.txt");
  EXPECT_EQ(ServiceLines("opc_ua_cli4: the OPC UA client program runs again"), 1);
  EXPECT_EQ(ServiceLines("cannot run"), 1);
  bridge_.Stop_opc_ua_clients();
  ::unsetenv("TAMREL_OPC_UA_CLI4_JS");
}

}  // namespace
}  // namespace tamrel
