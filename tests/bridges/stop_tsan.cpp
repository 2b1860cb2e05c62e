// Stopping the server bridges while other threads store values: the stop joins the library's
// thread before it unloads the library, and pushes that arrive during or after the stop
// neither crash nor reach an unloaded library.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bridges/iec61850_server.h"
#include "bridges/opcua_server.h"
#include "core/config.h"
#include "core/tag.h"
#include "core/value_path.h"
#include "tests/bridges/bridge_fixture.h"
#include "tests/support/opcua_peer.h"
#include "tests/support/wait.h"

namespace tamrel {
namespace {

class BridgeStopTest : public test::BridgeTest {
 protected:
  void AddTags(int count) {
    for (int i = 1; i <= count; ++i) {
      const int n = AddTag("t" + std::to_string(i));
      Tx2& t = Tag(n);
      t.diskr_perem = i % 2 == 0;
      t.iec61850_logic_dev = "LD";
      t.iec61850_logic_node = "MMXU1";
      t.iec61850_data = "V" + std::to_string(i);
    }
    Load();
  }
  // Stores changing values into every tag from a few threads until stopped.
  void Hammer(int threads, int tags, int first = 1) {
    for (int k = 0; k < threads; ++k)
      pushers_.emplace_back([this, k, tags, first] {
        for (int round = 0; !done_.load(); ++round)
          for (int n = first + k; n <= tags; n += 1)
            Set_val_from_source("t" + std::to_string(n), n, std::to_string((round * 7 + n) % 5), 192, 0, 0);
      });
  }
  void StopHammer() {
    done_.store(true);
    for (std::thread& t : pushers_) t.join();
  }
  std::atomic<bool> done_{false};
  std::vector<std::thread> pushers_;
};

TEST_F(BridgeStopTest, OpcUaServerStopsWhilePushesArrive) {
  ::setenv("TAMREL_NODE", "false", 1);  // the program ends at once and is restarted
  ::unsetenv("TAMREL_STANDIN_JOURNAL");
  LinkLibrary("opc_ua4.so");
  AddTags(40);
  Cfg().OPC_UA_srv_enabled = true;
  Core().OPC_UA_srv_enabled = true;
  OpcUaServerBridge bridge;
  bridge.Start_OPC_UA_server();
  ASSERT_TRUE(bridge.NeedsStop());
  Hammer(3, 40);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  bridge.Stop();
  EXPECT_FALSE(bridge.NeedsStop());
  EXPECT_FALSE(Consumers().opc_ua_server.IsSet());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  StopHammer();
  // Pushes straight into the stopped bridge are dropped.
  bridge.Set_new_val_to_perem(10, 1, 1, 1, 0, 0, 0);
  bridge.Set_new_quality_to_perem(1, 0x80000000u, 0, 0);
  ::unsetenv("TAMREL_NODE");
}

TEST_F(BridgeStopTest, OpcUaClientWritesWhilePushesArriveAndTheServerStops) {
  if (!test::NodeOpcUaAvailable()) GTEST_SKIP() << "node-opcua is not installed";
  ::unsetenv("TAMREL_STANDIN_JOURNAL");
  LinkLibrary("opc_ua4.so");
  AddTags(40);
  const int port = test::FreeLoopbackPort();
  Cfg().OPC_UA_srv_enabled = true;
  Cfg().OPC_UA_srv_port = port;
  Core().OPC_UA_srv_enabled = true;
  OpcUaServerBridge bridge;
  bridge.Start_OPC_UA_server();
  test::OpcUaPeer peer(port);
  ASSERT_TRUE(peer.Connected(std::chrono::seconds(60)));
  ASSERT_TRUE(peer.Request({{"op", "subscribe"}, {"nodes", {"ns=1;i=1", "ns=1;i=3", "ns=1;i=5"}}})["ok"].get<bool>());
  Hammer(3, 40, 2);  // tag 1 is written by the client only
  for (int i = 1; i <= 20; ++i) EXPECT_EQ(peer.Write("ns=1;i=1", "Double", i * 1.5)["status"], 0);
  EXPECT_TRUE(test::WaitFor([&] { return TextOf(1) == "30"; }, std::chrono::seconds(20)));
  bridge.Stop();
  EXPECT_FALSE(bridge.NeedsStop());
  StopHammer();
}

TEST_F(BridgeStopTest, Iec61850ServerStopsWhilePushesArrive) {
  ::unsetenv("TAMREL_STANDIN_JOURNAL");
  LinkLibrary("digsubst133.so");
  AddTags(40);
  Cfg().Iec61850_enabled = true;
  Core().Iec61850_enabled = true;
  Cfg().Iec61850_port = test::FreeLoopbackPort();
  Iec61850ServerBridge bridge;
  bridge.Start_iec61850_server("");
  Hammer(3, 40);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  bridge.Stop();
  EXPECT_FALSE(bridge.NeedsStop());
  EXPECT_FALSE(Core().Iec61850_enabled.load());
  StopHammer();
  bridge.iec_61850_set_new_value_to_data_with_time(0, 0, 0, 1, true, 0, 0);
}

}  // namespace
}  // namespace tamrel
