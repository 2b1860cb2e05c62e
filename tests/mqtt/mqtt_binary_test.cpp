// The MQTT road through the real executable: a project with two broker entries on one
// mosquitto; a value published by an independent client reaches the subscribed tag, the
// fan-out publishes that tag on the other broker entry, an independent subscriber sees it;
// the stop disconnects both sessions and ends cleanly.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "core/codepage.h"
#include "core/tag.h"
#include "tests/support/child_process.h"
#include "tests/support/gpr_builder.h"
#include "tests/support/mosquitto.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace tamrel {
namespace {

using namespace std::chrono_literals;
using test::WaitFor;

const std::string kBinary = std::string(TAMREL_BINARY_DIR) + "/tamrel";

TEST(MqttBinary, SubscribedValueIsPublishedOnTheOtherBroker) {
  test::Mosquitto broker;
  ASSERT_TRUE(broker.Start());
  test::TempProgramDir dir;
  test::GprBuilder b;
  TProjectConfig& c = b.cfg;
  for (const char* name : {"field", "scada"}) {
    Tmqtt_poll m;
    m.Name = name;
    m.IP_addr = "127.0.0.1";
    m.Port = broker.port();
    m.ClientID1 = std::string("gw-") + name;
    m.Keep_alive = 30;
    c.Mqtt_brokers.push_back(m);
  }
  c.Kol_mqtt_brokers = 2;
  test::GprTag t;
  t.perem = "T_room";
  t.slot = kSlotMqtt;
  t.AppName = "field";
  t.TopicName = "field/room";
  t.Path = "t";
  t.analog_perem = true;
  t.mqtt_pub = "scada";
  t.mqtt_topic_pub = "scada/T_room";
  b.tags.push_back(t);
  b.WriteTo(dir.file("main.gpr"));

  // Whatever the program listens on stays on the loopback address.
  setenv("TAMREL_TEST_BIND_ADDRESS", "127.0.0.1", 1);
  test::ChildProcess gw;
  ASSERT_TRUE(gw.Start({kBinary, "--dir", dir.path()}, dir.file("stdout.txt")));
  auto log = [&] { return Cp1251ToUtf8(dir.Read("log_service.txt")); };
  ASSERT_TRUE(WaitFor([&] { return log().find(" Полный запуск \r\n") != std::string::npos; }, 20000ms))
      << log();
  ASSERT_TRUE(broker.WaitLog("gw-field 0 field/room", 10000)) << broker.Log();
  EXPECT_TRUE(broker.WaitLog(" as gw-scada (p1, c1, k0)."));

  test::MosquittoSub sub(broker, "scada/#");
  ASSERT_TRUE(sub.Ready());
  EXPECT_EQ(broker.Publish("field/room", R"({"t":21.5})"), 0);
  ASSERT_TRUE(sub.WaitLines(1));
  EXPECT_EQ(sub.Lines()[0].topic, "scada/T_room");
  EXPECT_EQ(sub.Lines()[0].payload, "21.5");

  EXPECT_EQ(gw.Stop(SIGTERM, 5000), 0);
  EXPECT_TRUE(broker.WaitLog("Received DISCONNECT from gw-field"));
  EXPECT_TRUE(broker.WaitLog("Received DISCONNECT from gw-scada"));
  const std::string l = log();
  const std::string last = " Сервис остановлен\r\n";
  ASSERT_GE(l.size(), last.size());
  EXPECT_EQ(l.substr(l.size() - last.size()), last) << l;
  EXPECT_EQ(l.find("Ошибка"), std::string::npos) << l;
  EXPECT_FALSE(dir.Exists("error_s.log")) << dir.Read("error_s.log");
}

}  // namespace
}  // namespace tamrel
