/*
 * Tests the outgoing link thread (Toprosdevice) against a loopback listening socket that stands
 * for the far end. The OutgoingLink fixture runs a platform::Loop on its own thread, and the
 * Events sink counts the link's callbacks and records whether any of them ran off that loop. Each
 * test builds the link with Make, sets its addresses, then calls Resume; after that it drives the
 * link only through SetPending, RequestDisconnect and TerminateAndJoin. Results are read from the
 * peer socket, from the events and from the link's own log file. TearDown destroys the link while
 * the loop is still running, and only then shuts the loop down.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "tests/support/wait.h"
#include <netinet/in.h>
#include <poll.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "core/codepage.h"
#include "core/tag.h"
#include "host/link_thread.h"
#include "platform/loop.h"
#include "platform/resolve.h"
#include "platform/tcp_client.h"
#include "tests/support/tempdir.h"

namespace tamrel::host {
namespace {

using namespace std::chrono_literals;

using ::tamrel::test::WaitFor;

// Every byte value from 0 to 255 appears once and in order, so a byte that is changed, dropped or
// escaped on the way shows up in the comparison.
std::string AllBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// The far end of a link: a listening socket on a loopback address (bound at once, listening
// when told), accepting one connection at a time.
struct Peer {
  // Nothing is assigned to sin_port before bind, so the system picks a free port; the constructor
  // reads it back into port through getsockname.
  int lfd = -1;
  int port = 0;
  explicit Peer(const char* addr = "127.0.0.1", bool listen_now = true) {
    lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &sa.sin_addr);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ADD_FAILURE() << "bind";
    socklen_t len = sizeof sa;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    // A peer that is bound but not listening makes connects to its port fail with a refusal. A
    // later Listen lets them succeed on the same port, which is how the tests stand in for a far
    // end that is down and then comes back.
    if (listen_now) Listen();
  }
  ~Peer() { ::close(lfd); }
  void Listen() { ::listen(lfd, 4); }
  // Returns true when a connection is waiting to be accepted within ms milliseconds, and false on
  // a timeout or a poll error.
  bool Pending(int ms) {
    pollfd p{lfd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  // Returns nullptr when no connection arrives in time or when the accept fails. The accepted
  // descriptor is handed to a TcpClient with an empty host and port 0, and is only used to read
  // and write.
  std::unique_ptr<platform::TcpClient> Accept(int ms = 3000) {
    if (!Pending(ms)) return nullptr;
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return nullptr;
    auto c = std::make_unique<platform::TcpClient>();
    c->adopt(fd, "", 0);
    return c;
  }
};

// Reads until n bytes came or the peer closed; closed reports whether it did.
std::string ReadN(platform::TcpClient& c, size_t n, bool* closed = nullptr, int ms = 3000) {
  // A TcpError ends the reading and counts as the peer having closed; the bytes read before it are
  // still returned. closed is never set to false here, so callers start it as false.
  std::string out;
  char buf[8192];
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  try {
    while (out.size() < n && std::chrono::steady_clock::now() < end)
      out.append(buf, c.read_some(buf, sizeof buf, 100));
  } catch (const platform::TcpError&) {
    if (closed) *closed = true;
  }
  return out;
}

// The callbacks run on the loop thread while the test thread reads the counts, so every access
// goes through mu. off_loop only ever turns on, and TearDown checks it once at the end.
struct Events : LinkEvents {
  platform::Loop* loop = nullptr;
  std::mutex mu;
  int connects = 0, disconnects = 0;
  std::string read;
  bool off_loop = false;
  void On_Connect_Main(Toprosdevice&) override {
    std::lock_guard<std::mutex> g(mu);
    off_loop |= !loop->in_loop();
    ++connects;
  }
  void On_DisConnect_Main(Toprosdevice&) override {
    std::lock_guard<std::mutex> g(mu);
    off_loop |= !loop->in_loop();
    ++disconnects;
  }
  void On_Read_Main(Toprosdevice& l, const std::string& b) override {
    std::lock_guard<std::mutex> g(mu);
    off_loop |= !loop->in_loop();
    // The link's Read_str has to hold exactly the bytes that the callback is given.
    EXPECT_EQ(l.Read_str, b);
    read += b;
  }
  int Connects() {
    std::lock_guard<std::mutex> g(mu);
    return connects;
  }
  int Disconnects() {
    std::lock_guard<std::mutex> g(mu);
    return disconnects;
  }
  std::string Read() {
    std::lock_guard<std::mutex> g(mu);
    return read;
  }
};

// Timings scaled down about a hundredfold.
LinkTimings Fast() {
  // A test that needs one long wait copies this and overrides just that field, as the termination
  // and name lookup tests do.
  LinkTimings t;
  t.first_connect_timeout = 500;
  t.reconnect_timeout = 500;
  t.read_timeout = 20;
  t.reconnect_after = 300;
  t.drop_after = 500;
  t.periodic_log = 600;
  t.step_pause_mb = 5;
  t.step_pause_iec = 10;
  t.start_pause = 30;
  t.full_start_poll = 5;
  t.disconnect_pause = 5;
  t.send_pause = 1;
  t.receive_pause = 1;
  return t;
}

struct OutgoingLink : ::testing::Test {
  tamrel::test::TempProgramDir dir;
  platform::Loop main_loop;
  // Members are initialised in the order they are declared, so main_loop already exists when this
  // thread starts running it.
  std::thread main_thread{[this] { main_loop.run(); }};
  Events ev;
  // It starts as true. Tests set it to false to keep the link thread waiting before its first
  // connect.
  std::atomic<bool> full_start{true};
  std::unique_ptr<Toprosdevice> link;

  void SetUp() override {
    ev.loop = &main_loop;
    // Turns on the per-link log file that most tests read. The termination test turns it off again
    // to check which lines are written without it.
    Core().SaveLogFlag = true;
  }
  // Must run before Resume. Link number N writes its log to Thread(N-1).txt, and App_path needs
  // its trailing slash because the file name is appended straight to it.
  void Make(int number, int port, LinkTimings t = Fast()) {
    link = std::make_unique<Toprosdevice>(number, main_loop, ev, full_start, t);
    link->App_path = dir.path() + "/";
    link->Host_Thread = "127.0.0.1";
    link->Port_Thread = port;
  }
  void SetPending(const std::string& s) {
    // The pending text is set on the loop thread through sync, which is also where the test reads
    // it back later.
    main_loop.sync([&] { link->str_To_write = s; });
  }
  // For example, link 3 logs to Thread2.txt.
  std::string Log(int number) { return Cp1251ToUtf8(dir.Read("Thread" + std::to_string(number - 1) + ".txt")); }
  void TearDown() override {
    // The link is destroyed before the loop stops, so anything it does on the loop while ending
    // still finds the loop running.
    link.reset();
    main_loop.shutdown();
    main_thread.join();
    Core().SaveLogFlag = false;
    EXPECT_FALSE(ev.off_loop) << "a link event ran off the main loop";
  }
};

TEST_F(OutgoingLink, ConnectsOnlyAfterFullStartDone) {
  Peer peer;
  full_start = false;
  Make(1, peer.port);
  link->Resume();
  // While full_start is false, no connection may reach the peer within 200 ms.
  EXPECT_FALSE(peer.Pending(200));
  full_start = true;
  auto conn = peer.Accept();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(WaitFor([&] { return ev.Connects() == 1 && link->Is_Connect; }));
  const std::string log = Log(1);
  // Each line: the time, then the text with its leading blank.
  EXPECT_EQ(log.substr(8, 10), " Execute\r\n");
  EXPECT_NE(log.find(" Create thread 127.0.0.1\r\n"), std::string::npos);
  EXPECT_NE(log.find(" первое соединение с 127.0.0.1:" + std::to_string(peer.port) + " установлено"),
            std::string::npos);
}

TEST_F(OutgoingLink, AllOctetsPassBothWays) {
  Peer peer;
  Make(3, peer.port);
  link->Resume();
  auto conn = peer.Accept();
  ASSERT_TRUE(conn);
  const std::string all = AllBytes();
  ASSERT_TRUE(conn->write_all(all));
  ASSERT_TRUE(WaitFor([&] { return ev.Read().size() >= 256; }));
  EXPECT_EQ(ev.Read(), all);
  SetPending(all);
  EXPECT_EQ(ReadN(*conn, 256), all);
  // Received bytes are logged in hex after an arrow, starting with 00 01 02 for this input.
  EXPECT_NE(Log(3).find(" <- 00 01 02 "), std::string::npos);
}

TEST_F(OutgoingLink, PendingTextAtTheLimitIsSentAndOneMoreDropsTheLink) {
  Peer peer;
  Make(1, peer.port);
  link->Resume();
  auto conn = peer.Accept();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(WaitFor([&] { return link->Is_Connect.load(); }));
  // The pattern repeats every 251 bytes rather than every 256. Bytes that are shifted or
  // duplicated by whole 256-byte blocks therefore still fail the comparison.
  std::string exact(62000, '\0');
  for (size_t i = 0; i < exact.size(); ++i) exact[i] = static_cast<char>(i % 251);
  SetPending(exact);
  bool closed = false;
  // A text of exactly 62000 bytes goes out whole, and the connection stays up.
  EXPECT_TRUE(ReadN(*conn, 62000, &closed) == exact);
  EXPECT_FALSE(closed);
  EXPECT_EQ(ev.Disconnects(), 0);

  // One byte over the limit: none of the text is sent, the connection is closed, the pending text
  // is cleared, and the link then connects again.
  SetPending(std::string(62001, 'z'));
  std::string got = ReadN(*conn, 1, &closed, 3000);
  EXPECT_TRUE(closed) << "the link was not dropped";
  EXPECT_TRUE(got.empty()) << "bytes of an overflowing text were sent";
  EXPECT_TRUE(WaitFor([&] { return ev.Disconnects() >= 1; }));
  std::string left;
  main_loop.sync([&] { left = link->str_To_write; });
  EXPECT_TRUE(left.empty());
  // And it connects again.
  auto again = peer.Accept();
  ASSERT_TRUE(again);
  ASSERT_TRUE(WaitFor([&] { return ev.Connects() >= 2; }));
}

TEST_F(OutgoingLink, ReconnectsAfterARefusedConnect) {
  Peer peer("127.0.0.1", /*listen_now=*/false);  // bound, not listening: refused
  Make(2, peer.port);
  link->Resume();
  // The refusal has to be logged first; only then does the peer start listening, and the link must
  // retry and connect on the same port.
  ASSERT_TRUE(WaitFor([&] { return Log(2).find(" ошибка первого соединения с ") != std::string::npos; }));
  EXPECT_FALSE(link->Is_Connect);
  peer.Listen();
  auto conn = peer.Accept(3000);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(WaitFor([&] { return ev.Connects() == 1 && link->Is_Connect; }));
  const std::string log = Log(2);
  EXPECT_NE(log.find(" пробую соединиться с 127.0.0.1:" + std::to_string(peer.port) + " "), std::string::npos);
  EXPECT_NE(log.find(" соединение с 127.0.0.1:" + std::to_string(peer.port) + " установлено"), std::string::npos);
}

TEST_F(OutgoingLink, SilentPeerIsDroppedAndReconnected) {
  Peer peer;
  Make(1, peer.port);
  link->Resume();
  auto conn = peer.Accept();
  ASSERT_TRUE(conn);
  bool closed = false;
  ReadN(*conn, 1, &closed, 3000);
  EXPECT_TRUE(closed);
  ASSERT_TRUE(WaitFor([&] { return ev.Disconnects() >= 1; }));
  EXPECT_TRUE(WaitFor([&] { return Log(1).find(" разорвано") != std::string::npos; }));
  auto again = peer.Accept();
  EXPECT_TRUE(again);
}

TEST_F(OutgoingLink, ReserveAddressAlternation) {
  Peer main_peer("127.0.0.1", false);  // refused
  Peer reserve("127.0.0.2");
  Make(1, main_peer.port);
  link->Host_Thread2 = "127.0.0.2";
  link->Port_Thread2 = reserve.port;
  link->Resume();
  auto conn = reserve.Accept(3000);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(WaitFor([&] { return ev.Connects() == 1; }));
  EXPECT_NE(Log(1).find(" cмена текущего IP на  127.0.0.2:" + std::to_string(reserve.port) + " "),
            std::string::npos);
}

TEST_F(OutgoingLink, EqualHostsNeverSwitch) {
  Peer main_peer("127.0.0.1", false);
  Make(1, main_peer.port);
  // The reserve host equals the main host, so the test expects no switch after the failure even
  // though the ports differ; port 1 is never reached.
  link->Host_Thread2 = "127.0.0.1";
  link->Port_Thread2 = 1;
  link->Resume();
  ASSERT_TRUE(WaitFor([&] { return Log(1).find(" не удалось соединиться с ") != std::string::npos; }));
  EXPECT_EQ(Log(1).find("cмена текущего IP"), std::string::npos);
}

TEST_F(OutgoingLink, TerminationEndsAWaitAtOnceAndWritesTheEndLineWithoutTheSwitch) {
  Core().SaveLogFlag = false;
  Peer peer;
  LinkTimings t = Fast();
  // With a 60 s read, only the termination itself can end the wait within the 3 s that is checked
  // below.
  t.read_timeout = 60000;  // the link sits in a long read
  Make(3, peer.port, t);
  link->Resume();
  auto conn = peer.Accept();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(WaitFor([&] { return ev.Connects() == 1; }));
  // Gives the thread time to enter its read before the stop.
  std::this_thread::sleep_for(50ms);
  auto t0 = std::chrono::steady_clock::now();
  link->TerminateAndJoin();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(link->Running());
  EXPECT_GE(ev.Disconnects(), 1);
  const std::string log = Log(3);
  EXPECT_NE(log.find(" поток завершается 127.0.0.1:" + std::to_string(peer.port) + " "), std::string::npos);
  // The closing line is written even with SaveLogFlag off, while the "Execute" line needs the
  // flag.
  EXPECT_EQ(log.find(" Execute"), std::string::npos);  // the other lines need the switch
}

TEST_F(OutgoingLink, ALinkNeverResumedNeverConnectsOrLogs) {
  Peer peer;
  Make(1, peer.port);
  // Without Resume there is no connect attempt, and destroying the link creates no log file.
  EXPECT_FALSE(peer.Pending(100));
  link.reset();
  EXPECT_FALSE(dir.Exists("Thread0.txt"));
}

}  // namespace
}  // namespace tamrel::host

namespace tamrel::host {
namespace {

// The nice values of the process's threads, from /proc.
std::vector<int> ThreadNices() {
  std::vector<int> out;
  // Each entry under /proc/self/task is one thread of this process; the "." and ".." entries are
  // skipped.
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The thread name in parentheses can hold blanks, so fields are counted from after the last
    // ')'.
    const size_t p = stat.rfind(')');
    if (p == std::string::npos) continue;
    // After the name: state (field 3) … nice (field 19).
    size_t pos = p + 2;
    // pos starts at field 3, and sixteen skips past blanks bring it to field 19, the nice value.
    // atoi also reads a negative value such as "-5".
    for (int field = 3; field < 19 && pos != std::string::npos; ++field) {
      pos = stat.find(' ', pos);
      if (pos != std::string::npos) ++pos;
    }
    if (pos != std::string::npos) out.push_back(std::atoi(stat.c_str() + pos));
  }
  ::closedir(d);
  return out;
}

TEST_F(OutgoingLink, RunsBelowTheProcessThroughItsOwnNiceValue) {
  // On Linux, getpriority with a thread id gives that thread's own nice value. At 19 the value
  // cannot go any lower, so the test is skipped.
  const int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (base >= 19) GTEST_SKIP() << "the tests already run at the lowest priority";
  auto lowered = [&] {
    const auto n = ThreadNices();
    // Counts the threads whose nice value is base + kLinkThreadNiceSteps. After Resume there must
    // be exactly one more; full_start=false keeps the link thread alive and waiting without
    // connecting.
    return std::count(n.begin(), n.end(), base + kLinkThreadNiceSteps);
  };
  const auto before = lowered();
  Peer peer;
  full_start = false;  // the thread waits for the start
  Make(1, peer.port);
  link->Resume();
  EXPECT_TRUE(WaitFor([&] { return lowered() == before + 1; }));
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), base) << "the caller was lowered too";
}

// A link whose host name cannot be looked up (the name server does not answer) still stops
// at once.
TEST_F(OutgoingLink, TheStopEndsAHangingHostNameLookUp) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> entered{0}, running{0};
  // The fake lookup blocks for up to 10 s until released and then fails. entered shows that the
  // lookup has begun, and running counts the calls still inside it.
  platform::SetNameLookupForTest([&](const std::string&, std::vector<uint32_t>&) {
    ++entered;
    ++running;
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, 10s, [&] { return released; });
    --running;
    return false;
  });
  LinkTimings t = Fast();
  // A long first-connect timeout leaves the stop as the only thing that can end the wait; port 1
  // does not matter because the lookup never succeeds.
  t.first_connect_timeout = 10000;
  Make(1, 1, t);
  // A name rather than a dotted address, so the link goes through the hooked lookup, as the
  // entered counter confirms.
  link->Host_Thread = "plant-gw.example";
  link->Resume();
  ASSERT_TRUE(WaitFor([&] { return entered > 0; }));
  auto t0 = std::chrono::steady_clock::now();
  link->TerminateAndJoin();
  // The stop returns within 3 s even though the fake lookup is still blocked.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(link->Running());
  {
    std::lock_guard<std::mutex> g(mu);
    released = true;
  }
  cv.notify_all();
  // The fake captures this test's locals by reference. It has to be released and must have
  // returned before the hook is removed and those locals go out of scope.
  EXPECT_TRUE(WaitFor([&] { return running == 0; }));
  platform::SetNameLookupForTest(nullptr);
}

TEST_F(OutgoingLink, RequestedDropClosesTheConnectionAndReconnects) {
  Peer peer;
  Make(3, peer.port);
  link->Resume();
  auto conn = peer.Accept();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(WaitFor([&] { return link->Is_Connect.load(); }));
  // The peer must see the connection close, then a disconnect event must arrive, and then a new
  // connection must follow.
  link->RequestDisconnect();
  bool closed = false;
  ReadN(*conn, 1, &closed, 3000);
  EXPECT_TRUE(closed);
  ASSERT_TRUE(WaitFor([&] { return ev.Disconnects() >= 1; }));
  EXPECT_TRUE(peer.Accept());
}

}  // namespace
}  // namespace tamrel::host
