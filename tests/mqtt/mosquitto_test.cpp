// The MQTT client against a real mosquitto, with the mosquitto command-line clients as
// independent MQTT 3.1 peers: the protocol the broker sees, values in both directions, two
// tags on one topic, a broker restart, credentials from a password file, and the life page's
// view of the connection.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/codepage.h"
#include "core/status_views.h"
#include "core/value_path.h"
#include "tests/mqtt/mqtt_fixture.h"
#include "tests/support/mosquitto.h"
#include "tests/support/wait.h"
#include "web_interface/pages.h"

namespace tamrel {
namespace {

using namespace std::chrono_literals;
using test::Mosquitto;
using test::MosquittoSub;
using test::WaitFor;

class MqttMosquitto : public test::MqttTagTest {
 protected:
  bool Up(int broker = 1) {
    return WaitFor([&] { return Thread(broker) && Thread(broker)->SessionUp(); }, 5000ms);
  }
  std::string Log() const { return Cp1251ToUtf8(dir_.Read("log_service.txt")); }
};

TEST_F(MqttMosquitto, SpeaksMqtt31BothWays) {
  Mosquitto broker;
  ASSERT_TRUE(broker.Start());
  AddBroker("plant", "127.0.0.1", broker.port(), "TMQTT7", 60);
  const int a = SubTag("a", "plant", "plant/t1");
  const int j = SubTag("j", "plant", "plant/json", false, "t");
  const int d = SubTag("d", "plant", "plant/sw", true);
  Tag(d).mqtt_payload_true = "ON";
  Tag(d).mqtt_payload_false = "OFF";
  const int out = PubTag("out", "plant", "gw/out");
  StartClients();
  ASSERT_TRUE(Up());
  // MQTT 3.1 (p1), clean session, keep-alive 0 in CONNECT.
  EXPECT_TRUE(broker.WaitLog(" as TMQTT7 (p1, c1, k0)."));
  ASSERT_TRUE(broker.WaitLog("TMQTT7 0 plant/sw"));

  EXPECT_EQ(broker.Publish("plant/t1", "23.4 C"), 0);
  EXPECT_EQ(broker.Publish("plant/json", R"({"t":21.5,"u":"C"})", {"-q", "1"}), 0);
  EXPECT_EQ(broker.Publish("plant/sw", "ON"), 0);
  EXPECT_TRUE(WaitFor([&] { return TextOf(a) == "23.4" && TextOf(j) == "21.5" && TextOf(d) == "1"; }))
      << TextOf(a) << " " << TextOf(j) << " " << TextOf(d);
  EXPECT_EQ(Snap(a).Quality, 192);
  EXPECT_EQ(broker.Publish("plant/sw", "maybe"), 0);
  EXPECT_TRUE(WaitFor([&] { return TextOf(d) == "??"; }));
  EXPECT_EQ(Snap(d).Quality, 0);

  // A change of a published tag reaches an independent subscriber; so does a command to a
  // subscribed tag, whose value then comes back from the broker.
  MosquittoSub sub(broker, "#");
  ASSERT_TRUE(sub.Ready());
  Set_val_from_source("out", out, "17.5", 192, Now(), Now());
  SetNewValueToPerem("a", "5");
  ASSERT_TRUE(sub.WaitLines(2));
  auto lines = sub.Lines();
  EXPECT_EQ(lines[0].topic, "gw/out");
  EXPECT_EQ(lines[0].payload, "17.5");
  EXPECT_EQ(lines[1].topic, "plant/t1");
  EXPECT_EQ(lines[1].payload, "5");
  EXPECT_TRUE(WaitFor([&] { return TextOf(a) == "5"; }));
  // The published tag itself is not sent back into the tag table.
  EXPECT_EQ(broker.CountLog("Received PUBLISH from TMQTT7"), 2u);
}

TEST_F(MqttMosquitto, TheLifePageShowsTheConnectionAsItComesAndGoes) {
  Mosquitto broker;
  ASSERT_TRUE(broker.Start());
  AddBroker("plant", "127.0.0.1", broker.port());
  SubTag("a", "plant", "plant/t1");
  const TDateTime at = EncodeDateTime(2024, 2, 29, 10, 20, 30);
  clock_.Set(at);
  auto life = [] {
    TPage page;
    WebPageLife("", "", page);
    return std::vector<std::string>(page.end() - 5, page.end());
  };
  StartClients();
  ASSERT_TRUE(Up());
  ASSERT_TRUE(WaitFor([&] { return life()[1] == "  <p>  MQTT_FisConnected =  true</p>"; })) << life()[1];
  std::vector<std::string> l = life();
  const std::string bit = "  <p>  mqtt_lifebit =  ";
  ASSERT_EQ(l[0].rfind(bit, 0), 0u) << l[0];
  EXPECT_GT(std::stoll(l[0].substr(bit.size())), 0);
  EXPECT_EQ(l[2], "  <p>  Last_time_Try_connect_mqtt =  29.02.2024 10:20:30</p>");
  EXPECT_EQ(l[3], "  <p>  Last_time_connect_mqtt =  29.02.2024 10:20:30</p>");
  EXPECT_EQ(l[4].rfind("  <p>  mqtt_last_step =  ", 0), 0u) << l[4];
  // The broker goes away: the page shows the session down; the connection time stays.
  broker.Stop();
  EXPECT_TRUE(WaitFor([&] { return life()[1] == "  <p>  MQTT_FisConnected =  false</p>"; })) << life()[1];
  EXPECT_EQ(life()[3], "  <p>  Last_time_connect_mqtt =  29.02.2024 10:20:30</p>");
  // Stopped: the view is out.
  StopClients();
  EXPECT_FALSE(StatusViews().mqtt.IsSet());
  EXPECT_EQ(life()[0], "  <p>  mqtt_lifebit =  0</p>");
}

TEST_F(MqttMosquitto, TwoTagsOnOneTopic) {
  Mosquitto broker;
  ASSERT_TRUE(broker.Start());
  AddBroker("plant", "127.0.0.1", broker.port());
  const int x = SubTag("x", "plant", "same/t");
  const int y = SubTag("y", "plant", "same/t", true);
  StartClients();
  ASSERT_TRUE(Up());
  // One SUBSCRIBE per tag.
  ASSERT_TRUE(WaitFor([&] { return broker.CountLog("TMQTT7 0 same/t") == 2; }));
  EXPECT_EQ(broker.CountLog("Received SUBSCRIBE from TMQTT7"), 2u);
  EXPECT_EQ(broker.Publish("same/t", "1"), 0);
  EXPECT_TRUE(WaitFor([&] { return TextOf(x) == "1" && TextOf(y) == "1"; }));
  EXPECT_EQ(broker.Publish("same/t", "0"), 0);
  EXPECT_TRUE(WaitFor([&] { return TextOf(x) == "0" && TextOf(y) == "0"; }));
}

TEST_F(MqttMosquitto, BrokerRestartReconnectsAndResubscribes) {
  Mosquitto broker;
  ASSERT_TRUE(broker.Start());
  AddBroker("plant", "127.0.0.1", broker.port());
  const int a = SubTag("a", "plant", "plant/t1");
  const int out = PubTag("out", "plant", "gw/out");
  StartClients();
  ASSERT_TRUE(Up());
  ASSERT_TRUE(broker.WaitLog("TMQTT7 0 plant/t1"));
  broker.Stop();
  EXPECT_TRUE(WaitFor([&] { return !Thread()->SessionUp(); }));
  // Published while the broker is away: dropped.
  Set_val_from_source("out", out, "1", 192, Now(), Now());
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(Up());
  ASSERT_TRUE(WaitFor([&] { return broker.CountLog("TMQTT7 0 plant/t1") == 2; }, 5000ms));
  EXPECT_EQ(broker.Publish("plant/t1", "42"), 0);
  EXPECT_TRUE(WaitFor([&] { return TextOf(a) == "42"; }));
  MosquittoSub sub(broker, "gw/out");
  ASSERT_TRUE(sub.Ready());
  Set_val_from_source("out", out, "2", 192, Now(), Now());
  ASSERT_TRUE(sub.WaitLines(1));
  EXPECT_EQ(sub.Lines()[0].payload, "2");
  EXPECT_EQ(Thread()->Published(), 1u);
}

TEST_F(MqttMosquitto, CredentialsFromAPasswordFile) {
  test::MosquittoOptions o;
  o.users = {{"gateway", "s3cret"}};
  Mosquitto broker(o);
  ASSERT_TRUE(broker.Start());
  AddBroker("good", "127.0.0.1", broker.port(), "TMQTT1", 60, "gateway", "s3cret");
  AddBroker("bad", "127.0.0.1", broker.port(), "TMQTT2", 60, "gateway", "wrong");
  AddBroker("anonymous", "127.0.0.1", broker.port(), "TMQTT3", 60);
  const int a = SubTag("a", "good", "plant/t1");
  StartClients();
  ASSERT_TRUE(Up(1));
  ASSERT_TRUE(broker.WaitLog("TMQTT1 0 plant/t1"));
  EXPECT_EQ(broker.Publish("plant/t1", "7", {"-u", "gateway", "-P", "s3cret"}), 0);
  EXPECT_TRUE(WaitFor([&] { return TextOf(a) == "7"; }));
  // The other two are refused, and each refusal is logged once.
  const std::string port = std::to_string(broker.port());
  ASSERT_TRUE(WaitFor([&] {
    const std::string l = Log();
    return l.find("MQTT bad: брокер 127.0.0.1:" + port + " отклонил подключение, код ") != std::string::npos &&
           l.find("MQTT anonymous: брокер 127.0.0.1:" + port + " отклонил подключение, код ") != std::string::npos;
  }, 5000ms)) << Log();
  EXPECT_FALSE(Thread(2)->SessionUp());
  EXPECT_FALSE(Thread(3)->SessionUp());
  // The password is never written to the log.
  EXPECT_EQ(Log().find("wrong"), std::string::npos);
  EXPECT_EQ(Log().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace tamrel
