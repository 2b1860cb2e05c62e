// The MQTT client against a scripted broker: the exact bytes of every packet it sends, the
// session that starts only with CONNACK 0, split packets, and malformed, refused and
// oversized input that must end in a clean reconnect.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "core/codepage.h"
#include "core/value_path.h"
#include "protocol_mqtt/mqtt_client.h"
#include "protocol_mqtt/mqtt_read_thread.h"
#include "tests/mqtt/fake_broker.h"
#include "tests/mqtt/mqtt_fixture.h"
#include "tests/support/wait.h"

namespace tamrel {
namespace {

using namespace std::chrono_literals;
using test::Hex;
using test::ToHex;
using test::WaitFor;

const char* kConnect7 = "10 14 00 06 4D 51 49 73 64 70 03 0A 00 00 00 06 54 4D 51 54 54 37";

class MqttFakeBroker : public test::MqttTagTest {
 protected:
  // Accepts the client's connection and checks its CONNECT.
  void AcceptConnect(const char* connect = kConnect7) {
    ASSERT_TRUE(fake_.Accept());
    EXPECT_EQ(ToHex(fake_.ReadPacket()), connect);
  }
  // Answers CONNACK 0 and waits for the session.
  void Accept0() {
    ASSERT_TRUE(fake_.Send(Hex("20 02 00 00")));
    ASSERT_TRUE(WaitFor([&] { return Thread() && Thread()->SessionUp(); }));
  }
  std::string Log() const { return Cp1251ToUtf8(dir_.Read("log_service.txt")); }

  test::FakeBroker fake_;
};

TEST_F(MqttFakeBroker, ExactBytesFromConnectToDisconnect) {
  AddBroker("b1", "127.0.0.1", fake_.port());
  const int a = SubTag("a", "b1", "x/t");
  const int b = SubTag("b", "b1", "x/t", true);
  SubTag("c", "b1", "y");
  Tag(b).mqtt_payload_true = "ON";
  StartClients();
  AcceptConnect();
  // Nothing more before CONNACK: no PINGREQ, no publication.
  SetNewValueToPerem("a", "5");
  EXPECT_EQ(fake_.ReadPacket(300), "");
  EXPECT_FALSE(Thread()->SessionUp());
  // CONNACK in three pieces.
  fake_.Send(Hex("20"));
  std::this_thread::sleep_for(20ms);
  fake_.Send(Hex("02 00"));
  std::this_thread::sleep_for(20ms);
  fake_.Send(Hex("00"));
  // One SUBSCRIBE per entry, repeated topics included, QoS 0.
  EXPECT_EQ(ToHex(fake_.ReadPacket()), "82 08 00 01 00 03 78 2F 74 00");
  EXPECT_EQ(ToHex(fake_.ReadPacket()), "82 08 00 02 00 03 78 2F 74 00");
  EXPECT_EQ(ToHex(fake_.ReadPacket()), "82 06 00 03 00 01 79 00");
  fake_.Send(Hex("90 03 00 01 00  90 03 00 02 00  90 03 00 03 00"));
  // A PUBLISH split across two reads reaches both tags of its topic.
  fake_.Send(Hex("30 07 00 03 78 2F"));
  std::this_thread::sleep_for(30ms);
  fake_.Send(Hex("74 4F 4E"));
  ASSERT_TRUE(WaitFor([&] { return TextOf(b) == "1"; }));
  EXPECT_EQ(TextOf(a), "??");  // "ON" is no number
  EXPECT_EQ(Snap(a).Quality, 0);
  fake_.Send(Hex("32 09 00 03 78 2F 74 00 05 32 31"));  // QoS 1, id 5, "21"
  ASSERT_TRUE(WaitFor([&] { return TextOf(a) == "21"; }));
  EXPECT_EQ(Snap(a).Quality, 192);
  // A command goes to the tag's own broker on its topic; the discrete one maps "1" to ON.
  SetNewValueToPerem("a", "5");
  EXPECT_EQ(ToHex(fake_.ReadPacket()), "32 08 00 03 78 2F 74 00 04 35");
  SetNewValueToPerem("b", "1");
  EXPECT_EQ(ToHex(fake_.ReadPacket()), "32 09 00 03 78 2F 74 00 05 4F 4E");
  // The stop says DISCONNECT and closes.
  StopClients();
  EXPECT_EQ(ToHex(fake_.ReadPacket()), "E0 00");
  EXPECT_TRUE(fake_.WaitClosed());
}

TEST_F(MqttFakeBroker, CredentialsAndClientIdentifier) {
  AddBroker("b1", "127.0.0.1", fake_.port(), "", 60, "us", "pw");
  StartClients();
  ASSERT_TRUE(fake_.Accept());
  const std::string c = fake_.ReadPacket();
  ASSERT_GT(c.size(), 16u);
  EXPECT_EQ(ToHex(c.substr(2, 12)), "00 06 4D 51 49 73 64 70 03 CA 00 00");
  // "TMQTT" + 8 hexadecimal digits when the project gives no identifier, then the credentials.
  const size_t id_len = static_cast<uint8_t>(c[14]) * 256u + static_cast<uint8_t>(c[15]);
  const std::string id = c.substr(16, id_len);
  ASSERT_EQ(id_len, 13u) << id;
  EXPECT_EQ(id.substr(0, 5), "TMQTT");
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF", 5), std::string::npos) << id;
  EXPECT_EQ(ToHex(c.substr(16 + id_len)), "00 02 75 73 00 02 70 77");
  EXPECT_EQ(static_cast<uint8_t>(c[1]), c.size() - 2);
}

// Thirty gateways on one broker: a generated identifier is one of 2^32, so they do not meet
// (among 1000 values, two of 100 would meet almost surely).
TEST(MqttClientId, GeneratedIdentifiersDoNotRepeat) {
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) ids.insert(mqtt::TMQTT("127.0.0.1", 1883).FClientID);
  EXPECT_EQ(ids.size(), 100u);
  for (const std::string& id : ids) EXPECT_LE(id.size(), 23u) << id;
}

// A keep-alive of 0 switches the keep-alive off: no PINGREQ comes over many passes of the
// thread, and the silent broker is not given up.
TEST_F(MqttFakeBroker, KeepAliveZeroSendsNoPing) {
  AddBroker("b1", "127.0.0.1", fake_.port(), "TMQTT7", 0);
  StartClients();
  AcceptConnect();
  Accept0();
  int pings = 0;
  const auto end = std::chrono::steady_clock::now() + 600ms;
  while (std::chrono::steady_clock::now() < end)
    if (ToHex(fake_.ReadPacket(200)) == "C0 00") ++pings;
  EXPECT_EQ(pings, 0);
  EXPECT_TRUE(Thread() && Thread()->SessionUp());
}

// Input that must close the connection; the client then connects and subscribes again.
TEST_F(MqttFakeBroker, MalformedInputClosesAndReconnects) {
  struct Row {
    const char* what;
    const char* bytes;
    bool close_after = false;
  } rows[] = {
      {"a fifth length byte", "30 FF FF FF FF 01 00 00"},
      {"a topic length past the data", "30 04 00 09 61 62"},
      {"QoS 1 without its identifier", "32 03 00 01 74"},
      {"a second CONNACK of one byte", "20 01 00"},
      {"a huge remaining length, then close", "30 FF FF FF 7F 00 01", true},
  };
  AddBroker("b1", "127.0.0.1", fake_.port());
  const int a = SubTag("a", "b1", "t");
  StartClients();
  AcceptConnect();
  Accept0();
  EXPECT_EQ(ToHex(fake_.ReadPacket()), "82 06 00 01 00 01 74 00");
  int expected_id = 2;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    fake_.Send(Hex(r.bytes));
    if (r.close_after) {
      std::this_thread::sleep_for(50ms);
      fake_.Close();
    } else {
      EXPECT_TRUE(fake_.WaitClosed());
    }
    AcceptConnect();
    Accept0();
    // Subscribed again on the new session; identifiers go on counting.
    char want[64];
    std::snprintf(want, sizeof want, "82 06 00 %02X 00 01 74 00", expected_id++);
    EXPECT_EQ(ToHex(fake_.ReadPacket()), want);
    // And the session works.
    const std::string v = std::to_string(expected_id);
    fake_.Send(Hex("30 04 00 01 74") + v.substr(0, 1));
    ASSERT_TRUE(WaitFor([&] { return TextOf(a) == v.substr(0, 1); }));
  }
  EXPECT_EQ(fake_.accepted(), 6);
}

TEST_F(MqttFakeBroker, OversizedPacketIsDroppedWithALogLineAndTheSessionStays) {
  AddBroker("b1", "127.0.0.1", fake_.port());
  const int a = SubTag("a", "b1", "t");
  StartClients();
  AcceptConnect();
  Accept0();
  fake_.ReadPacket();
  const uint32_t len = 1536 * 1024;
  std::string big = Hex("30") + mqtt::TMQTTUtilities::RLIntToBytes(len) + Hex("00 01 74") +
                    std::string(len - 3, '7');
  fake_.Send(big + Hex("30 05 00 01 74 34 32"));
  ASSERT_TRUE(WaitFor([&] { return TextOf(a) == "42"; }, 5000ms));
  EXPECT_NE(Log().find("MQTT b1: пакет типа 3 длиной 1572864 байт больше 1 МиБ, отброшен"),
            std::string::npos)
      << Log();
  EXPECT_EQ(fake_.accepted(), 1);
}

TEST_F(MqttFakeBroker, RefusedConnAckIsLoggedOnceAndNothingIsPublished) {
  AddBroker("b1", "127.0.0.1", fake_.port());
  PubTag("p", "b1", "out");
  StartClients();
  for (int attempt = 0; attempt < 2; ++attempt) {
    AcceptConnect();
    fake_.Send(Hex("20 02 00 05"));
    EXPECT_TRUE(fake_.WaitClosed());
    EXPECT_FALSE(Thread()->SessionUp());
  }
  Set_val_from_source("p", 1, "3", 192, Now(), Now());
  EXPECT_EQ(Thread()->Published(), 0u);
  const std::string line =
      "MQTT b1: брокер 127.0.0.1:" + std::to_string(fake_.port()) +
      " отклонил подключение, код 5 (not authorized)";
  const std::string log = Log();
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line));  // a repeated refusal is not logged again
  // Accepted at last.
  AcceptConnect();
  Accept0();
  Set_val_from_source("p", 1, "4", 192, Now(), Now());
  EXPECT_EQ(ToHex(fake_.ReadPacket()), "32 08 00 03 6F 75 74 00 01 34");
}

TEST_F(MqttFakeBroker, NoConnAckWithinTheReadTimeOutFailsTheAttempt) {
  AddBroker("b1", "127.0.0.1", fake_.port());
  auto o = Fast();
  o.timings.read_timeout_ms = 300;
  StartClients(o);
  AcceptConnect();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(fake_.WaitClosed(3000));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  AcceptConnect();
}

TEST_F(MqttFakeBroker, StopEndsAWaitAtOnce) {
  int closed_port;
  {
    test::FakeBroker gone;
    closed_port = gone.port();
  }
  AddBroker("b1", "127.0.0.1", closed_port);
  auto o = Fast();
  o.timings.retry_pause_ms = 5000;  // refused: the thread sits in its pause
  StartClients(o);
  ASSERT_TRUE(WaitFor([&] { return Thread()->ConnectAttempts() >= 1; }));
  std::this_thread::sleep_for(100ms);
  const auto t0 = std::chrono::steady_clock::now();
  StopClients();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
}

TEST_F(MqttFakeBroker, ExactTopicMatchOnly) {
  AddBroker("b1", "127.0.0.1", fake_.port());
  const int w = SubTag("w", "b1", "a/#");
  const int c = SubTag("c", "b1", "a/b");
  const int u = SubTag("u", "b1", "A/b");
  StartClients();
  AcceptConnect();
  Accept0();
  for (int i = 0; i < 3; ++i) fake_.ReadPacket();
  fake_.Send(Hex("30 06 00 03 61 2F 62 31"));
  ASSERT_TRUE(WaitFor([&] { return TextOf(c) == "1"; }));
  EXPECT_EQ(TextOf(w), "???");
  EXPECT_EQ(TextOf(u), "???");
}

TEST_F(MqttFakeBroker, StartBuildsEntriesAndPublicationMarks) {
  test::FakeBroker other;
  AddBroker("b1", "127.0.0.1", fake_.port());
  AddBroker("b2", "127.0.0.1", other.port());
  const int in1 = SubTag("in1", "b1", "s/1", false, "t");
  const int in2 = SubTag("in2", "b2", "s/2", true);
  const int back = SubTag("back", "b1", "s/3");  // published to the broker it comes from
  Tag(back).mqtt_pub = "b1";
  const int across = SubTag("across", "b1", "s/4");  // fed by b1, published to b2
  Tag(across).mqtt_pub = "b2";
  Tag(across).mqtt_topic_pub = "p/4";
  const int local = PubTag("local", "b2", "p/5", true);
  const int none = PubTag("none", "", "");
  const int unknown = PubTag("unknown", "b9", "p/7");
  Tag(in2).mqtt_payload_true = "ON";
  Tag(in2).mqtt_payload_false = "OFF";
  StartClients();
  ASSERT_EQ(clients_->Kol_mqtt_brokers(), 2);
  struct Row {
    int n;
    bool marked;
    int pub, sub;
  } rows[] = {{in1, false, 0, 1},   {in2, false, 0, 2}, {back, false, 0, 1}, {across, true, 2, 1},
              {local, true, 2, 0},  {none, false, 0, 0}, {unknown, false, 0, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(Tag(r.n).perem);
    EXPECT_EQ(Tag(r.n).is_mqtt_publish_retrans.load(), r.marked);
    EXPECT_EQ(Tag(r.n).mqtt_broker_publish_nomer.load(), r.pub);
    EXPECT_EQ(Tag(r.n).mqtt_broker_subscribe_nomer.load(), r.sub);
  }
  const mqtt::TMqttBroker* b1 = clients_->Broker(1);
  ASSERT_NE(b1, nullptr);
  ASSERT_EQ(b1->Kol_Params, 3);
  EXPECT_EQ(b1->MQTT_poll_arr[0].Name, "in1");
  EXPECT_EQ(b1->MQTT_poll_arr[0].Json_key_1, "t");
  EXPECT_EQ(b1->MQTT_poll_arr[0].Type_tag, "analog");
  EXPECT_EQ(b1->MQTT_poll_arr[2].Topic_pub, "p/4");
  EXPECT_EQ(b1->OutPointers[2].OPC_UA_tag_num, across);
  const mqtt::TMqttBroker* b2 = clients_->Broker(2);
  ASSERT_EQ(b2->Kol_Params, 1);
  EXPECT_EQ(b2->MQTT_poll_arr[0].Type_tag, "discrete");
  EXPECT_EQ(b2->MQTT_poll_arr[0].Payload_true, "ON");
  EXPECT_EQ(b2->MQTT_poll_arr[0].Payload_false, "OFF");
  EXPECT_EQ(b2->MQTT_1->FClientID, "TMQTT7");
}

TEST_F(MqttFakeBroker, ChangesAndCommandsGoToTheirBrokerAndTopic) {
  test::FakeBroker other;
  AddBroker("b1", "127.0.0.1", fake_.port());
  AddBroker("b2", "127.0.0.1", other.port(), "TMQTT8");
  const int across = SubTag("across", "b1", "s/4");
  Tag(across).mqtt_pub = "b2";
  Tag(across).mqtt_topic_pub = "p4";
  const int back = SubTag("back", "b1", "s3");
  Tag(back).mqtt_pub = "b1";
  const int sw = PubTag("sw", "b2", "p5", true);
  Tag(sw).mqtt_payload_true = "ON";
  Tag(sw).mqtt_payload_false = "OFF";
  StartClients();
  AcceptConnect();
  Accept0();
  fake_.ReadPacket();
  fake_.ReadPacket();
  ASSERT_TRUE(other.Accept());
  EXPECT_EQ(ToHex(other.ReadPacket()), "10 14 00 06 4D 51 49 73 64 70 03 0A 00 00 00 06 54 4D 51 54 54 38");
  other.Send(Hex("20 02 00 00"));
  ASSERT_TRUE(WaitFor([&] { return Thread(2)->SessionUp(); }));
  // Received from b1: "across" goes on to b2 on its publication topic, "back" nowhere.
  fake_.Send(Hex("30 05 00 02 73 33 37") + Hex("30 06 00 03 73 2F 34 38"));
  EXPECT_EQ(ToHex(other.ReadPacket()), "32 07 00 02 70 34 00 01 38");
  EXPECT_EQ(TextOf(back), "7");
  // A change of a discrete tag: "1" and "0" become the configured payloads.
  Set_val_from_source("sw", sw, "1", 192, Now(), Now());
  EXPECT_EQ(ToHex(other.ReadPacket()), "32 08 00 02 70 35 00 02 4F 4E");
  Set_val_from_source("sw", sw, "0", 192, Now(), Now());
  EXPECT_EQ(ToHex(other.ReadPacket()), "32 09 00 02 70 35 00 03 4F 46 46");
  // "True" and "False", what a coil write stores, likewise.
  SetNewValueToPerem("sw", "True");
  EXPECT_EQ(ToHex(other.ReadPacket()), "32 08 00 02 70 35 00 04 4F 4E");
  SetNewValueToPerem("sw", "False");
  EXPECT_EQ(ToHex(other.ReadPacket()), "32 09 00 02 70 35 00 05 4F 46 46");
  // A command to a kind-126 tag goes to its own broker: its publication topic, else its topic.
  SetNewValueToPerem("across", "5");
  EXPECT_EQ(ToHex(fake_.ReadPacket()), "32 07 00 02 70 34 00 03 35");
  SetNewValueToPerem("back", "6");
  EXPECT_EQ(ToHex(fake_.ReadPacket()), "32 07 00 02 73 33 00 04 36");
  EXPECT_EQ(fake_.ReadPacket(200), "");
  EXPECT_EQ(other.ReadPacket(200), "");
}

TEST_F(MqttFakeBroker, RepublicationSendsTwentyTagsAScan) {
  AddBroker("b1", "127.0.0.1", fake_.port());
  for (int i = 1; i <= 50; ++i) PubTag("p" + std::to_string(i), "b1", "r");
  StartClients();
  AcceptConnect();
  Accept0();
  Core().Service_started = true;
  auto read_all = [&](int n) {
    int got = 0;
    while (got < n && !fake_.ReadPacket(1000).empty()) ++got;
    return got;
  };
  // Never published yet: every marked tag is due.
  EXPECT_EQ(clients_->Retr_Refresh_scan(), 20);
  EXPECT_EQ(clients_->Retr_Refresh_scan(), 20);
  EXPECT_EQ(clients_->Retr_Refresh_scan(), 10);
  EXPECT_EQ(clients_->Retr_Refresh_scan(), 0);
  EXPECT_EQ(read_all(50), 50);
  // Unchanged for three minutes: 20, 20, 10 again; a change in between is not due.
  clock_.AdvanceMs(3 * 60 * 1000);
  Set_val_from_source("p2", 2, "1", 192, Now(), Now());
  EXPECT_EQ(read_all(1), 1);
  EXPECT_EQ(clients_->Retr_Refresh_scan(), 20);
  EXPECT_EQ(clients_->Retr_Refresh_scan(), 20);
  EXPECT_EQ(clients_->Retr_Refresh_scan(), 9);
  EXPECT_EQ(read_all(49), 49);
  clock_.AdvanceMs(60 * 1000);
  EXPECT_EQ(clients_->Retr_Refresh_scan(), 0);
  Core().Service_started = false;
  clock_.AdvanceMs(3 * 60 * 1000);
  EXPECT_EQ(clients_->Retr_Refresh_scan(), 0);
}

// ---- the connection thread on its own ----

struct CountingEvents : mqtt::TMQTTEvents {
  std::atomic<int> connacks{0}, disconnects{0};
  void OnConnAck(int) override { ++connacks; }
  void OnDisconnectBadQuality(int) override { ++disconnects; }
};

TEST(MqttReadThread, ABrokerThatClosesRaisesTheDisconnectOnceAndIsReconnected) {
  test::FakeBroker fake;
  CountingEvents ev;
  mqtt::TMQTTThreadSettings s;
  s.FHostname_th = "127.0.0.1";
  s.FPort_th = fake.port();
  s.connect.ClientID = "TMQTT7";
  s.Keep_alive_th = 60;
  s.retry_pause_ms = 50;
  s.kick_pause_ms = 50;  // the session below is ended within a second of its CONNACK
  mqtt::TMQTTReadThread th(s, ev);
  th.Start();
  ASSERT_TRUE(fake.Accept());
  fake.ReadPacket();
  fake.Send(Hex("20 02 00 00"));
  // The session is marked up just before the event is raised: wait for both.
  ASSERT_TRUE(WaitFor([&] { return th.SessionUp() && ev.connacks == 1; }));
  EXPECT_TRUE(th.Add_to_Publish_buff("t", "1", 0, false));
  EXPECT_EQ(ToHex(fake.ReadPacket()), "30 04 00 01 74 31");
  fake.Close();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(fake.Accept());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_EQ(ev.disconnects, 1);
  EXPECT_FALSE(th.SessionUp());
  // Published while the session is down: the queue is emptied, the entries counted.
  th.Add_to_Publish_buff("t", "2", 0, false);
  ASSERT_TRUE(WaitFor([&] { return th.DroppedOffline() == 1; }));
  fake.ReadPacket();
  fake.Send(Hex("20 02 00 00"));
  ASSERT_TRUE(WaitFor([&] { return th.SessionUp() && ev.connacks == 2; }));
  EXPECT_EQ(ev.disconnects, 1);
  EXPECT_GT(mqtt::MqttLife().mqtt_lifebit.load(), 0);
  th.Terminate(true);
  th.Join();
  EXPECT_EQ(ToHex(fake.ReadPacket()), "E0 00");
}

TEST(MqttPublishRing, HoldsTenThousandInOrder) {
  mqtt::TPublishRing r;
  std::vector<mqtt::TPulish_Buff_arr> out;
  // Wrap the ring around first.
  for (int i = 0; i < 7000; ++i) ASSERT_TRUE(r.Add({"t", std::to_string(i), false, 1}));
  r.TakeAll(out);
  out.clear();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(r.Add({"t", std::to_string(i), false, 1}));
  EXPECT_FALSE(r.Add({"t", "x", false, 1}));
  EXPECT_EQ(r.Size(), 10000u);
  r.TakeAll(out);
  ASSERT_EQ(out.size(), 10000u);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(out[static_cast<size_t>(i)].sPayload, std::to_string(i));
  EXPECT_EQ(r.Size(), 0u);
  r.Add({"t", "1", false, 1});
  EXPECT_EQ(r.Clear(), 1u);
}

}  // namespace
}  // namespace tamrel
