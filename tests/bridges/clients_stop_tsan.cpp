// The plug-in host and the OPC UA client bridge with their threads running while other
// threads call back, command, and build the log and watchdog pages (reading by hand and
// switching logs through the views), and then stopped: the stop joins every thread of its
// own, no value is stored once the plug-in stop has begun, and nothing races (also under
// ThreadSanitizer).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bridges/opcua_client.h"
#include "bridges/plugin_host.h"
#include "core/config.h"
#include "core/tag.h"
#include "core/value_path.h"
#include "tests/bridges/bridge_fixture.h"
#include "tests/bridges/fake_ua_cli.h"
#include "tests/support/wait.h"
#include "web_interface/pages.h"

namespace tamrel {
namespace {

using namespace std::chrono_literals;
using test::WaitFor;

// Worker threads started by Keep run until done_ is set. The destructor joins them, so workers are
// still stopped when an ASSERT ends a test early.
class ClientsStopTest : public test::BridgeTest {
 protected:
  ~ClientsStopTest() override {
    done_ = true;
    for (std::thread& t : workers_) t.join();
  }
  template <class F>
  void Keep(F f) {
    // The round counter increases once per call, and the callbacks use it to vary their values and
    // queries.
    workers_.emplace_back([this, f] {
      for (int round = 0; !done_.load(); ++round) f(round);
    });
  }
  std::atomic<bool> done_{false};
  std::vector<std::thread> workers_;
};

TEST_F(ClientsStopTest, PluginStopStoresNothingOnceBegunWhileCallbacksKeepComing) {
  SetClock(nullptr);
  ::mkdir(dir_.file("plg").c_str(), 0755);
  LinkLibrary("plg/plg_universal.so", "plg/plg_universal.so");
  PluginHost& host = PluginHost::Get();
  host.timings = {0, 1, 20, 20};
  Cfg().Plugins_conf_str[4] = "period 1; storm 20; tag d a 10 0; tag d b 5 0; live a 1";
  const int a = AddTag("a", 204);
  Tag(a).AppName = "d";
  Tag(a).TopicName = "a";
  const int b = AddTag("b", 204);
  Tag(b).AppName = "d";
  Tag(b).TopicName = "b";
  Load();
  host.Start_plugins();
  // Waits until the plug-in has bound both tags before the load starts.
  ASSERT_TRUE(WaitFor([&] { return host.Slot(4).TagsCount.load() == 2; }, 5s));
  // A thread of the plug-in's own calling back, commands, manual reads and log switches.
  const TCallbackNewValuePlg cb = PluginCallback(4);
  Keep([cb](int round) { cb(1, round, round, 1, 45001, 0, 0, 0, 0, 0, 0, 0); });
  Keep([](int round) { SetNewValueToPerem("b", std::to_string(round % 100)); });
  Keep([](int round) {
    TPage page;
    // Every 50th round reads by hand; the other rounds switch the slot-4 log on and off.
    WebPageLog("", round % 50 == 0 ? "read_plg_man=1" : round % 2 ? "save_plg4=1" : "save_plg4=0", page);
    WebPageWd("", "", page);
    std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(WaitFor([&] { return TextOf(a) != "0" && TextOf(a) != "???"; }, 5s));
  std::this_thread::sleep_for(100ms);
  // The workers keep calling back and commanding b during and after the stop, so unchanged
  // snapshots 100 ms later show nothing was stored once the stop began.
  host.Stop_plugins();
  const TagSnapshot sa = Snap(a), sb = Snap(b);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Snap(a).Text, sa.Text);
  EXPECT_EQ(Snap(b).Text, sb.Text);
  EXPECT_EQ(Snap(b).Source_timestamp1, sb.Source_timestamp1);
  done_ = true;
  for (std::thread& t : workers_) t.join();
  workers_.clear();
}

TEST_F(ClientsStopTest, ClientThreadsStopWhileValuesAndCommandsFlow) {
  SetClock(nullptr);
  test::FakeUaCli fake;
  // Three clients with five tags each; the tags are tied to their client by AppName and to a node
  // by TopicName.
  for (int c = 1; c <= 3; ++c) {
    TOPCUA_clienst_drivers d;
    d.Name = "c" + std::to_string(c);
    d.Timeout_nedostovern = 1;
    Cfg().OPCUA_clienst_drivers.push_back(d);
  }
  Cfg().Kol_opc_ua_clients = 3;
  for (int c = 1; c <= 3; ++c)
    for (int i = 1; i <= 5; ++i) {
      const int n = AddTag("t" + std::to_string(c) + "_" + std::to_string(i), kSlotOpcUaClient);
      Tag(n).AppName = "c" + std::to_string(c);
      Tag(n).TopicName = "n=" + std::to_string(i);
    }
  Load();
  OpcUaClientBridge bridge;
  bridge.timings = UaCliTimings{0, 0, 1, 1, 1, 1, 1};
  bridge.UseEntries(test::FakeUaCli::Entries(), true);
  bridge.Bind_OPC_UA_tags();
  Keep([&fake](int round) {
    for (int c = 0; c < 3; ++c)
      for (int t = 0; t < 5; ++t) {
        test::FakeUaValue v;
        v.changed = true;
        v.type = t % 2 ? kUaDouble : kUaInt32;
        v.d = round;
        v.i = round;
        fake.SetValue(c, t, v);
      }
    // Now and then a client's fake link is put into state 2.
    if (round % 40 == 20) fake.SetState(round % 3, 2);  // links come and go
    std::this_thread::sleep_for(1ms);
  });
  Keep([](int round) { SetNewValueToPerem("t1_" + std::to_string(round % 5 + 1), std::to_string(round)); });
  Keep([](int round) {
    TPage page;
    WebPageLog("", round % 2 ? "save_obmen_opc_ua_cli=1" : "save_obmen_opc_ua_cli=0", page);
    WebPageWd("", "", page);
    std::this_thread::sleep_for(1ms);
  });
  // The commands on t1_* reach the fake as writes, which shows the client threads are running.
  ASSERT_TRUE(WaitFor([&] { return !fake.Writes().empty(); }, 10s));
  std::this_thread::sleep_for(200ms);
  bridge.Stop_opc_ua_clients();
  const size_t writes = fake.Writes().size();
  std::this_thread::sleep_for(50ms);
  // The command worker is still running, so an unchanged write count shows the stopped clients
  // send nothing more.
  EXPECT_EQ(fake.Writes().size(), writes);
  done_ = true;
  for (std::thread& t : workers_) t.join();
  workers_.clear();
}

}  // namespace
}  // namespace tamrel
