// Connection rules of the Modbus TCP slave: the table limit, the white list, the stale-peer
// and idle closings (on a fake clock) and the exchange logs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/codepage.h"
#include "core/datetime.h"
#include "modbus/mb_tcp_slave.h"
#include "tests/modbus/mb_harness.h"
#include "tests/support/tempdir.h"

namespace tamrel {
namespace {

using test::MbSlaveHarness;

// Each int is cut to one char. For example, {0, 9} gives the two bytes 0x00 0x09.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// A blocking TCP client of the harness's port. It can be bound first to another loopback source
// address so the slave sees a different peer. A failed bind or connect is reported as a test
// failure and the object is still built.
struct Client {
  int fd = -1;
  Client(int port, const char* from = nullptr) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
      sockaddr_in b{};
      b.sin_family = AF_INET;
      inet_pton(AF_INET, from, &b.sin_addr);
      if (bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) ADD_FAILURE() << "bind " << from;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
  }
  ~Client() { close(fd); }
  // True when the peer closed within ms (bytes that arrive are skipped).
  bool Closed(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      // A poll timeout or error means nothing arrived in time, so the connection counts as still
      // open.
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buf[512];
      // recv gives 0 on an orderly close and a negative value on an error. Received data is
      // dropped and the loop polls again.
      if (recv(fd, buf, sizeof buf, 0) <= 0) return true;
    }
  }
  void Send(const std::string& b) { ::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }
  // Bytes waiting now (none: "").
  std::string Take() {
    std::string out;
    char buf[512];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) break;
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

// Checks cond every 5 ms for ms/5 rounds, then one last time. The default 2000 gives 400 sleeps,
// about 2 s plus the time cond takes.
bool WaitFor(const std::function<bool()>& cond, int ms = 2000) {
  for (int i = 0; i < ms / 5; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

class MbRules : public ::testing::Test {
 protected:
  // The harness runs station 1 on the first port. Tests call ModbusTcpSlaveTimer themselves
  // whenever a step is needed.
  MbSlaveHarness::Options Opts() {
    MbSlaveHarness::Options o;
    o.station = 1;
    o.timers = false;  // the steps are driven by the test
    return o;
  }
  test::TempProgramDir dir_;
};

// The table already holds slot one with no clients connected. 119 clients bring it to 120, so the
// 120th client is closed and the count stays 120.
TEST_F(MbRules, TableHoldsSlotOneAnd119Connections) {
  MbSlaveHarness h(Opts());
  h.Start();
  auto& srv = h.slave().Server(1);
  std::vector<std::unique_ptr<Client>> cs;
  for (int i = 0; i < 119; ++i) cs.push_back(std::make_unique<Client>(h.port1()));
  ASSERT_TRUE(WaitFor([&] { return srv.SlotCount() == 120; })) << srv.SlotCount();
  Client extra(h.port1());
  EXPECT_TRUE(extra.Closed(2000));
  EXPECT_EQ(srv.SlotCount(), 120);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(cs[static_cast<size_t>(i)]->Closed(0));
  // A freed slot takes the next connection.
  cs.pop_back();
  ASSERT_TRUE(WaitFor([&] { return srv.SlotCount() == 119; }));
  Client again(h.port1());
  ASSERT_TRUE(WaitFor([&] { return srv.SlotCount() == 120; }));
  EXPECT_FALSE(again.Closed(100));
}

TEST_F(MbRules, WhiteListComparesNumericAddresses) {
  struct Row {
    const char* what;
    std::vector<std::string> entries;
    const char* from;
    bool admitted;
  } rows[] = {
      {"listed, blanks trimmed", {" 127.0.0.2 "}, "127.0.0.2", true},
      {"not listed", {"127.0.0.2", "10.0.0.1"}, "127.0.0.3", false},
      {"a host name resolved at start", {"localhost"}, "127.0.0.1", true},
      {"an unresolvable name matches nothing", {"no-such-host.invalid"}, "127.0.0.1", false},
      {"a prefix is no match", {"127.0.0.1"}, "127.0.0.11", false},
  };
  // Each row starts its own harness with the white list on. An admitted client takes slot 2, and a
  // refused one is closed, leaving only slot one.
  for (const auto& r : rows) {
    auto o = Opts();
    o.white_list = true;
    o.white_entries = r.entries;
    MbSlaveHarness h(o);
    h.Start();
    Client c(h.port1(), r.from);
    if (r.admitted) {
      EXPECT_TRUE(WaitFor([&] { return h.slave().Server(1).SlotCount() == 2; })) << r.what;
      EXPECT_FALSE(c.Closed(100)) << r.what;
    } else {
      EXPECT_TRUE(c.Closed(2000)) << r.what;
      EXPECT_EQ(h.slave().Server(1).SlotCount(), 1) << r.what;
    }
  }
}

TEST_F(MbRules, StalePeerClosesOldAndNewConnectionsFromItsAddress) {
  FakeClock clock(EncodeDateTime(2026, 3, 1, 10, 0, 10));
  ScopedClock use(clock);
  MbSlaveHarness h(Opts());
  h.Start();
  auto& srv = h.slave().Server(1);
  Client old_c(h.port1());
  ASSERT_TRUE(WaitFor([&] { return srv.SlotCount() == 2; }));
  // Only the clock moves and no timer step is called. A new connection at 3.5 minutes leaves the
  // first one open.
  clock.AdvanceMs(210000);  // three and a half minutes
  Client mid(h.port1());
  ASSERT_TRUE(WaitFor([&] { return srv.SlotCount() == 3; }));
  EXPECT_FALSE(old_c.Closed(100));
  EXPECT_FALSE(mid.Closed(0));
  clock.AdvanceMs(30000);  // the first slot is now four minutes old
  Client fresh(h.port1());
  EXPECT_TRUE(old_c.Closed(2000));
  EXPECT_TRUE(mid.Closed(2000));
  EXPECT_TRUE(fresh.Closed(2000));
  // With all three gone only slot one remains, and a later client from the same address is
  // admitted again.
  ASSERT_TRUE(WaitFor([&] { return srv.SlotCount() == 1; }));
  Client next(h.port1());
  ASSERT_TRUE(WaitFor([&] { return srv.SlotCount() == 2; }));
  EXPECT_FALSE(next.Closed(100));
}

// Clients connect at 10:00:10 and busy sends a request at 10:01:05. At 10:01:30, idle has been
// silent for 80 s and is closed, while busy stays. The step at 10:01:15 closes nothing although
// idle is already past a minute.
TEST_F(MbRules, ServerOneClosesIdleConnectionsAtSecondZeroOrThirty) {
  FakeClock clock(EncodeDateTime(2026, 3, 1, 10, 0, 10));
  ScopedClock use(clock);
  auto o = Opts();
  o.tcp2 = true;
  MbSlaveHarness h(o);
  h.Start();
  auto& s1 = h.slave().Server(1);
  auto& s2 = h.slave().Server(2);
  Client idle(h.port1()), busy(h.port1()), other(h.port2());
  ASSERT_TRUE(WaitFor([&] { return s1.SlotCount() == 3 && s2.SlotCount() == 2; }));
  clock.AdvanceMs(55000);  // 10:01:05
  // An MBAP header with transaction 1, protocol 0 and length 6, then unit 1, function 3 and one
  // register from address 0. The answer is 11 bytes: 7 of header, function, byte count and one
  // 2-byte register.
  busy.Send(Bytes({0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1}));
  std::string got;
  ASSERT_TRUE(WaitFor([&] {
    // Requests are served by the timer step, so it is called on every wait round.
    h.slave().ModbusTcpSlaveTimer(1);
    got += busy.Take();
    return got.size() >= 11;
  })) << "the request is answered";
  clock.AdvanceMs(10000);  // 10:01:15: past a minute, but not second 0 or 30
  h.slave().ModbusTcpSlaveTimer(1);
  EXPECT_FALSE(idle.Closed(100));
  clock.AdvanceMs(15000);  // 10:01:30
  h.slave().ModbusTcpSlaveTimer(1);
  // Server 2's step runs at the same moment, so its connection is tested under the same
  // conditions.
  h.slave().ModbusTcpSlaveTimer(2);
  EXPECT_TRUE(idle.Closed(2000));
  EXPECT_FALSE(busy.Closed(100)) << "a request 25 s ago keeps the connection";
  EXPECT_FALSE(other.Closed(100)) << "server 2 has no idle closing";
}

TEST_F(MbRules, DisconnectMovesTheLastSlotIntoTheHole) {
  MbSlaveHarness h(Opts());
  h.Start();
  auto& srv = h.slave().Server(1);
  auto a = std::make_unique<Client>(h.port1(), "127.0.0.2");
  ASSERT_TRUE(WaitFor([&] { return srv.SlotCount() == 2; }));
  Client b(h.port1(), "127.0.0.3");
  ASSERT_TRUE(WaitFor([&] { return srv.SlotCount() == 3; }));
  Client c(h.port1(), "127.0.0.4");
  ASSERT_TRUE(WaitFor([&] { return srv.SlotCount() == 4; }));
  // Dropping a frees the second slot. The slave is expected to move the last slot (c) into that
  // hole rather than keep arrival order.
  a.reset();
  ASSERT_TRUE(WaitFor([&] { return srv.SlotCount() == 3; }));
  auto slots = srv.Slots();
  ASSERT_EQ(slots.size(), 3u);
  // Slot one's address is the fixed name ClientMB1, not a peer address.
  EXPECT_EQ(slots[0].RemoteAddress, "ClientMB1");
  EXPECT_EQ(slots[1].RemoteAddress, "127.0.0.4");
  EXPECT_EQ(slots[2].RemoteAddress, "127.0.0.3");
}

TEST_F(MbRules, ExchangeLogsOfServerOne) {
  // This global switch turns on the exchange logs. It is reset below before the files are read in
  // full.
  Save_obmen_MB_slave_flag = true;
  MbSlaveHarness h(Opts());
  h.Start();
  {
    Client c(h.port1());
    ASSERT_TRUE(WaitFor([&] { return h.slave().Server(1).SlotCount() == 2; }));
    c.Send(Bytes({0, 9, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1}));
    ASSERT_TRUE(WaitFor([&] {
      h.slave().ModbusTcpSlaveTimer(1);
      // The logs are written in cp1251, so the UTF-8 search text is converted first.
      return dir_.Read("mb_tcp_slave2.txt").find(Utf8ToCp1251(" ответ - ")) != std::string::npos;
    }));
  }
  // Leaving the block destroyed c, so the slave frees its slot.
  ASSERT_TRUE(WaitFor([&] { return h.slave().Server(1).SlotCount() == 1; }));
  // The disconnect is logged just after its slot is freed: the log stays on until then.
  EXPECT_TRUE(WaitFor([&] {
    return Cp1251ToUtf8(dir_.Read("mb_tcp_slave_on2.txt")).find(" Disconnect 127.0.0.1:") != std::string::npos;
  }));
  Save_obmen_MB_slave_flag = false;
  const std::string on = Cp1251ToUtf8(dir_.Read("mb_tcp_slave_on2.txt"));
  EXPECT_NE(on.find(" connect 127.0.0.1:"), std::string::npos) << on;
  EXPECT_NE(on.find(" 00 09 00 00 00 06 01 03 00 00 00 01 -Read_t_Temp "), std::string::npos) << on;
  EXPECT_NE(on.find(" Disconnect 127.0.0.1:"), std::string::npos) << on;
  const std::string ex = Cp1251ToUtf8(dir_.Read("mb_tcp_slave2.txt"));
  // The answer echoes transaction 9, has length 5 (unit, function, byte count and two data bytes),
  // and the register read is 0.
  EXPECT_NE(ex.find(" Запрос  00 09 00 00 00 06 01 03 00 00 00 01 ответ -  00 09 00 00 00 05 01 03 02 00 00"),
            std::string::npos)
      << ex;
  EXPECT_NE(ex.find(" Периодический лог"), std::string::npos) << ex;
  // Slot one's periodic line goes to mb_tcp_slave1.txt under the name ClientMB1.
  EXPECT_NE(Cp1251ToUtf8(dir_.Read("mb_tcp_slave1.txt")).find("ClientMB1:0 "), std::string::npos)
      << "slot 1 has its periodic line too";
}

}  // namespace
}  // namespace tamrel

namespace tamrel {
namespace {

// Sends 21 frames at once: twenty reads with transactions 0 to 19, plus a function-7 frame after
// the first two. A 16-frame queue keeps t0, t1, the function-7 frame and t2 to t14. The last five
// reads are dropped and the drop is logged.
TEST_F(MbRules, QueuedRequestsAreServedOnePerTickInOrder) {
  MbSlaveHarness h(Opts());
  h.Start();
  Client c(h.port1());
  ASSERT_TRUE(WaitFor([&] { return h.slave().Server(1).SlotCount() == 2; }));
  std::string burst;
  for (int i = 0; i < 20; ++i) {
    if (i == 2) burst += Bytes({0, 99, 0, 0, 0, 2, 1, 7});  // function 7: no reply, taken out
    burst += Bytes({0, i, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1});
  }
  c.Send(burst);
  // Gives the slave time to take in the whole burst before the first step.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string got;
  h.slave().ModbusTcpSlaveTimer(1);
  ASSERT_TRUE(WaitFor([&] { return (got += c.Take()).size() >= 11; }));
  // A single step answers exactly one request, so only one 11-byte answer has arrived.
  EXPECT_EQ(got.size(), 11u) << "one request per tick";
  // Thirty steps are more than the fifteen queued frames that remain need.
  for (int i = 0; i < 30; ++i) h.slave().ModbusTcpSlaveTimer(1);
  ASSERT_TRUE(WaitFor([&] { return (got += c.Take()).size() >= 15 * 11; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  got += c.Take();
  ASSERT_EQ(got.size(), 15u * 11u) << "the queue holds 16 (one of them function 7); the rest is dropped";
  // Byte 1 is the low byte of the transaction, so the answers must carry 0 to 14 in order.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(static_cast<unsigned char>(got[static_cast<size_t>(11 * i + 1)]), i);
  EXPECT_NE(Cp1251ToUtf8(dir_.Read("mb_tcp_slave_on2.txt")).find("очередь запросов полна, отброшено запросов: 5"),
            std::string::npos);
  // Later requests are served again.
  c.Send(Bytes({0, 50, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1}));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  got.clear();
  // This request is sent after the overflow. Its answer proves the queue takes requests again.
  ASSERT_TRUE(WaitFor([&] {
    h.slave().ModbusTcpSlaveTimer(1);
    return (got += c.Take()).size() >= 11;
  }));
  // Transaction 50 fits in the low byte read here.
  EXPECT_EQ(static_cast<unsigned char>(got[1]), 50);
}

}  // namespace
}  // namespace tamrel
