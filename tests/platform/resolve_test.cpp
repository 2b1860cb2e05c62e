// Host names of the TCP clients and white lists: a dotted address needs no look-up, a name
// is looked up within a time-out, and a stop request ends the wait at once. The look-up is
// replaced by one that blocks as an unreachable name server does.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/resolve.h"
#include "platform/stop_signal.h"
#include "platform/tcp_client.h"
#include "tests/support/wait.h"

namespace tamrel::platform {
namespace {

using namespace std::chrono_literals;

uint32_t Addr(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

// A name look-up that answers "gw.local" with 127.0.0.1 and "slow.local" only when released
// (at most after 10 s); it counts its calls.
struct FakeLookup {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> calls{0}, running{0};
  FakeLookup() {
    SetNameLookupForTest([this](const std::string& host, std::vector<uint32_t>& out) {
      ++calls;
      ++running;
      if (host == "slow.local") {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait_for(lk, 10s, [&] { return released; });
      }
      if (host == "gw.local" || host == "slow.local") out.push_back(Addr("127.0.0.1"));
      --running;
      return !out.empty();
    });
  }
  ~FakeLookup() {
    {
      std::lock_guard<std::mutex> g(mu);
      released = true;
    }
    cv.notify_all();
    // A look-up left behind finishes before the next test.
    test::WaitFor([&] { return running == 0; }, 11s);
    SetNameLookupForTest(nullptr);
  }
};

TEST(ResolveIpv4, DottedNamedMissingTimedOutStopped) {
  FakeLookup lookup;
  std::vector<uint32_t> out;
  EXPECT_EQ(ResolveIpv4("10.1.2.3", out, 1000), ResolveStatus::kOk);
  EXPECT_EQ(out, std::vector<uint32_t>{Addr("10.1.2.3")});
  EXPECT_EQ(lookup.calls, 0) << "a dotted address was looked up";
  EXPECT_EQ(ResolveIpv4("gw.local", out, 1000), ResolveStatus::kOk);
  EXPECT_EQ(out, std::vector<uint32_t>{Addr("127.0.0.1")});
  EXPECT_EQ(ResolveIpv4("nowhere.local", out, 1000), ResolveStatus::kNotFound);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(ResolveIpv4("", out, 1000), ResolveStatus::kNotFound);

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ResolveIpv4("slow.local", out, 100), ResolveStatus::kTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  StopSignal stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request();
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ResolveIpv4("slow.local", out, -1, &stop), ResolveStatus::kStopped);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  stopper.join();
  EXPECT_EQ(ResolveIpv4("gw.local", out, 1000, &stop), ResolveStatus::kStopped);
}

TEST(TcpClient, ConnectsByNameAndAStopEndsAHangingLookUp) {
  FakeLookup lookup;
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::listen(lfd, 4);
  const int port = ntohs(sa.sin_port);

  StopSignal stop;
  TcpClient c(&stop);
  c.connect("gw.local", port, 2000);
  EXPECT_TRUE(c.connected());
  EXPECT_EQ(c.remote_address(), "127.0.0.1");
  c.disconnect();
  c.connect("127.0.0.1", port, 2000);
  EXPECT_EQ(lookup.calls, 1);

  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request();
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(c.connect("slow.local", port, 10000), TcpStopped);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  stopper.join();
  ::close(lfd);
}

}  // namespace
}  // namespace tamrel::platform
