// The MQTT road through the real executable: a project with two broker entries on one
// mosquitto; a value published by an independent client reaches the subscribed tag, the
// fan-out publishes that tag on the other broker entry, an independent subscriber sees it;
// the stop disconnects both sessions and ends cleanly. A Modbus master's coil writes to a
// discrete tag reach the subscriber as the tag's on and off payloads. And the broker lost as a site loses
// it: killed, its tag turns invalid on IEC 104; restarted again, the program keeps no thread or
// descriptor more.
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/codepage.h"
#include "core/tag.h"
#include "tests/support/child_process.h"
#include "tests/support/gateway_process.h"
#include "tests/support/gpr_builder.h"
#include "tests/support/iec104_master.h"
#include "tests/support/mosquitto.h"
#include "tests/support/net.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace tamrel {
namespace {

using namespace std::chrono_literals;
using test::WaitFor;

const std::string kBinary = std::string(TAMREL_BINARY_DIR) + "/tamrel";

// A broker entry of the project for the mosquitto on `port`, client identifier "gw-<name>".
void AddBroker(TProjectConfig& c, const std::string& name, int port) {
  Tmqtt_poll m;
  m.Name = name;
  m.IP_addr = "127.0.0.1";
  m.Port = port;
  m.ClientID1 = "gw-" + name;
  m.Keep_alive = 30;
  c.Mqtt_brokers.push_back(m);
  c.Kol_mqtt_brokers = static_cast<int32_t>(c.Mqtt_brokers.size()) - 1;
}

TEST(MqttBinary, SubscribedValueIsPublishedOnTheOtherBroker) {
  test::Mosquitto broker;
  ASSERT_TRUE(broker.Start());
  test::TempProgramDir dir;
  test::GprBuilder b;
  TProjectConfig& c = b.cfg;
  for (const char* name : {"field", "scada"}) AddBroker(c, name, broker.port());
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

TEST(MqttBinary, ACoilWriteIsPublishedAsTheOnAndOffPayloads) {
  test::Mosquitto broker;
  ASSERT_TRUE(broker.Start());
  test::TempProgramDir dir;
  test::GprBuilder b;
  TProjectConfig& c = b.cfg;
  const int mb_port = test::FreePort();
  c.StationAddress = 1;
  c.MB_slave_tcp1_on = true;
  c.MB_slave_tcp1_port = mb_port;
  AddBroker(c, "local", broker.port());
  test::GprTag t;
  t.perem = "Pump_run";
  t.diskr_perem = true;
  t.MB_TypeReg = 0;  // coil 13
  t.MB_NomerReg = 13;
  t.mqtt_pub = "local";
  t.mqtt_topic_pub = "site/Pump_run";
  t.mqtt_payload_true = "ON";
  t.mqtt_payload_false = "OFF";
  b.tags.push_back(t);
  b.WriteTo(dir.file("main.gpr"));

  test::GatewayProcess gw(kBinary, dir.path());
  ASSERT_TRUE(gw.Start()) << gw.Log();
  ASSERT_TRUE(broker.WaitLog(" as gw-local (", 10000)) << broker.Log();
  test::MosquittoSub sub(broker, "site/#");
  ASSERT_TRUE(sub.Ready());
  // What reaches the subscriber but the republication of the value not yet known.
  auto payloads = [&] {
    std::vector<std::string> out;
    for (const auto& l : sub.Lines()) {
      EXPECT_EQ(l.topic, "site/Pump_run");
      if (l.payload != "???") out.push_back(l.payload);
    }
    return out;
  };
  modbus_t* mb = modbus_new_tcp("127.0.0.1", mb_port);
  ASSERT_NE(mb, nullptr);
  modbus_set_slave(mb, 1);
  ASSERT_EQ(modbus_connect(mb), 0) << modbus_strerror(errno);
  EXPECT_EQ(modbus_write_bit(mb, 13, 1), 1) << modbus_strerror(errno);
  EXPECT_TRUE(WaitFor([&] { return payloads().size() >= 1; }, 5000ms));
  EXPECT_EQ(modbus_write_bit(mb, 13, 0), 1) << modbus_strerror(errno);
  EXPECT_TRUE(WaitFor([&] { return payloads().size() >= 2; }, 5000ms));
  modbus_close(mb);
  modbus_free(mb);
  EXPECT_EQ(payloads(), (std::vector<std::string>{"ON", "OFF"}));
  gw.StopCleanly();
}

// Entries of a /proc/<pid> folder ("task": threads, "fd": descriptors).
size_t ProcEntries(pid_t pid, const char* what) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/" + what, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

TEST(MqttBinary, AKilledBrokerIsInvalidOnIec104WithinTwelveSecondsAndRestartsKeepNothing) {
  namespace m = test::m104;
  constexpr int kCa = 5;
  constexpr uint32_t kIoa = 301;
  test::Mosquitto broker;
  ASSERT_TRUE(broker.Start());
  test::TempProgramDir dir;
  test::GprBuilder b;
  TProjectConfig& c = b.cfg;
  const int iec_port = test::FreePort();
  c.StationAddress = kCa;
  c.IEC104_slave_enabled = true;
  c.IEC104_port = iec_port;
  AddBroker(c, "field", broker.port());
  test::GprTag t;
  t.perem = "T_room";
  t.Rus_name = "T_room";
  t.slot = kSlotMqtt;
  t.AppName = "field";
  t.TopicName = "field/room";
  t.analog_perem = true;
  t.MB_TypeReg = 4;
  t.MB_NomerReg = kIoa;
  b.tags.push_back(t);
  TMBConnections sig;  // on IEC 104 as a measured value at kIoa
  sig.Name_Perem = t.perem;
  sig.Nomer_Reg = kIoa;
  c.MB_connections_TIT.push_back(sig);
  c.Kol_MB_connections_TIT = static_cast<int32_t>(c.MB_connections_TIT.size()) - 1;
  b.WriteTo(dir.file("main.gpr"));

  test::GatewayProcess gw(kBinary, dir.path());
  ASSERT_TRUE(gw.Start()) << gw.Log();
  const std::string subscribed = "gw-field 0 field/room";
  ASSERT_TRUE(broker.WaitLog(subscribed, 10000)) << broker.Log();
  test::Iec104Master mst;
  // Acknowledged within a second, well inside the gateway's t1.
  mst.set_ack_policy(test::Iec104Master::AckPolicy::AfterW, 8, 1000);
  ASSERT_TRUE(mst.connect(static_cast<uint16_t>(iec_port)));
  ASSERT_TRUE(mst.startdt());
  // The master answers its test frames and acknowledges while the test waits.
  auto until = [&](const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    return WaitFor([&] {
      mst.pump(10);
      return cond();
    }, limit);
  };
  auto point = [&](double value, bool valid, std::chrono::milliseconds limit) {
    return until([&] {
      const test::Iec104Master::Point* p = mst.point(kIoa);
      return p && (valid ? p->value == value && (p->quality & 0x80) == 0 : (p->quality & 0x80) != 0);
    }, limit);
  };
  EXPECT_EQ(broker.Publish("field/room", "21.5"), 0);
  ASSERT_TRUE(point(21.5, true, 5s)) << gw.Log();

  // Killed (a session older than a second, see below): invalid on IEC 104 within 12 s, with
  // one line in the service log.
  until([] { return false; }, 1100ms);
  const auto killed = std::chrono::steady_clock::now();
  broker.Kill();
  EXPECT_TRUE(point(0, false, 15s));
  const auto invalid_after = std::chrono::steady_clock::now() - killed;
  std::printf("invalid on IEC 104 %.1f s after the kill\n", std::chrono::duration<double>(invalid_after).count());
  EXPECT_LT(invalid_after, 12s);
  EXPECT_NE(gw.Log().find("MQTT field: нет связи с брокером 127.0.0.1:" + std::to_string(broker.port()) +
                          " дольше 10 с; тэги брокера недостоверны"),
            std::string::npos)
      << gw.Log();
  // Back: valid again with the next message.
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(until([&] { return broker.CountLog(subscribed) == 2; }, 10s)) << broker.Log();
  EXPECT_EQ(broker.Publish("field/room", "22.5"), 0);
  EXPECT_TRUE(point(22.5, true, 5s));

  // Twenty restarts: as many threads and descriptors after them as before. Each costs the
  // 4 s pause after the refused connect, as a broker takes longer to listen again than the
  // client to try. Each session lasts more than a second: one the broker ends sooner is taken
  // for a clash of client identifiers, and the next attempt waits.
  const size_t threads = ProcEntries(gw.pid(), "task"), fds = ProcEntries(gw.pid(), "fd");
  ASSERT_GT(threads, 0u);
  const auto restarts = std::chrono::steady_clock::now();
  constexpr size_t kRestarts = 20;
  for (size_t i = 3; i < 3 + kRestarts; ++i) {
    until([] { return false; }, 1100ms);
    broker.Kill();
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(until([&] { return broker.CountLog(subscribed) == i; }, 15s)) << i << broker.Log();
  }
  std::printf("%zu broker restarts in %.1f s\n", kRestarts,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - restarts).count());
  EXPECT_TRUE(until([&] { return ProcEntries(gw.pid(), "task") <= threads && ProcEntries(gw.pid(), "fd") <= fds; }, 3s))
      << ProcEntries(gw.pid(), "task") << " threads, " << ProcEntries(gw.pid(), "fd") << " descriptors, before "
      << threads << " and " << fds;
  EXPECT_EQ(broker.Publish("field/room", "23.5"), 0);
  EXPECT_TRUE(point(23.5, true, 5s));
  EXPECT_TRUE(mst.errors().empty()) << mst.errors().front();
  gw.StopCleanly();
}

}  // namespace
}  // namespace tamrel
