// The IEC 61850 server bridge against the digsubst133 stand-in: the model built from the
// tags and its send order, the initial and fan-out pushes, controls through the stand-in's
// line protocol (a value that is no 32-bit integer commands nothing), a client that never
// reads (it holds up neither the other clients nor the stop), names that are not ASCII, the
// failing run call and the settings the project file replaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bridges/iec61850_server.h"
#include "bridges/ua_time.h"
#include "core/config.h"
#include "core/gpr_reader.h"
#include "core/tag.h"
#include "core/value_path.h"
#include "tests/bridges/bridge_fixture.h"
#include "tests/support/gpr_builder.h"
#include "tests/support/wait.h"

namespace tamrel {
namespace {

using test::WaitFor;

using test::LineClient;

// Turns the bridge on in both the project config and the core and serves on a free port; the IED
// name "IED1" is the one the model listing and the start call are expected to carry.
class Iec61850Test : public test::BridgeTest {
 protected:
  Iec61850Test() {
    Cfg().Iec61850_enabled = true;
    Core().Iec61850_enabled = true;
    port_ = test::FreePort();
    Cfg().Iec61850_port = port_;
    Cfg().Iec61850_param2 = 0;
    Cfg().Iec61850_param3 = 1;
    Cfg().Iec61850_ied_name = "IED1";
  }
  ~Iec61850Test() override {
    // The bridge is stopped in the body, before the fixture's members and base go away, and the
    // fault variable is cleared so a later test does not inherit it.
    bridge_.Stop();
    ::unsetenv("DIGSUBST133_FAULT");
  }
  // Creates a tag and sets its discrete flag and its read and write names; an empty device leaves
  // the tag out of every model, as t5 below shows.
  int Add(const std::string& name, bool discrete, const char* dev, const char* node, const char* data,
          const char* node_w = "", const char* data_w = "") {
    const int n = AddTag(name);
    Tx2& t = Tag(n);
    t.diskr_perem = discrete;
    t.iec61850_logic_dev = dev;
    t.iec61850_logic_node = node;
    t.iec61850_data = data;
    t.iec61850_logic_node_w = node_w;
    t.iec61850_data_w = data_w;
    return n;
  }
  // True once a TCP connection to port_ succeeds; the tests poll it with WaitFor before opening a
  // LineClient.
  bool Listening() {
    LineClient c(port_);
    return c.ok();
  }
  std::vector<std::string> JournalStartingWith(const std::string& prefix) {
    std::vector<std::string> out;
    // rfind(prefix, 0) only matches at position 0, so this is a starts-with test.
    for (const std::string& l : Journal())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

  int port_ = 0;
  Iec61850ServerBridge bridge_;
};

// Devices, nodes and data objects are numbered in the order the tags first name them: CTRL is
// device 0, XCBR1 is its node 0 with data Pos (t1), Pos (t4) and the write data Cmd (t6), which is
// why Tag(6) has write index 2. The fifth argument of each set_name_to_data is the tag number, and
// each name is passed with its length (4 for "CTRL", 5 for "XCBR1").
TEST_F(Iec61850Test, ModelBuildAndSendOrder) {
  LinkLibrary("digsubst133.so");
  Add("t1", true, "CTRL", "XCBR1", "Pos");
  Add("t2", false, "MEAS", "MMXU1", "TotW");
  Add("t3", true, "CTRL", "XSWI1", "Pos");
  Add("t4", true, "CTRL", "XCBR1", "Pos");  // the same three names: a second data object
  Add("t5", false, "", "X", "Y");           // no device: in no model
  Add("t6", true, "CTRL", "", "", "XCBR1", "Cmd");  // a control on an existing node
  Add("t7", false, "MEAS", "", "", "CSWI1", "Op");
  Load();
  bridge_.Start_iec61850_server("");
  EXPECT_TRUE(Tag(1).iec61850_tag_is.load());
  EXPECT_FALSE(Tag(5).iec61850_tag_is.load());
  EXPECT_FALSE(Tag(6).iec61850_tag_is.load());
  EXPECT_TRUE(Tag(6).iec61850_TU_is.load());
  EXPECT_EQ(Tag(4).iec61850_L_DATA.load(), 1);
  EXPECT_EQ(Tag(3).iec61850_L_NODE.load(), 1);
  EXPECT_EQ(Tag(7).iec61850_L_DEV.load(), 1);
  EXPECT_EQ(Tag(7).iec61850_L_NODE_Write.load(), 1);
  EXPECT_EQ(Tag(6).iec61850_L_DATA_Write.load(), 2);
  // Keeps only the model-building calls: the copy stops at the first start call or value push.
  std::vector<std::string> sent;
  for (const std::string& l : Journal()) {
    if (l.rfind("create_and_start", 0) == 0 || l.rfind("set_new_value", 0) == 0) break;
    sent.push_back(l);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "create_devs_array(2)",
                      "create_nodes_array(0,2)",
                      "create_datas_array(0,0,3)",
                      "create_datas_array(0,1,1)",
                      "create_nodes_array(1,2)",
                      "create_datas_array(1,0,1)",
                      "create_datas_array(1,1,1)",
                      "set_name_to_device(0,0,4,\"CTRL\",250)",
                      "set_name_to_node(0,0,0,5,\"XCBR1\",250)",
                      "set_name_to_data(0,0,0,0,1,0,3,\"Pos\",250)",
                      "set_name_to_data(0,0,1,0,4,0,3,\"Pos\",250)",
                      "set_name_to_data(0,0,2,2,6,0,3,\"Cmd\",250)",
                      "set_name_to_node(0,1,0,5,\"XSWI1\",250)",
                      "set_name_to_data(0,1,0,0,3,0,3,\"Pos\",250)",
                      "set_name_to_device(1,0,4,\"MEAS\",250)",
                      "set_name_to_node(1,0,0,5,\"MMXU1\",250)",
                      "set_name_to_data(1,0,0,1,2,0,4,\"TotW\",250)",
                      "set_name_to_node(1,1,0,5,\"CSWI1\",250)",
                      "set_name_to_data(1,1,0,2,7,0,2,\"Op\",250)",
                  }));
  ASSERT_TRUE(WaitFor([&] { return Listening(); }));
  LineClient c(port_);
  c.Send("model");
  // One DO line per data object, in the same order the names were sent.
  EXPECT_EQ(c.Until("END"), (std::vector<std::string>{
                                "IED IED1",
                                "DO CTRL/XCBR1.Pos 0 1 0 0 0",
                                "DO CTRL/XCBR1.Pos 0 4 0 0 1",
                                "DO CTRL/XCBR1.Cmd 2 6 0 0 2",
                                "DO CTRL/XSWI1.Pos 0 3 0 1 0",
                                "DO MEAS/MMXU1.TotW 1 2 1 0 0",
                                "DO MEAS/CSWI1.Op 2 7 1 1 0",
                                "END",
                            }));
  EXPECT_EQ(JournalStartingWith("create_and_start"),
            (std::vector<std::string>{"create_and_start_ied_model(" + std::to_string(port_) + ",0,1,0,0,4,\"IED1\",250)"}));
}

// At start, every tag in the model is pushed once in tag order: a with its text and its own source
// time, b (never stored) and c (empty text) both as 0 with 2 in the third field and a time derived
// from 45000.5.
TEST_F(Iec61850Test, InitialAndFanOutPushes) {
  LinkLibrary("digsubst133.so");
  const int a = Add("a", false, "MEAS", "MMXU1", "A");
  const int b = Add("b", true, "CTRL", "XCBR1", "Pos");
  const int c = Add("c", false, "MEAS", "MMXU1", "C");
  Load();
  const TDateTime src = EncodeDateTime(2024, 5, 6, 7, 8, 9, 10);
  {
    TagGuard g(Tag(a));
    Tag(a).Text(g) = "12.5";
    Tag(a).Source_timestamp1(g) = src;
  }
  {
    TagGuard g(Tag(c));
    Tag(c).Text(g) = "";
  }
  bridge_.Start_iec61850_server("");
  const std::string now = std::to_string(Get_iec61850_time(45000.5));
  const std::string at_src = std::to_string(Get_iec61850_time(src));
  ASSERT_TRUE(WaitFor([&] { return JournalStartingWith("set_new_value").size() == 3; }));
  EXPECT_EQ(JournalStartingWith("set_new_value"), (std::vector<std::string>{
                                                      "set_new_value_to_data_with_time(0,0,0,12.5,0,0," + at_src + ")",
                                                      "set_new_value_to_data_with_time(1,0,0,0,0,2," + now + ")",  // "???"
                                                      "set_new_value_to_data_with_time(0,0,1,0,0,2," + now + ")",  // empty
                                                  }));
  ASSERT_TRUE(WaitFor([&] { return Listening(); }));
  LineClient w(port_);
  w.Send("watch");
  EXPECT_EQ(w.Line(), "OK");
  // A watching client gets one VAL line for each value stored into a model tag.
  Set_val_from_source("b", b, "1", 192, src, src);
  EXPECT_EQ(w.Line(), "VAL CTRL/XCBR1.Pos 1 1 0 " + at_src);
  Set_val_from_source("a", a, "??", 0, 0, 0);
  EXPECT_EQ(w.Line(), "VAL MEAS/MMXU1.A 0 0 2 " + at_src);  // a bad store keeps the stamps
  LineClient g(port_);
  g.Send("get MEAS/MMXU1.A");
  EXPECT_EQ(g.Line(), "VAL MEAS/MMXU1.A 0 0 2 " + at_src);
  g.Send("get NO/SUCH.DO");
  EXPECT_EQ(g.Line(), "ERR unknown NO/SUCH.DO");
}

TEST_F(Iec61850Test, ControlsReachDiscreteTagsOnly) {
  LinkLibrary("digsubst133.so");
  const int sw = Add("sw", true, "", "", "", "CSWI1", "Pos");
  // Set after Add, which passed an empty device, so the write-only tag still gets a device.
  Tag(sw).iec61850_logic_dev = "CTRL";
  const int an = Add("an", false, "CTRL", "", "", "CSWI2", "Pos");
  const int data = Add("data", true, "CTRL", "XCBR1", "Pos");
  Load();
  bridge_.Start_iec61850_server("");
  ASSERT_TRUE(WaitFor([&] { return Listening(); }));
  LineClient c(port_);
  // The rows run in order on one connection: 5 and -2147483648 switch the tag to "1", 0 to "0". A
  // refused row must leave the previous row's text, so every ERR row expects "1".
  struct Row {
    const char* request;
    const char* reply;
    int tag;
    const char* text;
  } rows[] = {
      {"operate CTRL/CSWI1.Pos 5", "OK", sw, "1"},
      {"operate CTRL/CSWI1.Pos 0", "OK", sw, "0"},
      {"operate CTRL/CSWI1.Pos 1", "OK", sw, "1"},
      // A value that is no 32-bit integer is refused and switches nothing.
      {"operate CTRL/CSWI1.Pos abc", "ERR bad value \"abc\" for CTRL/CSWI1.Pos", sw, "1"},
      {"operate CTRL/CSWI1.Pos", "ERR bad value \"\" for CTRL/CSWI1.Pos", sw, "1"},
      {"operate CTRL/CSWI1.Pos 4294967296", "ERR bad value \"4294967296\" for CTRL/CSWI1.Pos", sw, "1"},
      {"operate CTRL/CSWI1.Pos 2147483648", "ERR bad value \"2147483648\" for CTRL/CSWI1.Pos", sw, "1"},
      {"operate CTRL/CSWI1.Pos 0.5", "ERR bad value \"0.5\" for CTRL/CSWI1.Pos", sw, "1"},
      {"operate CTRL/CSWI1.Pos 0 1", "ERR bad value \"0 1\" for CTRL/CSWI1.Pos", sw, "1"},
      {"operate CTRL/CSWI1.Pos -2147483648", "OK", sw, "1"},
      {"operate CTRL/CSWI1.Pos 0", "OK", sw, "0"},
      {"operate CTRL/CSWI2.Pos 1", "OK", an, "???"},  // an analogue tag ignores controls
      {"operate CTRL/XCBR1.Pos 1", "ERR not a control CTRL/XCBR1.Pos", data, "???"},
  };
  for (const Row& r : rows) {
    // The tag text is checked after each reply, so a control that switched nothing must leave the
    // earlier row's text in place.
    c.Send(r.request);
    EXPECT_EQ(c.Line(), r.reply) << r.request;
    EXPECT_EQ(TextOf(r.tag), r.text) << r.request;
  }
}

// Sixty data objects under one node make each model reply several kilobytes long, so 3000 unread
// requests fill the socket buffers and the server must drop the client. The watcher and the other
// client are served meanwhile, and exactly one "client dropped" journal line is expected.
TEST_F(Iec61850Test, AClientThatNeverReadsHoldsUpNeitherTheOthersNorTheStop) {
  LinkLibrary("digsubst133.so");
  // A model whose listing is a few kilobytes.
  for (int i = 0; i < 60; ++i) Add("m" + std::to_string(i), false, "MEAS", "MMXU1", ("Value" + std::to_string(i)).c_str());
  const int a = Add("a", false, "MEAS", "MMXU2", "A");
  Load();
  bridge_.Start_iec61850_server("");
  ASSERT_TRUE(WaitFor([&] { return Listening(); }));
  test::NonReadingClient silent(port_);
  ASSERT_TRUE(silent.ok());
  LineClient watcher(port_);
  watcher.Send("watch");
  ASSERT_EQ(watcher.Line(), "OK");
  // Requests pile up unread replies until the server lets the client go.
  silent.Flood("model", 3000);
  // The others are served all along.
  LineClient other(port_);
  ASSERT_TRUE(other.ok());
  other.Send("get MEAS/MMXU2.A");
  EXPECT_EQ(other.Line().rfind("VAL MEAS/MMXU2.A ", 0), 0u);
  Set_val_from_source("a", a, "3", 192, 0, 0);
  EXPECT_EQ(watcher.Line().rfind("VAL MEAS/MMXU2.A 3 ", 0), 0u);
  EXPECT_FALSE(silent.Connected());
  int dropped = 0;
  for (const std::string& l : Journal()) dropped += l.rfind("client dropped: ", 0) == 0;
  EXPECT_EQ(dropped, 1);
  // A client that has not yet sent enough to be dropped does not hold the stop either.
  test::NonReadingClient quiet(port_);
  quiet.Flood("model", 2000, 100 * 6);  // a hundred listings, far less than would drop it
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(quiet.Connected());
  // Stop runs on its own thread so that the wait for it can be bounded at 5 s.
  auto stopped = std::async(std::launch::async, [&] { bridge_.Stop(); });
  const bool in_time = stopped.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(in_time);
  // Closing both silent clients releases a Stop that has not finished, so stopped.wait() below
  // cannot block the test for ever.
  if (!in_time) {
    // Let the stand-in go, so that the test ends.
    silent.Close();
    quiet.Close();
  }
  stopped.wait();
  EXPECT_FALSE(bridge_.NeedsStop());
}

// Each distinct name is logged once: "Ячейка" names two tags but has one line, and the IED name
// comes first.
TEST_F(Iec61850Test, NamesThatAreNotAsciiAreLoggedOnce) {
  LinkLibrary("digsubst133.so");
  Cfg().Iec61850_ied_name = "ПС1";
  Add("t1", true, "Ячейка", "XCBR1", "Pos");
  Add("t2", true, "Ячейка", "XCBR2", "Pos");
  Add("t3", false, "MEAS", "MMXU1", "Ток");
  Load();
  bridge_.Start_iec61850_server("");
  EXPECT_EQ(ServiceLog(), (std::vector<std::string>{
                              "Имя не в ASCII: \"ПС1\" передаётся в digsubst133.dll как \"\\x1F!1\"",
                              "Имя не в ASCII: \"Ячейка\" передаётся в digsubst133.dll как \"/G59:0\"",
                              "Имя не в ASCII: \"Ток\" передаётся в digsubst133.dll как \"\\\">:\"",
                          }));
}

TEST_F(Iec61850Test, AFailingRunCallIsLoggedAndTheServerGoesOff) {
  LinkLibrary("digsubst133.so");
  ::setenv("DIGSUBST133_FAULT", "run_fails", 1);
  const int a = Add("a", false, "MEAS", "MMXU1", "A");
  Load();
  bridge_.Start_iec61850_server("");
  ASSERT_TRUE(WaitFor([&] { return !Core().Iec61850_enabled.load(); }));
  // Iec61850_enabled is already off, yet the bridge's thread is still alive until Stop.
  EXPECT_TRUE(bridge_.NeedsStop());  // the thread still waits out its pause
  Set_val_from_source("a", a, "5", 192, 0, 0);  // nothing reaches the unloaded library
  bridge_.Stop();
  EXPECT_FALSE(bridge_.NeedsStop());
  const std::string log = dir_.Read("log_service.txt");
  EXPECT_EQ(log, "Can not run iec61850 mms server \r\n");
  // Only the start-time push reaches the journal; the store of "5" after the failure adds none.
  EXPECT_EQ(JournalStartingWith("set_new_value").size(), 1u);  // the initial push only
}

// No library is linked: the bridge logs one line, turns itself off and sets no consumer.
TEST_F(Iec61850Test, MissingLibraryIsOneLine) {
  Add("a", false, "MEAS", "MMXU1", "A");
  Load();
  bridge_.Start_iec61850_server("");
  EXPECT_FALSE(Core().Iec61850_enabled.load());
  const auto log = ServiceLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("Не загружена библиотека digsubst133.dll: ", 0), 0u) << log[0];
  EXPECT_FALSE(Consumers().iec61850.IsSet());
}

// A Stop right after Start leaves no listener and writes nothing to the service log.
TEST_F(Iec61850Test, StopBeforeTheServerRuns) {
  LinkLibrary("digsubst133.so");
  Add("a", false, "MEAS", "MMXU1", "A");
  Load();
  bridge_.Start_iec61850_server("");
  bridge_.Stop();
  EXPECT_FALSE(bridge_.NeedsStop());
  EXPECT_FALSE(Listening());
  EXPECT_EQ(dir_.Read("log_service.txt"), "");
}

TEST(Iec61850Settings, ProjectFileReplacements) {
  // From the rows: ports 80, 101 and 65401 become 102 while 102 and 65400 are kept; param3 of 0 or
  // -3 becomes 1 while 7 is kept; with the bridge off, param2 of 5 becomes 1 and the port 10102 is
  // kept.
  struct Row {
    bool enabled;
    int port, param2, param3;
    int want_port, want_param2, want_param3;
  } rows[] = {
      {true, 80, 5, 0, 102, 5, 1},
      {true, 101, 0, -3, 102, 0, 1},
      {true, 102, 2, 7, 102, 2, 7},
      {true, 65400, 0, 1, 65400, 0, 1},
      {true, 65401, 0, 1, 102, 0, 1},
      {false, 10102, 5, 2, 10102, 1, 2},  // off: the third argument is forced to 1
  };
  for (const Row& r : rows) {
    // A fresh program directory, config and core for each row, so no row sees another's file or
    // settings.
    test::TempProgramDir dir;
    test::GprBuilder b;
    b.cfg.Iec61850_enabled = r.enabled;
    b.cfg.Iec61850_port = r.port;
    b.cfg.Iec61850_param2 = r.param2;
    b.cfg.Iec61850_param3 = r.param3;
    dir.Write("main.gpr", b.Build());
    TProjectConfig cfg;
    CoreContext core;
    LoadMainGpr(core, cfg, dir.file("main.gpr"));
    // Labels a failing check with the row's port.
    SCOPED_TRACE(r.port);
    EXPECT_EQ(cfg.Iec61850_port, r.want_port);
    EXPECT_EQ(cfg.Iec61850_param2, r.want_param2);
    EXPECT_EQ(cfg.Iec61850_param3, r.want_param3);
  }
}

}  // namespace
}  // namespace tamrel
