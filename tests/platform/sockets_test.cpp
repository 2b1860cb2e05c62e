#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "tests/support/wait.h"
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

#include "platform/loop.h"
#include "platform/tcp_client.h"
#include "platform/tcp_server.h"
#include "platform/tcp_thread_server.h"

namespace tamrel::platform {
namespace {

using namespace std::chrono_literals;

using RunningLoop = test::RunningLoopOf<Loop>;

using ::tamrel::test::WaitFor;

// Each of the 256 octet values once, in order 0..255, so a transfer that drops, alters or reorders
// any value, including 0 and the high half, fails the comparison.
std::string AllBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// A port on 127.0.0.1 that refuses connections: bound, never listening.
struct ClosedPort {
  // Created in the member initializer so the descriptor exists before the constructor binds it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  ClosedPort() {
    // Port 0 in sin_port lets the kernel pick a free port, which getsockname then reads back; with
    // no listen() a connect to it is refused.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~ClosedPort() { ::close(fd); }
};

// Gathers the server's events for polling from the test thread: the callbacks write under `mu`,
// and Size and Count read under it.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> events;
  std::string data;
  ConnId last = 0;
  // The three callbacks in the order of Events: connect, data, disconnect. Connect also sets
  // *wrong_thread when it runs off the loop. They capture `this` and `loop` by reference, so both
  // must outlive the socket.
  TcpServerSocket::Events Make(Loop& loop, std::atomic<bool>* wrong_thread) {
    return {[this, &loop, wrong_thread](ConnId id, const std::string& a) {
              if (!loop.in_loop()) *wrong_thread = true;
              std::lock_guard<std::mutex> g(mu);
              events.push_back("connect " + a);
              last = id;
            },
            [this](ConnId, const std::string& b) {
              std::lock_guard<std::mutex> g(mu);
              data += b;
            },
            [this](ConnId) {
              std::lock_guard<std::mutex> g(mu);
              events.push_back("disconnect");
            }};
  }
  // Bytes received so far, for WaitFor.
  size_t Size() {
    std::lock_guard<std::mutex> g(mu);
    return data.size();
  }
  // Connect and disconnect events so far, for WaitFor.
  size_t Count() {
    std::lock_guard<std::mutex> g(mu);
    return events.size();
  }
};

TEST(TcpServerSocket, EventsOnItsLoopAndAllOctetsBothWays) {
  RunningLoop rl;
  Recorder rec;  // outlives the socket, whose close still reports to it
  TcpServerSocket srv(rl.loop);
  std::atomic<bool> wrong{false};
  srv.set_events(rec.Make(rl.loop, &wrong));
  std::string err;
  // Port 0 asks the kernel for a free port; local_port() then gives the one bound.
  ASSERT_TRUE(srv.activate(0, &err, "127.0.0.1")) << err;
  ASSERT_GT(srv.local_port(), 0);

  TcpClient cli;
  cli.connect("127.0.0.1", srv.local_port(), 2000);
  ASSERT_TRUE(WaitFor([&] { return rec.Count() == 1; }));
  EXPECT_EQ(rec.events[0], "connect 127.0.0.1");
  EXPECT_FALSE(wrong);

  const std::string all = AllBytes();
  ASSERT_TRUE(cli.write_all(all));
  // The 256 bytes may come in several reads; the data callback appends each piece.
  ASSERT_TRUE(WaitFor([&] { return rec.Size() == 256; }));
  EXPECT_EQ(rec.data, all);

  // A large reply from another thread: what cannot be written at once is queued.
  std::string big(1 << 20, '\0');
  // A varying pattern rather than a constant, so a shifted or duplicated range shows in the
  // comparison; 1 MiB is more than one write takes at once.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(srv.send(rec.last, all + big));
  std::string got;
  char buf[65536];
  auto end = std::chrono::steady_clock::now() + 5s;
  // Bounded by a 5 s deadline; each read_some waits up to 500 ms and may return 0, which appends
  // nothing.
  while (got.size() < all.size() + big.size() && std::chrono::steady_clock::now() < end) {
    size_t n = cli.read_some(buf, sizeof buf, 500);
    got.append(buf, n);
  }
  EXPECT_TRUE(got == all + big);

  // Deactivation closes the connection with its event; the client sees the close.
  srv.deactivate();
  EXPECT_FALSE(srv.active());
  // No WaitFor: deactivate() has already delivered the disconnect when it returns, so the count is
  // exactly 2.
  ASSERT_EQ(rec.Count(), 2u);
  EXPECT_EQ(rec.events[1], "disconnect");
  EXPECT_THROW(cli.read_byte(1000), TcpError);
  EXPECT_FALSE(cli.connected());
  // An id whose connection is closed is refused rather than queued.
  EXPECT_FALSE(srv.send(rec.last, "x"));
}

TEST(TcpServerSocket, PeerCloseGivesOneDisconnectAndIdsAreNotReused) {
  RunningLoop rl;
  Recorder rec;  // outlives the socket, whose close still reports to it
  TcpServerSocket srv(rl.loop);
  std::atomic<bool> wrong{false};
  srv.set_events(rec.Make(rl.loop, &wrong));
  ASSERT_TRUE(srv.activate(0, nullptr, "127.0.0.1"));
  ConnId first;
  {
    TcpClient a;
    a.connect("127.0.0.1", srv.local_port(), 2000);
    ASSERT_TRUE(WaitFor([&] { return rec.Count() == 1; }));
    first = rec.last;
  }
  ASSERT_TRUE(WaitFor([&] { return rec.Count() == 2; }));
  EXPECT_EQ(rec.events[1], "disconnect");
  // The closed connection is removed from the list as well as reported once.
  EXPECT_TRUE(srv.connections().empty());
  TcpClient b;
  b.connect("127.0.0.1", srv.local_port(), 2000);
  ASSERT_TRUE(WaitFor([&] { return rec.Count() == 3; }));
  EXPECT_NE(rec.last, first);
}

TEST(TcpServerSocket, PortInUseIsReported) {
  RunningLoop rl;
  TcpServerSocket a(rl.loop), b(rl.loop);
  ASSERT_TRUE(a.activate(0, nullptr, "127.0.0.1"));
  std::string err;
  EXPECT_FALSE(b.activate(a.local_port(), &err, "127.0.0.1"));
  EXPECT_FALSE(err.empty());
}

// A port outside 1..65535 is refused by every server and by the client; it is never cut to
// its low 16 bits (70000 would be 4464). Port 0 still asks the kernel for a free one.
TEST(TcpPorts, OutsideTheRangeIsRefusedEverywhere) {
  RunningLoop rl;
  // A negative port and ports above 65535; 70000 keeps its low 16 bits as 4464, the case the
  // header comment describes.
  for (int port : {-1, 65536, 70000, 65536 + 4464}) {
    SCOPED_TRACE(port);
    std::string err;
    TcpServerSocket a(rl.loop);
    EXPECT_FALSE(a.activate(port, &err, "127.0.0.1"));
    EXPECT_EQ(err, "port " + std::to_string(port) + " outside 1..65535");
    err.clear();
    ThreadedTcpServer b;
    // Port, a limit of one connection, a handler that does nothing, no refusal callback, the error
    // out and the bind address.
    EXPECT_FALSE(b.start(port, 1, [](TcpClient&) {}, nullptr, &err, "127.0.0.1"));
    EXPECT_EQ(err, "port " + std::to_string(port) + " outside 1..65535");
    TcpClient c;
    EXPECT_THROW(c.connect("127.0.0.1", port, 500), TcpError);
  }
  TcpServerSocket any(rl.loop);
  EXPECT_TRUE(any.activate(0, nullptr, "127.0.0.1"));
  EXPECT_GT(any.local_port(), 0);
}

TEST(TcpClient, RefusedConnectRaisesWithAReason) {
  ClosedPort p;
  TcpClient c;
  try {
    c.connect("127.0.0.1", p.port, 2000);
    FAIL() << "connected to a closed port";
  } catch (const TcpError& e) {
    EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(c.connected());
  // The .invalid top-level domain is reserved and never resolves, so the lookup itself fails.
  EXPECT_THROW(c.connect("no-such-host.invalid", 1, 500), TcpError);
}

TEST(TcpClient, ReadTimeOutReturnsNothingAndStopEndsAWaitAtOnce) {
  RunningLoop rl;
  TcpServerSocket srv(rl.loop);
  ASSERT_TRUE(srv.activate(0, nullptr, "127.0.0.1"));
  StopSignal stop;
  TcpClient c(&stop);
  c.connect("127.0.0.1", srv.local_port(), 2000);
  auto t0 = std::chrono::steady_clock::now();
  // A timeout gives -1 rather than an exception, and only after roughly the time asked for.
  EXPECT_EQ(c.read_byte(111), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);

  // The stop comes 50 ms in, while read_byte is still waiting on a 10 s timeout, so finishing
  // under 2 s shows the stop ended the wait.
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request();
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(c.read_byte(10000), TcpStopped);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  stopper.join();
}

TEST(TcpClient, StopEndsAPendingConnect) {
  // A listener that never accepts, with its backlog full: further connects stay pending.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Backlog 0: the kernel may still queue a few completed connects, so the loop below fills the
  // queue until a connect stays pending.
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  const int port = ntohs(sa.sin_port);
  std::vector<std::unique_ptr<TcpClient>> fill;
  bool pending_found = false;
  // Up to 8 connects of 100 ms each; completed ones are kept in `fill` so their queue slots stay
  // taken.
  for (int i = 0; i < 8 && !pending_found; ++i) {
    auto c = std::make_unique<TcpClient>();
    try {
      c->connect("127.0.0.1", port, 100);
      fill.push_back(std::move(c));
    } catch (const TcpError&) {
      pending_found = true;  // this one timed out: the backlog is full
    }
  }
  // Every connect completed, so no pending one can be made on this kernel.
  if (!pending_found) {
    ::close(lfd);
    GTEST_SKIP() << "the kernel completed every connect";
  }
  StopSignal stop;
  TcpClient c(&stop);
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request();
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(c.connect("127.0.0.1", port, 10000), TcpStopped);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  stopper.join();
  ::close(lfd);
}

TEST(TcpClient, WriteToAClosedPeerFailsWithoutSignal) {
  RunningLoop rl;
  Recorder rec;  // outlives the socket, whose close still reports to it
  TcpServerSocket srv(rl.loop);
  std::atomic<bool> wrong{false};
  srv.set_events(rec.Make(rl.loop, &wrong));
  ASSERT_TRUE(srv.activate(0, nullptr, "127.0.0.1"));
  TcpClient c;
  c.connect("127.0.0.1", srv.local_port(), 2000);
  ASSERT_TRUE(WaitFor([&] { return rec.Count() == 1; }));
  srv.deactivate();
  bool failed = false;
  std::string chunk(65536, 'x');
  // The first writes can still land in the local send buffer before the reset arrives, so up to
  // 100 chunks of 64 KiB are tried, 1 ms apart.
  for (int i = 0; i < 100 && !failed; ++i) {
    failed = !c.write_all(chunk);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(failed);  // and the process is still alive: no SIGPIPE
  EXPECT_FALSE(c.connected());
}

TEST(ThreadedTcpServer, ConnectionLimitAtAcceptAndStopJoinsBlockedHandlers) {
  ThreadedTcpServer srv;
  std::atomic<int> refused{0}, handlers{0}, ended{0};
  std::string err;
  // Port 0, at most 2 concurrent connections, an echo handler, a callback for refused peers, the
  // error out and the bind address.
  ASSERT_TRUE(srv.start(
      0, 2,
      [&](TcpClient& conn) {
        ++handlers;
        // Echo until the peer closes or the server stops; a stop ends the blocked read.
        char buf[512];
        try {
          for (;;) {
            // A 60 s timeout, so in this test the peer's close or the server's stop, raised as
            // TcpError, is what ends the loop.
            size_t n = conn.read_some(buf, sizeof buf, 60000);
            if (n) conn.write_all(std::string_view(buf, n));
          }
        } catch (const TcpError&) {
        }
        ++ended;
      },
      [&](const std::string& addr, int) {
        EXPECT_EQ(addr, "127.0.0.1");
        ++refused;
      },
      &err, "127.0.0.1"))
      << err;
  TcpClient a, b, c;
  a.connect("127.0.0.1", srv.local_port(), 2000);
  b.connect("127.0.0.1", srv.local_port(), 2000);
  // Both handlers must be running before the third connect, so it is the one beyond the limit of
  // 2.
  ASSERT_TRUE(WaitFor([&] { return handlers == 2; }));
  c.connect("127.0.0.1", srv.local_port(), 2000);
  ASSERT_TRUE(WaitFor([&] { return refused == 1; }));
  EXPECT_THROW(c.read_byte(2000), TcpError);  // closed by the server
  // The two open connections are listed by their peers, the refused one is not.
  const std::vector<std::string> peers = srv.peers();
  ASSERT_EQ(peers.size(), 2u);
  for (const std::string& p : peers) EXPECT_EQ(p.rfind("127.0.0.1:", 0), 0u) << p;
  EXPECT_NE(peers[0], peers[1]);

  const std::string all = AllBytes();
  ASSERT_TRUE(a.write_all(all));
  std::string got;
  char buf[512];
  while (got.size() < all.size()) got.append(buf, a.read_some(buf, sizeof buf, 2000));
  EXPECT_EQ(got, all);

  auto t0 = std::chrono::steady_clock::now();
  // stop() must wake both handlers blocked in their 60 s reads and join them: `ended` is 2 as soon
  // as it returns, within 2 s.
  srv.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(srv.connection_count(), 0);
  EXPECT_TRUE(srv.peers().empty());
}

}  // namespace
}  // namespace tamrel::platform

namespace tamrel::platform {
namespace {

TEST(BindAddress, TestHookNarrowsOnlyTheWildcard) {
  // Cleared first so a value set outside the test does not decide the first case.
  unsetenv("TAMREL_TEST_BIND_ADDRESS");
  EXPECT_EQ(EffectiveBindAddress("0.0.0.0"), "0.0.0.0");
  setenv("TAMREL_TEST_BIND_ADDRESS", "127.0.0.1", 1);
  EXPECT_EQ(EffectiveBindAddress("0.0.0.0"), "127.0.0.1");
  EXPECT_EQ(EffectiveBindAddress("127.0.0.2"), "127.0.0.2");
  setenv("TAMREL_TEST_BIND_ADDRESS", "not-an-address", 1);
  // A value that is not an address is ignored and the wildcard kept.
  EXPECT_EQ(EffectiveBindAddress("0.0.0.0"), "0.0.0.0");
  // Cleared again so later tests bind as the program would.
  unsetenv("TAMREL_TEST_BIND_ADDRESS");
}

}  // namespace
}  // namespace tamrel::platform
