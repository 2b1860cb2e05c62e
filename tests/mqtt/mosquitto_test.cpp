// The MQTT client against a real mosquitto, with the mosquitto command-line clients as
// independent MQTT 3.1 peers: the protocol the broker sees, values in both directions, two
// tags on one topic, a broker restart, credentials from a password file, and the life page's
// view of the connection; and the faults a site meets: a broker killed or frozen, topics the
// broker refuses, two clients with one identifier.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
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

// ---- faults ----

class MqttBrokerFaults : public MqttMosquitto {
 protected:
  static mqtt::MqttClients::Options Quick() {
    mqtt::MqttClients::Options o = Fast();
    o.loss_after_ms = 1000;
    o.watch_tick_ms = 50;
    o.timings.read_timeout_ms = 1000;
    return o;
  }
  size_t Count(const std::string& text) const {
    const std::string l = Log();
    size_t n = 0;
    for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  }
};

TEST_F(MqttBrokerFaults, AKilledBrokerTurnsItsTagsInvalidUntilTheirNextMessage) {
  Mosquitto broker;
  ASSERT_TRUE(broker.Start());
  AddBroker("plant", "127.0.0.1", broker.port());
  const int a = SubTag("a", "plant", "plant/a");
  const int d = SubTag("d", "plant", "plant/d", true);
  const int local = PubTag("local", "plant", "gw/local");
  StartClients(Quick());
  ASSERT_TRUE(Up());
  ASSERT_TRUE(broker.WaitLog("TMQTT7 0 plant/d"));
  EXPECT_EQ(broker.Publish("plant/a", "12.5"), 0);
  EXPECT_EQ(broker.Publish("plant/d", "1"), 0);
  ASSERT_TRUE(WaitFor([&] { return TextOf(a) == "12.5" && TextOf(d) == "1"; }));
  Set_val_from_source("local", local, "3", 192, Now(), Now());

  // Gone without a goodbye: the subscribed tags turn invalid once the session has been down
  // for the loss time; a tag that is only published keeps its value. One line says so.
  const auto t0 = std::chrono::steady_clock::now();
  broker.Kill();
  ASSERT_TRUE(WaitFor([&] { return TextOf(a) == "??" && TextOf(d) == "??"; }, 5000ms)) << TextOf(a);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
  EXPECT_EQ(Snap(a).Quality, 0);
  EXPECT_EQ(TextOf(local), "3");
  const std::string lost = "MQTT plant: нет связи с брокером 127.0.0.1:" + std::to_string(broker.port()) +
                           " дольше 1 с; тэги брокера недостоверны";
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Count(lost), 1u) << Log();

  // Back on the same port: the session is up again, the tags stay invalid until a message
  // gives them a value.
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(Up());
  ASSERT_TRUE(broker.WaitLog("TMQTT7 0 plant/d"));
  EXPECT_TRUE(WaitFor([&] { return Count("MQTT plant: связь с брокером 127.0.0.1:" +
                                         std::to_string(broker.port()) + " восстановлена") == 1; }))
      << Log();
  EXPECT_EQ(TextOf(a), "??");
  EXPECT_EQ(broker.Publish("plant/a", "13"), 0);
  EXPECT_TRUE(WaitFor([&] { return TextOf(a) == "13"; }));
  EXPECT_EQ(Snap(a).Quality, 192);
  EXPECT_EQ(TextOf(d), "??");
  EXPECT_EQ(Count(lost), 1u);
}

TEST_F(MqttBrokerFaults, AFrozenBrokerIsNoticedByTheMissingPingResponse) {
  Mosquitto broker;
  ASSERT_TRUE(broker.Start());
  AddBroker("plant", "127.0.0.1", broker.port(), "TMQTT7", 1);
  const int a = SubTag("a", "plant", "plant/a");
  StartClients(Quick());
  ASSERT_TRUE(Up());
  ASSERT_TRUE(broker.WaitLog("TMQTT7 0 plant/a"));
  EXPECT_EQ(broker.Publish("plant/a", "7"), 0);
  ASSERT_TRUE(WaitFor([&] { return TextOf(a) == "7"; }));
  // Answering every PINGREQ, the session stays.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(Thread()->SessionUp());
  EXPECT_EQ(broker.CountLog(" as TMQTT7 ("), 1u);

  // Hung: the TCP connection stays, nothing comes back. The session is given up after the
  // keep-alive (here its floor, the read time-out of 1 s), and the tags turn invalid.
  broker.Freeze();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitFor([&] { return !Thread()->SessionUp(); }, 8000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6000ms);
  EXPECT_TRUE(WaitFor([&] { return TextOf(a) == "??"; }, 5000ms));
  EXPECT_NE(Log().find("MQTT plant: брокер 127.0.0.1:" + std::to_string(broker.port()) +
                       " не ответил на PINGREQ; соединение закрыто"),
            std::string::npos)
      << Log();
  // Running again: a new session, and values with the next message.
  broker.Thaw();
  ASSERT_TRUE(WaitFor([&] { return Thread()->SessionUp(); }, 10000ms));
  ASSERT_TRUE(WaitFor([&] { return broker.CountLog("TMQTT7 0 plant/a") >= 2; }));
  EXPECT_EQ(broker.Publish("plant/a", "8"), 0);
  EXPECT_TRUE(WaitFor([&] { return TextOf(a) == "8"; }));
}

// Entries of a folder of /proc/self ("task": threads, "fd": descriptors).
size_t SelfEntries(const char* what) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(std::string("/proc/self/") + what, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

TEST_F(MqttBrokerFaults, TwentyBrokerRestartsLeaveNoThreadOrDescriptorBehind) {
  Mosquitto broker;
  ASSERT_TRUE(broker.Start());
  AddBroker("plant", "127.0.0.1", broker.port());
  const int a = SubTag("a", "plant", "plant/a");
  StartClients(Quick());
  ASSERT_TRUE(Up());
  ASSERT_TRUE(broker.WaitLog("TMQTT7 0 plant/a"));
  const size_t threads = SelfEntries("task"), fds = SelfEntries("fd");
  for (size_t i = 2; i <= 21; ++i) {
    broker.Kill();
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(WaitFor([&] { return broker.CountLog("TMQTT7 0 plant/a") == i; }, 10000ms)) << i;
  }
  EXPECT_TRUE(WaitFor([&] { return SelfEntries("task") <= threads && SelfEntries("fd") <= fds; }, 3000ms))
      << SelfEntries("task") << " threads, " << SelfEntries("fd") << " descriptors; before " << threads << " and "
      << fds;
  EXPECT_EQ(broker.Publish("plant/a", "9"), 0);
  EXPECT_TRUE(WaitFor([&] { return TextOf(a) == "9"; }));
}

// Topics the broker would refuse (a SUBSCRIBE of an empty topic or of a wildcard that is not
// a whole level, a PUBLISH to an empty topic or one with a wildcard) end its session; they
// are skipped with a line each, and the other tags work on the one session.
TEST_F(MqttBrokerFaults, TopicsTheBrokerRefusesAreSkippedAndTheSessionStays) {
  Mosquitto broker;
  ASSERT_TRUE(broker.Start());
  AddBroker("plant", "127.0.0.1", broker.port());
  const int good = SubTag("good", "plant", "plant/good");
  const int empty_sub = SubTag("empty_sub", "plant", "");
  SubTag("bad_wildcard", "plant", "plant/#/x");
  const int wildcard = SubTag("wildcard", "plant", "plant/+/w");  // taken, matched by no message
  struct Pub {
    const char* name;
    const char* topic;
  } pubs[] = {{"pub_ok", "gw/ok"}, {"pub_empty", ""}, {"pub_plus", "gw/+/x"}, {"pub_hash", "gw/#"}};
  std::vector<int> pub_tags;
  for (const Pub& p : pubs) pub_tags.push_back(PubTag(p.name, "plant", p.topic));
  StartClients(Quick());
  ASSERT_TRUE(Up());
  ASSERT_TRUE(broker.WaitLog("TMQTT7 0 plant/good"));
  MosquittoSub sub(broker, "#");
  ASSERT_TRUE(sub.Ready());
  for (size_t i = 0; i < pub_tags.size(); ++i)
    Set_val_from_source(pubs[i].name, pub_tags[i], "5", 192, Now(), Now());
  // A command to the subscribed tag without a topic has nowhere to go either.
  SetNewValueToPerem("empty_sub", "1");
  EXPECT_EQ(broker.Publish("plant/good", "42"), 0);
  EXPECT_TRUE(WaitFor([&] { return TextOf(good) == "42"; }));
  ASSERT_TRUE(sub.WaitLines(2));
  std::this_thread::sleep_for(500ms);
  std::vector<std::string> topics;
  for (const auto& l : sub.Lines()) topics.push_back(l.topic);
  // The gateway's publication and the test's own one race to the broker: compare as a set.
  std::sort(topics.begin(), topics.end());
  EXPECT_EQ(topics, (std::vector<std::string>{"gw/ok", "plant/good"}));
  EXPECT_EQ(broker.CountLog(" as TMQTT7 ("), 1u) << broker.Log();
  EXPECT_TRUE(Thread()->SessionUp());
  EXPECT_EQ(TextOf(empty_sub), "???");
  EXPECT_EQ(broker.CountLog("TMQTT7 0 plant/+/w"), 1u);
  EXPECT_EQ(TextOf(wildcard), "???");
  const std::string lines[] = {
      "MQTT plant: тэг empty_sub: пустая тема подписки; тэг не подписан",
      "MQTT plant: тэг bad_wildcard: тема подписки \"plant/#/x\" недопустима; тэг не подписан",
      "MQTT plant: тэг pub_empty: тема публикации \"\" пуста или содержит + или #; тэг не публикуется",
      "MQTT plant: тэг pub_plus: тема публикации \"gw/+/x\" пуста или содержит + или #; тэг не публикуется",
      "MQTT plant: тэг pub_hash: тема публикации \"gw/#\" пуста или содержит + или #; тэг не публикуется",
      "MQTT plant: тэг empty_sub: команда 1 не отправлена: тема \"\" пуста или содержит + или #",
  };
  for (const std::string& l : lines) EXPECT_EQ(Count(l), 1u) << l << "\n" << Log();
}

// Two clients with one identifier take the session from each other; the one that loses it at
// once waits longer each time before it tries again, and says so once.
TEST_F(MqttBrokerFaults, TwoClientsWithOneIdentifierBackOff) {
  Mosquitto broker;
  ASSERT_TRUE(broker.Start());
  AddBroker("one", "127.0.0.1", broker.port(), "dup");
  AddBroker("two", "127.0.0.1", broker.port(), "dup");
  SubTag("a", "one", "plant/a");
  mqtt::MqttClients::Options o = Quick();
  o.timings.kick_pause_ms = 1000;
  o.timings.kick_pause_max_ms = 30000;
  StartClients(o);
  std::this_thread::sleep_for(6000ms);
  // Without the pause they would take turns every pass, a hundred times in these 6 s; with
  // pauses of 1, 2 and 4 s a few times.
  const size_t connects = broker.CountLog(" as dup (");
  EXPECT_LE(connects, 12u) << broker.Log();
  const std::string line = "закрыл сеанс сразу после подключения";
  EXPECT_GE(Count(line), 1u) << Log();
  EXPECT_LE(Count(line), 2u) << Log();
}

}  // namespace
}  // namespace tamrel
