// The OPC UA client bridge against a scripted library (tests/bridges/fake_ua_cli.h), one pass
// at a time: binding (identifier kinds, GUID bytes, the buffers), the connect buffer and its
// log line, values by type and status with their time stamps, commands and the queue (250
// entries, 11 writes a pass, emptied by every connect attempt), the bad-quality timer, a
// failing query, names that are not ASCII, a missing library.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bridges/opcua_client.h"
#include "bridges/ua_time.h"
#include "core/codepage.h"
#include "core/config.h"
#include "core/datetime.h"
#include "core/status_views.h"
#include "core/tag.h"
#include "core/value_path.h"
#include "tests/bridges/bridge_fixture.h"
#include "tests/bridges/fake_ua_cli.h"
#include "web_interface/pages.h"

namespace tamrel {
namespace {

using test::FakeUaValue;
using test::FakeUaWrite;

// Fixture that drives the bridge one pass at a time. Each test adds configuration rows and tags,
// then calls Pass() on the bridge's per-connection thread objects by hand. The scripted library in
// fake_ answers every library call and records it.
class UaClientTest : public test::BridgeTest {
 protected:
  UaClientTest() {
    // Every UaCliTimings field is zeroed. The bridge gets the scripted library's entries through
    // UseEntries, so no real library is loaded.
    bridge_.timings = UaCliTimings{0, 0, 0, 0, 0, 0, 0};
    bridge_.UseEntries(test::FakeUaCli::Entries(), false);
    // read_OPCUA_prinudit is a static shared by every bridge. It is reset on entry and exit
    // because one test sets it directly and another sets it through the log page.
    OpcUaClientBridge::read_OPCUA_prinudit = false;
  }
  ~UaClientTest() override {
    // Stopping here clears what a started bridge leaves behind. The watch-dog test shows this
    // includes the status view. Resetting the static keeps the forced-read switch from reaching
    // the next test.
    bridge_.Stop_opc_ua_clients();
    OpcUaClientBridge::read_OPCUA_prinudit = false;
  }
  // Appends one driver row. The defaults give a ten-second bad-quality timeout, no user or
  // password, and a fixed endpoint.
  void AddConnection(const std::string& name, int timeout = 10, const std::string& user = "",
                     const std::string& pwd = "", bool is_pwd = false, const std::string& endpoint = "opc.tcp://h:4840") {
    TOPCUA_clienst_drivers d;
    d.Name = name;
    d.ConnectionString1 = endpoint;
    d.user1 = user;
    d.pwd1 = pwd;
    d.IS_PWD = is_pwd;
    d.Timeout_nedostovern = timeout;
    Cfg().OPCUA_clienst_drivers.push_back(d);
    // Stored as the row count less one, so after two AddConnection calls it holds 1.
    Cfg().Kol_opc_ua_clients = static_cast<int32_t>(Cfg().OPCUA_clienst_drivers.size()) - 1;
  }
  // Creates a tag in the given slot, the client slot by default. AppName names the connection,
  // TopicName holds the node identifier text, and Path is also passed to binding. The returned
  // index is what Tag() and TextOf() take.
  int UaTag(const std::string& name, const std::string& conn, const std::string& topic, const std::string& path = "",
            uint8_t slot = kSlotOpcUaClient) {
    const int n = AddTag(name, slot);
    Tag(n).AppName = conn;
    Tag(n).TopicName = topic;
    Tag(n).Path = path;
    return n;
  }
  // Binds, starts the bridge (threads not running) and brings every connection up.
  void StartAndConnect() {
    Load();
    bridge_.Bind_OPC_UA_tags();
    // The bridge numbers connections from 1, while the fake library counts from 0. Th(1) therefore
    // pairs with fake_.SetValue(0, ...) throughout.
    for (int c = 1; c <= bridge_.Kol_opc_ua_clients(); ++c) {
      bridge_.Thread(c).StartSteps();
      bridge_.Thread(c).Pass();
    }
  }
  Topc_ua_cli_th& Th(int c = 1) { return bridge_.Thread(c); }
  // Converts the exchange log for connection c from code page 1251 so the Russian messages can be
  // searched as UTF-8.
  std::string UaLog(int c = 1) { return Cp1251ToUtf8(dir_.Read("ua_cli" + std::to_string(c) + ".txt")); }
  // Makes the tag's type known to the bridge: one changed value read.
  void Learn(int c, int t, int32_t type) {
    FakeUaValue v;
    v.changed = true;
    v.type = type;
    fake_.SetValue(c, t, v);
  }

  test::FakeUaCli fake_;
  OpcUaClientBridge bridge_;
};

// Six tags go to plc, and four more are inserted between the second and third. Only the six reach
// the library for connection 0, numbered 0 to 5 in bind order with no gap left by the skipped
// tags.
TEST_F(UaClientTest, BindingGivesEveryIdentifierKindItsBuffer) {
  AddConnection("plc");
  AddConnection("other");
  const std::string guid = "{01234567-89AB-CDEF-0123-456789ABCDEF}";
  struct Row {
    std::string topic, path;
    int32_t ns, kind, numeric, length;
  };
  // The path sets the namespace: empty or non-numeric "x" gives 1, "2" gives 2. A non-numeric
  // "n=abc" still binds as numeric 0. A text identifier reports its full length, e.g. 11 for
  // "ns=2;s=Tank" and 400 for the long one.
  const std::vector<Row> rows = {
      {"n=42", "", 1, kUaIdNumeric, 42, 0},
      {"n=abc", "2", 2, kUaIdNumeric, 0, 0},
      {"ns=2;s=Tank", "3", 3, kUaIdText, 0, 11},
      {"Tank", "x", 1, kUaIdText, 0, 4},
      {guid, "", 1, kUaIdGuid, 0, 38},
      {std::string(400, 'L'), "", 1, kUaIdText, 0, 400},
  };
  std::vector<int> tags;
  for (size_t i = 0; i < rows.size(); ++i) {
    tags.push_back(UaTag("t" + std::to_string(i), "plc", rows[i].topic, rows[i].path));
    if (i == 1) {
      // Placed after t1, so t2 must still get library index 2 even though these tags come between.
      UaTag("bad_guid", "plc", "{0123}");                  // skipped, with a log line
      UaTag("nobody", "missing", "n=1");                   // no such connection
      UaTag("internal", "plc", "n=1", "", kSlotInternal);  // not a client tag
      UaTag("o1", "other", "n=7");
    }
  }
  StartAndConnect();

  const std::vector<test::FakeUaTagCall> calls = fake_.TagCalls();
  std::vector<test::FakeUaTagCall> plc;
  // Field c is the library's 0-based connection index; 0 is "plc".
  for (const auto& c : calls)
    if (c.c == 0) plc.push_back(c);
  ASSERT_EQ(plc.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].topic.substr(0, 40));
    const auto& c = plc[i];
    EXPECT_EQ(c.t, static_cast<int32_t>(i));
    EXPECT_EQ(c.ns, rows[i].ns);
    EXPECT_EQ(c.kind, rows[i].kind);
    EXPECT_EQ(c.numeric, rows[i].numeric);
    EXPECT_EQ(c.length, rows[i].length);
    const Tx2& t = Tag(tags[i]);
    // Tag records store 1-based numbers. The library call for t0 has index 0, while its tag holds
    // 1 for both connection and tag.
    EXPECT_EQ(t.Nomer_cli_OPC_UA.load(), 1);
    EXPECT_EQ(t.Nomer_tag_OPC_UA.load(), static_cast<int32_t>(i) + 1);
    EXPECT_EQ(TextOf(tags[i]), "??");
  }
  // Text identifiers: the first 349 characters; a GUID: its 16 bytes, then the text from 16.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(plc[2].buf.data())), "ns=2;s=Tank");
  // The 400-character identifier keeps 349 characters and a terminating zero at byte 349.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(plc[5].buf.data()), 349), std::string(349, 'L'));
  EXPECT_EQ(plc[5].buf[349], 0);
  // want lists the GUID's hex digit pairs in the order they appear in its text.
  const uint8_t want[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                            0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  EXPECT_TRUE(std::equal(want, want + 16, plc[4].buf.begin()));
  // After the 16 bytes, the buffer holds the GUID text from character 16 to its end,
  // zero-terminated.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(plc[4].buf.data()) + 16), guid.substr(16));

  // bad_guid, nobody and internal keep connection number 0. o1 is the only tag of the second
  // connection, so it gets 2 and 1.
  EXPECT_EQ(Tag(Core().FindTag("bad_guid")).Nomer_cli_OPC_UA.load(), 0);
  EXPECT_EQ(Tag(Core().FindTag("nobody")).Nomer_tag_OPC_UA.load(), 0);
  EXPECT_EQ(Tag(Core().FindTag("internal")).Nomer_cli_OPC_UA.load(), 0);
  EXPECT_EQ(Tag(Core().FindTag("o1")).Nomer_cli_OPC_UA.load(), 2);
  EXPECT_EQ(Tag(Core().FindTag("o1")).Nomer_tag_OPC_UA.load(), 1);
  const auto log = ServiceLog();
  // Only the malformed GUID is logged. The unknown connection and the internal tag are skipped
  // silently.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "Ошибка Bind_OPC_UA_tags bad_guid: неверный GUID {0123}");
  const auto lib = fake_.Calls();
  // The first call sizes the arrays for both connections. create_din_array_tag then receives the
  // 0-based connection index and its tag count: 6 for plc, 1 for other.
  EXPECT_EQ(lib.front(), "create_din_arrays_cli(2)");
  EXPECT_NE(std::find(lib.begin(), lib.end(), "create_din_array_tag(0,6)"), lib.end());
  EXPECT_NE(std::find(lib.begin(), lib.end(), "create_din_array_tag(1,1)"), lib.end());
}

// Non-ASCII user and tag names get one service line per distinct text. The repeated tag name
// appears once, the password and the ASCII "n=1" not at all.
TEST_F(UaClientTest, NamesThatAreNotAsciiAreLoggedOnceAndThePasswordNever) {
  AddConnection("plc", 10, "оператор", "пароль", true, "opc.tcp://h:4840");
  UaTag("a", "plc", "Насос");
  UaTag("b", "plc", "Насос");
  UaTag("c", "plc", "n=1");
  StartAndConnect();
  Th().Pass();  // a second attempt logs nothing again
  EXPECT_EQ(ServiceLog(), (std::vector<std::string>{
                              "Имя не в ASCII: \"оператор\" передаётся в opc_ua_cli4.dll как \">?5@0B>@\"",
                              "Имя не в ASCII: \"Насос\" передаётся в opc_ua_cli4.dll как \"\\x1D0A>A\"",
                          }));
}

// ParseGuid accepts only a braced GUID with dashes after 8, 4, 4 and 4 hex digits, in either case.
// Rejected rows: a digit short, a digit extra, a misplaced dash, the non-hex G, and missing
// braces.
TEST_F(UaClientTest, GuidParsingTable) {
  struct Row {
    const char* text;
    bool ok;
  };
  const Row rows[] = {
      {"{01234567-89ab-cdef-0123-456789ABCDEF}", true},
      {"{01234567-89AB-CDEF-0123-456789ABCDE}", false},
      {"{01234567-89AB-CDEF-0123-456789ABCDEFF}", false},
      {"{0123456789AB-CDEF-0123-456789ABCDEF0}", false},
      {"{01234567-89AB-CDEF-0123-456789ABCDEG}", false},
      {"01234567-89AB-CDEF-0123-456789ABCDEF", false},
  };
  for (const Row& r : rows) EXPECT_EQ(ParseGuid(r.text).has_value(), r.ok) << r.text;
  // D1 takes the first eight digits and D2 and D3 four each. D4 takes the last sixteen as eight
  // bytes: "8796" starts it with 0x87, and the final pair gives 0xF0.
  const TGUID g = *ParseGuid("{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
  EXPECT_EQ(g.D1, 0x0F1E2D3Cu);
  EXPECT_EQ(g.D2, 0x4B5A);
  EXPECT_EQ(g.D3, 0x6978);
  EXPECT_EQ(g.D4[0], 0x87);
  EXPECT_EQ(g.D4[7], 0xF0);
}

TEST_F(UaClientTest, ConnectBufferPacksThreeTextsAndThePasswordIsNeverLogged) {
  AddConnection("plc", 10, "op", "s3cret", true, "opc.tcp://h:4840");
  UaTag("a", "plc", "n=1");
  Load();
  bridge_.Bind_OPC_UA_tags();
  Th().StartSteps();
  Th().save_log_to_file = true;
  Th().Pass();
  // One pass is enough to connect, since the fake succeeds by default.
  EXPECT_TRUE(Th().Is_connecting_cli);
  const std::string buf = fake_.ConnectBuffer();
  // User, password and endpoint are written back to back with no separator, and the rest of the
  // 350 bytes stays zero. The lengths 2, 6 and 16 are passed separately, and they also appear in
  // the create_new_client_dll call along with the buffer size 350.
  ASSERT_EQ(buf.size(), 350u);
  EXPECT_EQ(buf.substr(0, 24), "ops3cretopc.tcp://h:4840");
  EXPECT_EQ(buf.find_first_not_of('\0', 24), std::string::npos);
  EXPECT_EQ(fake_.ConnectLengths(), (std::array<int32_t, 3>{2, 6, 16}));
  const auto calls = fake_.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "create_new_client_dll(1,0,250,2,6,16,1,0,350)"), calls.end());
  const std::string log = UaLog();
  // The log line shows asterisks where the password goes, and the password text appears nowhere in
  // the log.
  EXPECT_NE(log.find("connect_and_create_new_client op  ******  opc.tcp://h:4840 1"), std::string::npos) << log;
  EXPECT_NE(log.find("try connect "), std::string::npos);
  EXPECT_NE(log.find("is_con=1"), std::string::npos);
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

// Texts are packed in order until 350 bytes. 300 user characters leave room for only 50 password
// characters and none of the endpoint. The reported lengths stay the full 300, 100 and 500.
TEST_F(UaClientTest, LongConnectTextsStopAtTheBufferEnd) {
  AddConnection("plc", 10, std::string(300, 'u'), std::string(100, 'p'), true, std::string(500, 'e'));
  UaTag("a", "plc", "n=1");
  StartAndConnect();
  const std::string buf = fake_.ConnectBuffer();
  EXPECT_EQ(buf, std::string(300, 'u') + std::string(50, 'p'));
  EXPECT_EQ(fake_.ConnectLengths(), (std::array<int32_t, 3>{300, 100, 500}));
}

TEST_F(UaClientTest, ValuesByTypeAndStatusWithTheirTimeStamps) {
  AddConnection("plc");
  const TDateTime src_time = EncodeDateTime(2026, 7, 1, 12, 30, 15, 250);
  const TDateTime srv_time = EncodeDateTime(2026, 7, 1, 12, 30, 16, 500);
  // Times go into library form through DateTime_to_UA_DateTime. The expected timestamps must come
  // back from the pass to within half a millisecond.
  const int64_t src = DateTime_to_UA_DateTime(nullptr, src_time);
  const int64_t srv = DateTime_to_UA_DateTime(nullptr, srv_time);
  struct Row {
    int32_t type;
    uint32_t status;
    bool b;
    int32_t i;
    double d;
    int64_t src;
    std::string text;
    int quality;
    TDateTime want_src;  // 0: not checked
  };
  // Read before the pass. Rows with a zero or otherwise unusable source time expect this reading
  // as their source time.
  const TDateTime now = Now();
  const std::vector<Row> rows = {
      {kUaBoolean, 0, true, 0, 0, src, "1", 192, src_time},
      {kUaBoolean, 1, false, 0, 0, src, "0", 192, src_time},  // status 1 is good
      {kUaBoolean, 0x80340000u, true, 0, 0, src, "??", 0, 0},
      {kUaInt32, 0, false, -7, 0, src, "-7", 192, src_time},
      {kUaInt32, 2, false, 5, 0, src, "??", 0, 0},
      {kUaDouble, 0, false, 0, 2.5, src, "2.5", 192, src_time},
      {kUaDouble, 0x40000000u, false, 0, 2.5, src, "??", 0, 0},
      {kUaDouble, 0, false, 0, 0.1 + 0.2, 0, "0.3", 192, now},  // no source time: now
      {kUaDouble, 0, false, 0, 7, 0x01C991EFC4928830LL, "7", 192, now},
      {7, 0, false, 3, 3, src, "??", 0, 0},   // no other type is read
      {11, 0, false, 3, 3, src, "??", 0, 0},
  };
  // Tag i gets node n=i+1 and fake index i; Snap(i+1) reads it back.
  for (size_t i = 0; i < rows.size(); ++i) UaTag("t" + std::to_string(i), "plc", "n=" + std::to_string(i + 1));
  StartAndConnect();
  for (size_t i = 0; i < rows.size(); ++i) {
    FakeUaValue v;
    v.changed = true;
    v.type = rows[i].type;
    v.status = rows[i].status;
    v.b = rows[i].b;
    v.i = rows[i].i;
    v.d = rows[i].d;
    v.src = rows[i].src;
    v.srv = srv;
    fake_.SetValue(0, static_cast<int>(i), v);
  }
  // A single pass reads all eleven changed values.
  Th().Pass();
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const TagSnapshot s = Snap(static_cast<int>(i) + 1);
    EXPECT_EQ(s.Text, rows[i].text);
    EXPECT_EQ(s.Quality, rows[i].quality);
    if (rows[i].want_src != 0) {
      EXPECT_NEAR(s.Source_timestamp1, rows[i].want_src, OneMillisecond / 2);
      EXPECT_NEAR(s.Server_timestamp1, srv_time, OneMillisecond / 2);
    }
  }
}

TEST_F(UaClientTest, OnlyChangedTagsAreReadUnlessEveryReadIsForced) {
  AddConnection("plc");
  const int a = UaTag("a", "plc", "n=1");
  StartAndConnect();
  FakeUaValue v;
  v.d = 4;
  fake_.SetValue(0, 0, v);  // not flagged as changed
  Th().Pass();
  EXPECT_EQ(TextOf(a), "??");
  // With the switch on, the unchanged value is read as well.
  OpcUaClientBridge::read_OPCUA_prinudit = true;
  Th().Pass();
  EXPECT_EQ(TextOf(a), "4");
}

TEST_F(UaClientTest, CommandsBecomeWritesWithTheTypeOfTheNode) {
  AddConnection("plc");
  struct Row {
    int32_t type;
    std::string command;
    double d;
    int32_t i;
    bool b;
  };
  // Each row gives the write expected. d is the parsed number; i is its truncation, clamped to
  // int32 so 1e12 gives 2147483647. "1.9" gives i 1 and b true, "12.5" gives i 12 and b false, and
  // "abc" gives zeros.
  const std::vector<Row> rows = {
      {kUaDouble, "12.5", 12.5, 12, false}, {kUaBoolean, "True", 1, 1, true}, {kUaBoolean, "False", 0, 0, false},
      {kUaInt32, "-3.7", -3.7, -3, false},  {kUaInt32, "1.9", 1.9, 1, true},  {kUaDouble, "abc", 0, 0, false},
      {kUaDouble, "1e12", 1e12, 2147483647, false},
  };
  for (size_t i = 0; i < rows.size(); ++i) UaTag("t" + std::to_string(i), "plc", "n=" + std::to_string(i + 1));
  const int fresh = UaTag("fresh", "plc", "n=99");  // its type is not known yet
  const int unbound = UaTag("unbound", "nobody", "n=1");
  StartAndConnect();
  for (size_t i = 0; i < rows.size(); ++i) Learn(0, static_cast<int>(i), rows[i].type);
  Th().Pass();
  // The unknown-value commands on t0, the untyped fresh and the unbound tag add nothing, so the
  // queue holds exactly the seven row commands.
  for (size_t i = 0; i < rows.size(); ++i) SetNewValueToPerem("t" + std::to_string(i), rows[i].command);
  SetNewValueToPerem("t0", "??");
  SetNewValueToPerem("t0", "???");
  SetNewValueToPerem("fresh", "1");
  SetNewValueToPerem("unbound", "1");
  EXPECT_EQ(bridge_.Connection(1).write_to_tag_buff.Count(), static_cast<int>(rows.size()));
  Th().Pass();
  const std::vector<FakeUaWrite> w = fake_.Writes();
  ASSERT_EQ(w.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].command);
    // Writes come out in queue order, each with connection index 0, tag index i and the node's
    // learned type.
    EXPECT_EQ(w[i], (FakeUaWrite{0, static_cast<int32_t>(i), rows[i].type, rows[i].d, rows[i].i, rows[i].b}));
  }
  EXPECT_NE(UaLog().find("Не записываю в fresh Val=1: тип узла ещё не известен"), std::string::npos) << UaLog();
  // A master that goes on commanding it (its node may be gone) gets a line a second, each
  // with the count of the refusals it stands for.
  for (int k = 2; k <= 30; ++k) SetNewValueToPerem("fresh", std::to_string(k));
  // Commands 2 to 30 arrive within the same second and are only counted. After a second passes,
  // command 31 writes the second line, carrying the count 29.
  clock_.AdvanceMs(1000);
  SetNewValueToPerem("fresh", "31");
  size_t lines = 0;
  for (size_t at = UaLog().find("Не записываю в fresh"); at != std::string::npos;
       at = UaLog().find("Не записываю в fresh", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << UaLog();
  EXPECT_NE(UaLog().find("Не записываю в fresh Val=31: тип узла ещё не известен (пропущено строк: 29)"),
            std::string::npos)
      << UaLog();
  (void)fresh;
  (void)unbound;
}

TEST_F(UaClientTest, QueueHolds250AndWritesElevenAPassOldestFirst) {
  AddConnection("plc");
  UaTag("a", "plc", "n=1");
  StartAndConnect();
  Learn(0, 0, kUaInt32);
  Th().Pass();
  for (int v = 1; v <= 251; ++v) SetNewValueToPerem("a", std::to_string(v));
  TUaWriteQueue& q = bridge_.Connection(1).write_to_tag_buff;
  EXPECT_EQ(q.Count(), 250);  // the 251st is dropped
  // Emptied so the next 30 commands are counted on their own.
  q.Clear();
  for (int v = 1; v <= 30; ++v) SetNewValueToPerem("a", std::to_string(v));
  std::vector<int> per_pass;
  size_t before = 0;
  for (int pass = 0; pass < 4; ++pass) {
    Th().Pass();
    const size_t now = fake_.Writes().size();
    per_pass.push_back(static_cast<int>(now - before));
    before = now;
  }
  // 30 commands at 11 per pass give 11, 11, the remaining 8, then none.
  EXPECT_EQ(per_pass, (std::vector<int>{11, 11, 8, 0}));
  const auto w = fake_.Writes();
  // Values 1 to 30 arrive in order, so each pass takes the oldest queued commands.
  for (size_t k = 0; k < w.size(); ++k) EXPECT_EQ(w[k].i, static_cast<int32_t>(k) + 1);
}

TEST_F(UaClientTest, CommandsGivenWhileTheLinkIsDownAreDroppedByTheNextConnectAttempt) {
  AddConnection("plc");
  UaTag("a", "plc", "n=1");
  StartAndConnect();
  Learn(0, 0, kUaDouble);
  Th().Pass();
  // Queued while the link is thought good, taken out in the pass that sees it lost.
  SetNewValueToPerem("a", "9");
  Th().save_log_to_file = true;
  // The fake reports state 2 for the first connection, and the next pass treats the link as lost.
  fake_.SetState(0, 2);
  Th().Pass();  // the loss is seen
  EXPECT_FALSE(Th().Is_connecting_cli);
  // The queued "9" is removed in that pass and logged as not written because there is no link.
  EXPECT_EQ(bridge_.Connection(1).write_to_tag_buff.Count(), 0);
  EXPECT_NE(UaLog().find("Не записываю в a т.к. нет связи"), std::string::npos) << UaLog();
  for (int v = 1; v <= 3; ++v) SetNewValueToPerem("a", std::to_string(v));
  // Connect result 1 makes the next connect attempt fail; result 0 lets it succeed.
  fake_.SetConnectResult(1);
  Th().Pass();  // a failed attempt drops them
  EXPECT_EQ(bridge_.Connection(1).write_to_tag_buff.Count(), 0);
  SetNewValueToPerem("a", "4");
  fake_.SetConnectResult(0);
  Th().Pass();  // connected again: the attempt drops this one too
  EXPECT_TRUE(Th().Is_connecting_cli);
  // Two more passes still write nothing, so no command given before the reconnect survives it.
  Th().Pass();
  Th().Pass();
  EXPECT_TRUE(fake_.Writes().empty());
  // Given once the link is back, a command is written; a failed write ends the pass.
  SetNewValueToPerem("a", "5");
  SetNewValueToPerem("a", "6");
  // The pass takes "5", its write fails and the pass ends, leaving "6" queued. The logged
  // Kol_write_to_tag_buff=2 counts both.
  fake_.FailWrites(true);
  Th().Pass();
  EXPECT_EQ(bridge_.Connection(1).write_to_tag_buff.Count(), 1);  // the failed one is gone
  fake_.FailWrites(false);
  Th().Pass();
  const auto w = fake_.Writes();
  ASSERT_EQ(w.size(), 1u);
  // Only "6" reaches the library, with writing restored.
  EXPECT_EQ(w[0].d, 6);
  const std::string log = UaLog();
  // The count of each attempt's drop is logged, with the exchange log switched on or off.
  EXPECT_NE(log.find("Сброшено команд без связи с сервером: 3 (не записаны)"), std::string::npos) << log;
  EXPECT_NE(log.find("Сброшено команд без связи с сервером: 1 (не записаны)"), std::string::npos) << log;
  EXPECT_NE(log.find(" !!! Ошибка write_to_tag_buff tag=a Nomer_tag_OPC_UA=1 UA_TYPE_t=10  New_zn_double=5  "
                     "New_zn_bool=0 Kol_write_to_tag_buff=2 write failed"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("UA_CLIENTSTATE = 2"), std::string::npos);
  EXPECT_NE(log.find("Server_deleted !!!"), std::string::npos);
}

TEST_F(UaClientTest, TagsTurnBadTimeoutSecondsAfterTheLossUnlessTheLinkComesBack) {
  AddConnection("plc", 10);
  const int a = UaTag("a", "plc", "n=1");
  StartAndConnect();
  FakeUaValue v;
  v.changed = true;
  v.d = 2.5;
  fake_.SetValue(0, 0, v);
  Th().Pass();
  ASSERT_EQ(TextOf(a), "2.5");

  // Lost, and reconnects keep failing: bad ten seconds after the loss.
  fake_.SetState(0, 2);
  fake_.SetConnectResult(1);
  Th().Pass();
  // The pass that sees the loss deletes the client once.
  EXPECT_EQ(fake_.Deletes(0), 1);
  clock_.AdvanceMs(9000);
  Th().Pass();
  EXPECT_EQ(TextOf(a), "2.5");
  clock_.AdvanceMs(1000);
  Th().Pass();
  EXPECT_EQ(TextOf(a), "??");

  // Back within the time: the value stays.
  fake_.SetConnectResult(0);
  Th().Pass();
  v.d = 3;
  fake_.SetValue(0, 0, v);
  Th().Pass();
  ASSERT_EQ(TextOf(a), "3");
  // State 4 is treated as a loss too, starting the timer again.
  fake_.SetState(0, 4);
  fake_.SetConnectResult(1);
  Th().Pass();
  // The reconnect comes after five seconds, under the ten-second timeout. Twenty more seconds with
  // the link up leave "3", so reconnecting ends the timer.
  clock_.AdvanceMs(5000);
  fake_.SetConnectResult(0);
  Th().Pass();
  Th().Pass();
  clock_.AdvanceMs(20000);
  Th().Pass();
  EXPECT_EQ(TextOf(a), "3");
}

TEST_F(UaClientTest, AFailingQueryReconnectsOnlyItsConnection) {
  AddConnection("one");
  AddConnection("two");
  const int a = UaTag("a", "one", "n=1");
  const int b = UaTag("b", "two", "n=1");
  StartAndConnect();
  FakeUaValue v;
  v.changed = true;
  v.d = 1;
  fake_.SetValue(0, 0, v);
  fake_.SetValue(1, 0, v);
  Th(1).Pass();
  Th(2).Pass();
  ASSERT_EQ(TextOf(a), "1");
  ASSERT_EQ(TextOf(b), "1");
  // Only queries of the first connection fail.
  fake_.FailQueriesOf(0, true);
  v.d = 2;
  fake_.SetValue(1, 0, v);
  Th(1).Pass();
  Th(2).Pass();
  // The failed query turns a bad at once, deletes that client and drops its link, while b on the
  // other connection keeps updating.
  EXPECT_EQ(TextOf(a), "??");
  EXPECT_EQ(TextOf(b), "2");
  EXPECT_FALSE(Th(1).Is_connecting_cli);
  EXPECT_EQ(fake_.Deletes(0), 1);
  EXPECT_NE(UaLog(1).find("Ошибка опроса тэга a query failed"), std::string::npos) << UaLog(1);
  fake_.FailQueriesOf(0, false);
  // Queries succeed again, and the next pass reconnects the first connection alone.
  Th(1).Pass();
  EXPECT_TRUE(Th(1).Is_connecting_cli);
  EXPECT_TRUE(Th(2).Is_connecting_cli);
}

TEST_F(UaClientTest, WatchDogCountsConnectAttemptsAndChangedPasses) {
  AddConnection("plc");
  UaTag("a", "plc", "n=1");
  EXPECT_FALSE(StatusViews().opcua_clients.IsSet());
  StartAndConnect();
  // The first connect attempt counts one.
  EXPECT_EQ(bridge_.Watch_dogs(), (std::vector<int64_t>{1}));
  fake_.SetState(0, 2);
  Th().Pass();  // lost: the change flag is set
  EXPECT_EQ(bridge_.Watch_dogs(), (std::vector<int64_t>{2}));
  Th().Pass();  // reconnect attempt
  EXPECT_EQ(bridge_.Watch_dogs(), (std::vector<int64_t>{3}));
  // As the web pages reach them: through the bridge's view, plugged in while it runs.
  ASSERT_EQ(&StatusViews().opcua_clients.Get(), static_cast<IOpcUaClientsView*>(&bridge_));
  TPage wd;
  WebPageWd("", "", wd);
  ASSERT_EQ(wd.size(), 5u);
  // The watch-dog page lists each connection's counter as text.
  EXPECT_EQ(wd[1], "\"opc_ua_clients\":[\"3\"],");
  TPage log;
  // The query turns the exchange log on, and the page then offers the link to turn it off.
  WebPageLog("", "save_obmen_opc_ua_cli=1", log);
  EXPECT_TRUE(Th().save_log_to_file.load());
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "    <a href=\"log.php?save_obmen_opc_ua_cli=0\" class=\"button\">Отключить лог OPC UA клиент</a>"),
            log.end());
  log.clear();
  // The same switch mechanism sets the shared forced-read flag.
  WebPageLog("", "read_OPCUA_prinudit=1", log);
  EXPECT_TRUE(OpcUaClientBridge::read_OPCUA_prinudit.load());
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "    <a href=\"log.php?read_OPCUA_prinudit=0\" class=\"button\">Отключить Принудительное "
                      "чтение OPC UA клиентом</a>"),
            log.end());
  // Stopped: the pages show no connection and no switch.
  bridge_.Stop_opc_ua_clients();
  EXPECT_FALSE(StatusViews().opcua_clients.IsSet());
  wd.clear();
  WebPageWd("", "", wd);
  // Once stopped, the list is empty.
  EXPECT_EQ(wd[1], "\"opc_ua_clients\":[],");
}

using UaClientMissingLibrary = test::BridgeTest;

TEST_F(UaClientMissingLibrary, IsOneLineAndTheTagsKeepTheirMarks) {
  TOPCUA_clienst_drivers d;
  d.Name = "plc";
  Cfg().OPCUA_clienst_drivers.push_back(d);
  Cfg().Kol_opc_ua_clients = 1;
  const int a = AddTag("a", kSlotOpcUaClient);
  Tag(a).AppName = "plc";
  Tag(a).TopicName = "n=1";
  Load();
  OpcUaClientBridge bridge;
  bridge.Bind_OPC_UA_tags();
  EXPECT_EQ(TextOf(a), "??");
  const auto log = ServiceLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("Не загружена библиотека opc_ua_cli4.dll: ", 0), 0u) << log[0];
  EXPECT_FALSE(Consumers().opc_ua_client.IsSet());
  SetNewValueToPerem("a", "1");  // nothing to write it
  bridge.Stop_opc_ua_clients();
  EXPECT_TRUE(Journal().empty());
}

}  // namespace
}  // namespace tamrel
