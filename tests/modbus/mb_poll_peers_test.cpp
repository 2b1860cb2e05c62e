// Device polling against real peers: libmodbus TCP servers (one per line) and the loss and
// return of one, commands reaching a server as functions 05 and 16, commands per line past a
// silent device, a libmodbus RTU device on
// a pty, several slaves of a pymodbus server on one pty line, devices that connect to the
// gateway through socat's TCP-to-pty bridge and their listing on the device server page, a
// transparent channel to a pty device, a late answer, an RTU-over-TCP answer in two segments,
// and the serial set-up.
#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/codepage.h"
#include "core/consumers.h"
#include "core/status_views.h"
#include "core/value_path.h"
#include "modbus/mb_frame.h"
#include "modbus/mb_polling.h"
#include "platform/loop.h"
#include "platform/tcp_client.h"
#include "platform/tcp_thread_server.h"
#include "platform/timer.h"
#include "tests/modbus/mb_poll_fixture.h"
#include "tests/modbus/mb_ref_server.h"
#include "tests/modbus/mb_rtu_ref_server.h"
#include "tests/support/child_process.h"
#include "tests/support/gateway_process.h"
#include "tests/support/http_client.h"
#include "tests/support/modbus_cfg_builder.h"
#include "tests/support/tag_fixture.h"
#include "tests/support/thread_cpu.h"
#include "tests/support/wait.h"
#include "web_interface/pages.h"

namespace tamrel {
namespace {

using namespace std::chrono_literals;
using test::MbRefServer;
using test::MbRtuRefServer;
using test::WaitFor;

TEST_F(MbPollPeers, TcpLinesGetTheirValuesLoseThemWithTheirServerAndGetThemBack) {
  const std::vector<uint16_t> f = FloatWords(2.5f);
  auto s1 = std::make_unique<MbRefServer>(std::vector<uint16_t>{11, 0xFFFE, f[0], f[1]}, 8);
  MbRefServer s2(std::vector<uint16_t>{21, 0, 0, 0});
  s1->With([](void* m) { static_cast<modbus_mapping_t*>(m)->tab_bits[0] = 1; });
  const int port1 = s1->port();
  Add(TcpDev("d1", 1, port1, {Holding4(), Group(0, 1, 8, {RegTag("c1", 1)})}));
  Add(TcpDev("d2", 1, s2.port(), {Holding4()}));
  ASSERT_EQ(Start(), "");
  ASSERT_EQ(polling_.LineCount(), 2u);
  EXPECT_TRUE(WaitText("d1.r1", "11"));
  EXPECT_TRUE(WaitText("d1.r2", "-2")) << Text("d1.r2");
  EXPECT_TRUE(WaitText("d1.f", "2.5")) << Text("d1.f");
  EXPECT_TRUE(WaitText("d1.c1", "1"));
  EXPECT_TRUE(WaitText("d1.alarm", "0"));
  EXPECT_TRUE(WaitText("d2.r1", "21"));
  EXPECT_EQ(polling_.Modbus_timeout(), 100);

  // The first server dies: its device goes into alarm, the other line goes on.
  s1.reset();
  EXPECT_TRUE(WaitText("d1.r1", "??"));
  EXPECT_TRUE(WaitText("d1.alarm", "1"));
  EXPECT_TRUE(WaitText("d1.f", "??")) << Text("d1.f");
  s2.With([](void* m) { static_cast<modbus_mapping_t*>(m)->tab_registers[0] = 22; });
  EXPECT_TRUE(WaitText("d2.r1", "22"));
  // It comes back on the same port: the line reconnects and the values return.
  s1 = std::make_unique<MbRefServer>(std::vector<uint16_t>{12, 0xFFFE, f[0], f[1]}, 8, port1);
  EXPECT_TRUE(WaitText("d1.r1", "12", 20s));
  EXPECT_TRUE(WaitText("d1.alarm", "0"));
  EXPECT_TRUE(WaitText("d1.f", "2.5")) << Text("d1.f");
}

TEST_F(MbPollPeers, ALineWaitingOutItsPauseWakesForACommand) {
  int port = 0;
  {
    MbRefServer gone(std::vector<uint16_t>{0});
    port = gone.port();
  }
  TModBus_dev d = TcpDev("d1", 1, port, {Holding4()});
  d.Timeout_Vosstan_Svyaz = 60;
  Add(d);
  ASSERT_EQ(Start(), "");
  ASSERT_TRUE(WaitText("d1.alarm", "1"));
  // The line sleeps for a minute, but a command for its device is tried at once.
  const auto t0 = std::chrono::steady_clock::now();
  SetNewValueToPerem("d1.r1", "5");
  const std::string failed = "тэг d1.r1, устройство d1, регистр 1, значение 5: устройство не подтвердило запись";
  EXPECT_TRUE(WaitFor([&] { return Cp1251ToUtf8(dir_.Read("log_service.txt")).find(failed) != std::string::npos; }, 10s))
      << Cp1251ToUtf8(dir_.Read("log_service.txt"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(MbPollPeers, CommandsReachTheServerAsFunctions05And16) {
  MbRefServer s(std::vector<uint16_t>(10, 0), 16);
  Add(TcpDev("d1", 1, s.port(),
             {Group(0, 1, 8, {RegTag("c3", 3)}),
              Group(4, 5, 4, {RegTag("r5", 5), RegTag("f7", 7, kMbFloat32, 2)})}));
  ASSERT_EQ(Start(), "");
  ASSERT_TRUE(WaitText("d1.r5", "0"));
  SetNewValueToPerem("d1.c3", "1");
  SetNewValueToPerem("d1.r5", "4321");
  SetNewValueToPerem("d1.f7", "-1.25");
  auto reg = [&](int a) {
    uint16_t v = 0;
    s.With([&](void* m) { v = static_cast<modbus_mapping_t*>(m)->tab_registers[a]; });
    return v;
  };
  auto coil = [&](int a) {
    int v = 0;
    s.With([&](void* m) { v = static_cast<modbus_mapping_t*>(m)->tab_bits[a]; });
    return v;
  };
  EXPECT_TRUE(WaitFor([&] { return coil(2) == 1; }, 5s));
  EXPECT_TRUE(WaitFor([&] { return reg(4) == 4321; }, 5s));
  // -1.25 is BFA00000h; word order 2 puts the high word first.
  EXPECT_TRUE(WaitFor([&] { return reg(6) == 0xBFA0 && reg(7) == 0; }, 5s));
  // The next poll reads them back.
  EXPECT_TRUE(WaitText("d1.c3", "1"));
  EXPECT_TRUE(WaitText("d1.r5", "4321"));
  EXPECT_TRUE(WaitText("d1.f7", "-1.25"));
}

// Two lines, a device on each; the device of the first line takes requests and never answers.
// Three set-points to it, then one to the device of the second line: that one is written while
// the silent device's commands still wait out their time-outs on their own line.
TEST_F(MbPollPeers, ASilentDeviceHoldsBackOnlyTheCommandsOfItsOwnLine) {
  platform::ThreadedTcpServer silent;
  ASSERT_TRUE(silent.start(0, 1, [](platform::TcpClient& c) {
    char buf[256];
    try {
      for (;;) c.read_some(buf, sizeof buf, 100000);
    } catch (const platform::TcpError&) {
    }
  }, nullptr, nullptr, "127.0.0.1"));
  MbRefServer live(std::vector<uint16_t>(4, 0));
  opt_.timings.tcp_read_timeout = 4000;
  Add(TcpDev("dead", 1, silent.local_port(), {Group(4, 1, 1, {RegTag("r1", 1)})}));
  Add(TcpDev("live", 1, live.port(), {Group(4, 1, 1, {RegTag("r1", 1)})}));
  ASSERT_EQ(Start(), "");
  ASSERT_EQ(polling_.LineCount(), 2u);
  ASSERT_TRUE(WaitText("live.r1", "0"));
  for (const char* v : {"1", "2", "3"}) SetNewValueToPerem("dead.r1", v);
  SetNewValueToPerem("live.r1", "77");
  auto reg = [&] {
    uint16_t v = 0;
    live.With([&](void* m) { v = static_cast<modbus_mapping_t*>(m)->tab_registers[0]; });
    return v;
  };
  EXPECT_TRUE(WaitFor([&] { return reg() == 77; }, 5s));
  // The third command to the silent device has not been given up yet: it still waits.
  const std::string third = "тэг dead.r1, устройство dead, регистр 1, значение 3:";
  EXPECT_EQ(Cp1251ToUtf8(dir_.Read("log_service.txt")).find(third), std::string::npos);
  EXPECT_GT(polling_.Queue().Waiting(), 0u);
}

TEST_F(MbPollPeers, RtuOverAPtyWithALibmodbusDevice) {
  test::SocatPtyPair pty(dir_.path());
  ASSERT_TRUE(pty.ok());
  const std::vector<uint16_t> f = FloatWords(-0.5f);
  MbRtuRefServer dev(pty.b(), 17, {7, 0x8000, f[0], f[1], 0});
  ASSERT_TRUE(dev.ok());
  Add(SerialDev("rtu", 17, pty.a(), {Holding4(), Group(4, 5, 1, {RegTag("w5", 5)})}));
  ASSERT_EQ(Start(), "");
  // The tags of one group are stored one after another: each is waited for.
  EXPECT_TRUE(WaitText("rtu.r1", "7"));
  EXPECT_TRUE(WaitText("rtu.r2", "-32768")) << Text("rtu.r2");
  EXPECT_TRUE(WaitText("rtu.f", "-0.5")) << Text("rtu.f");
  EXPECT_TRUE(WaitText("rtu.alarm", "0"));
  SetNewValueToPerem("rtu.w5", "65535");
  EXPECT_TRUE(WaitFor([&] { return dev.Register(4) == 65535; }, 5s));
  EXPECT_TRUE(WaitText("rtu.w5", "65535"));
}

TEST_F(MbPollPeers, SeveralSlavesOfAPymodbusServerOnOnePtyLine) {
  test::SocatPtyPair pty(dir_.path());
  ASSERT_TRUE(pty.ok());
  test::ChildProcess server({"/usr/bin/python3", std::string(TAMREL_SOURCE_DIR) + "/tests/modbus/pymodbus_rtu_server.py",
                             pty.b(), "1:100", "2:200", "3:300"},
                            dir_.file("pymodbus.log"));
  for (int s = 1; s <= 3; ++s)
    Add(SerialDev("s" + std::to_string(s), s, pty.a(), {Group(4, 1, 2, {RegTag("r1", 1), RegTag("r2", 2)})}));
  ASSERT_EQ(Start(), "");
  EXPECT_EQ(polling_.LineCount(), 1u);
  for (int s = 1; s <= 3; ++s) {
    EXPECT_TRUE(WaitText("s" + std::to_string(s) + ".r1", std::to_string(100 * s), 20s)) << dir_.Read("pymodbus.log");
    EXPECT_TRUE(WaitText("s" + std::to_string(s) + ".r2", std::to_string(100 * s + 1)));
  }
}

TEST_F(MbPollPeers, TwoDevicesConnectingToTheGatewayOnOnePort) {
  const int port = test::FreePort();
  AddDevicesOnOnePort(port, 2);
  ASSERT_EQ(Start(), "");
  ASSERT_EQ(polling_.LineCount(), 1u);
  EXPECT_EQ(polling_.Line(0).conf().Port_Name, "tcpclient:" + std::to_string(port));
  // Each device is an RTU device behind its own TCP-to-serial bridge.
  std::vector<std::unique_ptr<MbRtuRefServer>> devices;
  for (int s = 1; s <= 2; ++s) {
    const std::string link = Bridge(port, "dev" + std::to_string(s));
    ASSERT_NE(link, "");
    devices.push_back(std::make_unique<MbRtuRefServer>(link, s, std::vector<uint16_t>{static_cast<uint16_t>(1000 * s)}));
    ASSERT_TRUE(devices.back()->ok());
  }
  EXPECT_TRUE(WaitText("c1.r1", "1000", 20s));
  EXPECT_TRUE(WaitText("c2.r1", "2000", 20s));
  EXPECT_EQ(polling_.DeviceServers().ConnectionCount(1), 2);
  // A command to the second device reaches it over the bus.
  SetNewValueToPerem("c2.r1", "2500");
  EXPECT_TRUE(WaitFor([&] { return devices[1]->Register(0) == 2500; }, 10s));
  EXPECT_EQ(devices[0]->Register(0), 1000);
  EXPECT_TRUE(WaitText("c2.r1", "2500", 10s));
  EXPECT_TRUE(WaitText("c1.alarm", "0")) << Text("c1.alarm");
}

TEST_F(MbPollPeers, TheDeviceServerPageListsTheDevicesConnectedNow) {
  const int port = test::FreePort();
  TModBus_dev d = Dev("c1", 1, {Group(4, 1, 1, {RegTag("r1", 1)})});
  d.RTU_TCP = kLineRtuOverTcp;
  d.PortTCP = port;
  d.tcp_client_mode_c = true;
  Add(d);
  auto page = [](void (*build)(const std::string&, const std::string&, TPage&), const std::string& query = {}) {
    TPage p;
    build("", query, p);
    return p;
  };
  EXPECT_EQ(page(WebPageMbCli), TPage{"    kol_mb_serv =  0"}) << "polling not started";
  ASSERT_EQ(Start(), "");
  // Two devices connect; each is listed by the address and port it connects from.
  std::vector<int> socks;
  std::vector<std::string> peers;
  for (int i = 0; i < 2; ++i) {
    const int fd = test::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    socks.push_back(fd);
    peers.push_back("127.0.0.1:" + std::to_string(ntohs(sa.sin_port)));
  }
  ASSERT_TRUE(WaitFor([&] { return polling_.DeviceServers().ConnectionCount(1) == 2; }));
  const TPage want = {"    kol_mb_serv =  1", "    i =  1", "    mb_serv_ch_indy_t[i]. =  " + std::to_string(port),
                      peers[0], peers[1]};
  EXPECT_EQ(page(WebPageMbCli), want);
  // One goes away: it is no longer listed.
  ::close(socks[0]);
  EXPECT_TRUE(WaitFor([&] { return page(WebPageMbCli).size() == 4; })) << ::testing::PrintToString(page(WebPageMbCli));
  EXPECT_EQ(page(WebPageMbCli).back(), peers[1]);
  // The log page offers the polling log switch: a device is configured.
  const TPage log = page(WebPageLog);
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "    <a href=\"log.php?Save_Obmen_v_File=1\" class=\"button\">Включить Лог ModBus-Master</a>"),
            log.end());
  // Stopped: the view is out, the page shows no server.
  Stop();
  EXPECT_FALSE(StatusViews().polling.IsSet());
  EXPECT_EQ(page(WebPageMbCli), TPage{"    kol_mb_serv =  0"});
  ::close(socks[1]);
}

TEST_F(MbPollPeers, ATransparentChannelRelaysARequestByteExactAndHoldsThePollingOff) {
  test::SocatPtyPair pty(dir_.path());
  ASSERT_TRUE(pty.ok());
  MbRtuRefServer dev(pty.b(), 17, {0x1111, 0x2222, 0x3333});
  ASSERT_TRUE(dev.ok());
  Add(SerialDev("line", 17, pty.a(), {Group(4, 1, 1, {RegTag("r1", 1)})}));
  const int port = test::FreePort();
  AddChannel(pty.a(), port);
  ASSERT_EQ(Start(), "");
  ASSERT_TRUE(WaitText("line.r1", "4369"));
  EXPECT_EQ(polling_.Line(0).conf().Nomer_List_Of_Sootv_prozr, 1);

  platform::TcpClient client;
  client.connect("127.0.0.1", port, 2000);
  std::string request("\x11\x03\x00\x00\x00\x03", 6);
  request += ModbusCRC16(request);
  ASSERT_TRUE(client.write_all(request));
  const auto sent_at = std::chrono::steady_clock::now();
  std::string reply;
  char buf[64];
  while (reply.size() < 11 && std::chrono::steady_clock::now() - sent_at < 5s)
    reply.append(buf, client.read_some(buf, sizeof buf, 100));
  std::string want("\x11\x03\x06\x11\x11\x22\x22\x33\x33", 9);
  want += ModbusCRC16(want);
  EXPECT_EQ(reply, want);
  // The device got the client's bytes as they were; the next poll waits for the channel to
  // be silent for its time-out.
  const std::vector<MbRtuRefServer::Request> got = dev.Requests();
  size_t relayed = got.size();
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i].bytes == request) relayed = i;
  ASSERT_LT(relayed, got.size());
  ASSERT_TRUE(WaitFor([&] { return dev.Requests().size() > relayed + 1; }, 10s));
  const auto next = dev.Requests()[relayed + 1].at;
  EXPECT_GE(next - got[relayed].at, std::chrono::milliseconds(kMinProzrTimeout - 50));
}

// A Modbus TCP device that answers with its header 30 ms ahead of the rest, the header just
// before the line starts to read (8 ms + T after the request, T = 100 ms): polled with its
// values valid, and valid it stays.
TEST_F(MbPollPeers, AModbusTcpDeviceAnsweringInTwoSegmentsIsPolledValid) {
  std::atomic<uint16_t> value{321};
  std::atomic<int> answers{0};
  platform::ThreadedTcpServer dev;
  ASSERT_TRUE(dev.start(0, 1, [&](platform::TcpClient& c) {
    std::string got;
    char buf[256];
    try {
      for (;;) {
        while (got.size() < 12) got.append(buf, c.read_some(buf, sizeof buf, 100000));
        const std::string req = got.substr(0, 12);
        got.erase(0, 12);
        // Function 03 of one register: header, then the PDU.
        const uint16_t v = value.load();
        const std::string answer = req.substr(0, 4) + std::string("\x00\x05", 2) + req.substr(6, 2) +
                                   std::string("\x02", 1) + static_cast<char>(v >> 8) + static_cast<char>(v & 0xFF);
        std::this_thread::sleep_for(100ms);
        c.write_all(answer.substr(0, 7));
        std::this_thread::sleep_for(30ms);
        c.write_all(answer.substr(7));
        ++answers;
      }
    } catch (const platform::TcpError&) {
    }
  }, nullptr, nullptr, "127.0.0.1"));
  Add(TcpDev("split", 3, dev.local_port(), {Group(4, 1, 1, {RegTag("r1", 1)})}));
  ASSERT_EQ(Start(), "");
  EXPECT_TRUE(WaitText("split.r1", "321"));
  EXPECT_TRUE(WaitText("split.alarm", "0"));
  value = 322;
  EXPECT_TRUE(WaitText("split.r1", "322"));
  // A few polls more, every one of them valid.
  const int before = answers.load();
  bool valid = true;
  WaitFor([&] {
    valid = valid && Text("split.r1") == "322" && Text("split.alarm") == "0";
    return answers.load() >= before + 5;
  }, 10s);
  EXPECT_TRUE(valid);
  EXPECT_GE(answers.load(), before + 5);
}

TEST_F(MbPollPeers, ALateAnswerIsNotTakenForTheAnswerOfTheNextRequest) {
  test::SocatPtyPair pty(dir_.path());
  ASSERT_TRUE(pty.ok());
  MbRtuRefServer dev(pty.b(), 17, {100});
  ASSERT_TRUE(dev.ok());
  TModBus_dev d = SerialDev("late", 17, pty.a(), {Group(4, 1, 1, {RegTag("r1", 1)})});
  d.Timeout_Vosstan_Svyaz = 2;
  Add(d);
  ASSERT_EQ(Start(), "");
  ASSERT_TRUE(WaitText("late.r1", "100"));
  // The next answer comes after the line's time-out (500 ms at 9600 baud and T 100) with the
  // value 111; the request after it gets no answer, the one after that the value 222.
  const size_t before = dev.Requests().size();
  dev.SetRegister(0, 111);
  dev.Script({900, MbRtuRefServer::kSilent});
  ASSERT_TRUE(WaitFor([&] { return dev.Requests().size() > before; }, 5s));
  dev.SetRegister(0, 222);
  EXPECT_TRUE(WaitText("late.r1", "??", 5s));
  ASSERT_TRUE(WaitFor([&] { return dev.Requests().size() > before + 1; }, 10s));
  EXPECT_TRUE(WaitText("late.r1", "222", 10s));
  for (double v : history_.Of("late.r1")) EXPECT_NE(v, 111) << "the late answer was decoded";
}

// The pty pair of a serial line goes away (a USB adapter pulled out): the line's thread does
// not spin, the loss is logged once, and a new pair behind the same link name is polled again
// without a restart.
TEST_F(MbPollPeers, ALostSerialLineDoesNotSpinAndIsPolledAgainBehindItsName) {
  auto pty = std::make_unique<test::SocatPtyPair>(dir_.path());
  ASSERT_TRUE(pty->ok());
  auto dev = std::make_unique<MbRtuRefServer>(pty->b(), 17, std::vector<uint16_t>{7});
  ASSERT_TRUE(dev->ok());
  TModBus_dev d = SerialDev("rtu", 17, pty->a(), {Group(4, 1, 1, {RegTag("r1", 1)})});
  d.Timeout_Vosstan_Svyaz = 1;
  Add(d);
  ASSERT_EQ(Start(), "");
  ASSERT_TRUE(WaitText("rtu.r1", "7"));
  const pid_t tid = test::ThreadNamed("mb_poll_1");
  ASSERT_GT(tid, 0);

  dev.reset();
  pty.reset();
  const std::string lost = "потеряна";
  auto log = [&] { return Cp1251ToUtf8(dir_.Read("log_service.txt")); };
  auto count = [&] {
    const std::string text = log();
    size_t n = 0;
    for (size_t at = text.find(lost); at != std::string::npos; at = text.find(lost, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return count() > 0; }, 10s)) << log();
  const double share = test::ThreadCpuShare(tid, 2000);
  EXPECT_GE(share, 0);
  EXPECT_LT(share, 0.05) << "the line's thread used " << share * 100 << "% of a core";
  EXPECT_EQ(count(), 1u) << log();

  pty = std::make_unique<test::SocatPtyPair>(dir_.path());
  ASSERT_TRUE(pty->ok());
  dev = std::make_unique<MbRtuRefServer>(pty->b(), 17, std::vector<uint16_t>{9});
  ASSERT_TRUE(dev->ok());
  EXPECT_TRUE(WaitText("rtu.r1", "9", 15s)) << log();
  EXPECT_EQ(count(), 1u) << log();
}

// The transport alone, on a line to a scripted peer.
TPollLineConf TcpLineTo(int kind, int port) {
  TPollLineConf conf;
  conf.RTU_TCP_Thread = kind;
  conf.Host_Thread = "127.0.0.1";
  conf.Port_Thread = port;
  return conf;
}

struct TransportRig {
  platform::StopSignal stop;
  std::atomic<int> T{60};
  std::unique_ptr<TPollTransport> line;
  TModBus_dev dev;

  explicit TransportRig(TPollLineConf conf, TPollTimings timings = {}) {
    TPollTransportEnv env;
    env.stop = &stop;
    env.timeout = &T;
    env.timings = timings;
    line = std::make_unique<TPollTransport>(conf, std::move(env));
    line->SetDevice(dev);
  }
};

TEST(MbPollTransportPeers, AnRtuOverTcpAnswerInTwoSegmentsIsCompletedByTheExtraRead) {
  const std::string request = MbReadRequest(5, 3, 1, 2);
  std::string answer("\x05\x03\x04\x00\x0A\x00\x0B", 7);
  answer += ModbusCRC16(answer);
  platform::ThreadedTcpServer peer;
  ASSERT_TRUE(peer.start(0, 1, [&](platform::TcpClient& c) {
    std::string got;
    char buf[64];
    while (got.size() < request.size()) got.append(buf, c.read_some(buf, sizeof buf, 2000));
    c.write_all(answer.substr(0, 4));
    std::this_thread::sleep_for(300ms);
    c.write_all(answer.substr(4));
    c.read_some(buf, sizeof buf, 3000);
  }, nullptr, nullptr, "127.0.0.1"));
  TransportRig rig(TcpLineTo(kLineRtuOverTcp, peer.local_port()));
  rig.line->Begin();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rig.line->ExchangeBuff(request), answer);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(60 + 700));
  rig.stop.request();
  rig.line->End();
}

// A Modbus TCP device that writes its answer in pieces (its MBAP header first, as many
// converters do; TCP keeps no write boundaries): the line reads on until the MBAP length is
// complete, within the read time-out.
TEST(MbPollTransportPeers, AModbusTcpAnswerInSegmentsIsOneAnswer) {
  struct Row {
    const char* what;
    size_t first;  // bytes of the answer in the first segment
    int gap_ms;    // before the rest; -1: the rest never comes
    bool answered;
  } rows[] = {
      {"at once", 100, 0, true},
      {"the header, the PDU 30 ms later", 7, 30, true},
      {"six bytes, the rest 30 ms later", 6, 30, true},
      {"three bytes, the rest 200 ms later", 3, 200, true},
      {"the header alone", 7, -1, false},
  };
  const std::string pdu("\x05\x03\x04\x00\x0A\x00\x0B", 7);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    platform::ThreadedTcpServer peer;
    ASSERT_TRUE(peer.start(0, 1, [&](platform::TcpClient& c) {
      std::string got;
      char buf[64];
      while (got.size() < 12) got.append(buf, c.read_some(buf, sizeof buf, 2000));
      const std::string answer = got.substr(0, 4) + std::string("\x00\x07", 2) + pdu;
      c.write_all(answer.substr(0, std::min(r.first, answer.size())));
      if (r.first < answer.size() && r.gap_ms >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(r.gap_ms));
        c.write_all(answer.substr(r.first));
      }
      c.read_some(buf, sizeof buf, 3000);
    }, nullptr, nullptr, "127.0.0.1"));
    TPollTimings timings;
    timings.tcp_read_timeout = 1000;
    TransportRig rig(TcpLineTo(kLineTcp, peer.local_port()), timings);
    rig.line->Begin();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.line->ExchangeBuff(MbReadRequest(5, 3, 1, 2)), r.answered ? pdu + ModbusCRC16(pdu) : "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
    rig.stop.request();
    rig.line->End();
  }
}

TEST(MbPollTransportPeers, TheSerialLineIsSetUpOnlyWhenTheSettingsChange) {
  test::TempProgramDir dir;
  test::SocatPtyPair pty(dir.path());
  ASSERT_TRUE(pty.ok());
  TPollLineConf conf;
  conf.Port = pty.a();
  TransportRig rig(conf);
  TModBus_dev a = rig.dev, b = rig.dev, c = rig.dev;
  for (TModBus_dev* d : {&a, &b, &c}) {
    d->skorost = 9600;
    d->KolBit = 8;
    d->OneOrTwo = 1;
    d->EON = "N";
  }
  c.skorost = 19200;
  const struct {
    TModBus_dev* dev;
    int setups;
  } rows[] = {{&a, 1}, {&b, 1}, {&a, 1}, {&c, 2}, {&a, 3}, {&b, 3}};
  for (const auto& r : rows) {
    rig.line->SetDevice(*r.dev);
    EXPECT_TRUE(rig.line->OpenLine());
    EXPECT_EQ(rig.line->setups(), r.setups);
  }
  // Settings the port cannot take fail once and are not tried again while they stay.
  c.EON = "X";
  rig.line->SetDevice(c);
  EXPECT_FALSE(rig.line->OpenLine());
  EXPECT_TRUE(rig.line->OpenLine());
  EXPECT_EQ(rig.line->setups(), 4);
}

}  // namespace
}  // namespace tamrel
