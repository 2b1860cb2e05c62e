// What a client cannot do to the HTTP server: hold it with request heads sent slowly, from
// one address, from several or at the stop; make it build a page once per range of a Range
// header; keep a connection thread waiting for a tag lock after it has gone; smuggle a
// request behind one the server refuses; or make it hold a large answer whole.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/codepage.h"
#include "core/tag.h"
#include "tests/support/http_client.h"
#include "tests/support/tag_fixture.h"
#include "tests/support/wait.h"
#include "tests/web/web_fixture.h"
#include "web_interface/http_server.h"

namespace tamrel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a connection gets back until the server closes it; `closed` false when the receive
// time-out came first.
struct RawExchange {
  std::string octets;
  bool closed = false;
};
RawExchange Exchange(int port, const std::string& request, int timeout_s = 5) {
  RawExchange r;
  const int fd = ConnectLoopback(port, timeout_s);
  if (fd < 0) return r;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      r.octets.append(buf, static_cast<size_t>(n));
      continue;
    }
    r.closed = n == 0 || errno == ECONNRESET;
    break;
  }
  ::close(fd);
  return r;
}

class HttpLimitsTest : public WebTest {
 protected:
  HttpLimitsTest() {
    temp_ = AddWebTag("Temp1", "Подстанция 1", false, "Температура");
    for (int i = 0; i < 300; ++i) AddWebTag("M" + std::to_string(i), "Подстанция 2", false);
    Ready();
    SetValue(temp_, "21.5");
    THttpServer::Options o;
    o.bind_address = "127.0.0.1";
    server_ = std::make_unique<THttpServer>(WebDir(), o);
    server_->Start(0);
    port_ = server_->Port();
  }
  ~HttpLimitsTest() override {
    server_->Stop();
    Tag(temp_).section_tx.ForceRelease();
  }
  // A request sent again while the server closes its connection unanswered; the reply, or
  // status 0 when `limit` passed first.
  HttpReply Retried(const std::string& target, const char* from, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      HttpReply r = HttpRequest(port_, "GET", target, {}, from);
      if (r.status != 0 || Clock::now() >= end) return r;
      std::this_thread::sleep_for(100ms);
    }
  }

  // The status of the one answer to a request the server refuses; the connection must be
  // closed after it and the lock take sent behind the request never served.
  int RefusedStatus(const std::string& request) {
    const RawExchange r = Exchange(port_, request);
    EXPECT_TRUE(r.closed) << "the connection stayed open";
    EXPECT_EQ(Count(r.octets, "HTTP/1.1 "), 1) << r.octets.substr(0, 400);
    EXPECT_NE(r.octets.find("Connection: close\r\n"), std::string::npos) << r.octets.substr(0, 400);
    EXPECT_FALSE(Tag(temp_).section_tx_is_entered.load());
    EXPECT_FALSE(Tag(temp_).section_tx.Held());
    ReleaseTemp();
    return r.octets.size() >= 12 ? std::atoi(r.octets.c_str() + 9) : 0;
  }
  void ReleaseTemp() {
    Tag(temp_).section_tx.ForceRelease();
    Tag(temp_).section_tx_is_entered = false;
  }

  // A lock take, sent behind a request as a proxy would pass it on as part of that one.
  const std::string kSmuggled = "GET /crit_sect.php?Temp1 HTTP/1.1\r\nHost: x\r\n\r\n";
  int temp_;
  std::unique_ptr<THttpServer> server_;
  int port_ = 0;
};

TEST_F(HttpLimitsTest, SlowHeadsFromOneAddressHoldNeitherOtherAddressesNorTheirOwnForLong) {
  const auto t0 = Clock::now();
  SlowClients slow(port_, 150, 2s, "127.0.0.1");
  ASSERT_GE(slow.Opened(), 140);
  // Another address is served at once.
  const auto t1 = Clock::now();
  HttpReply r = HttpRequest(port_, "GET", "/wd.php?Temp1", {}, "127.0.0.2");
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(Clock::now() - t1, 4s);
  // The same address once its slow connections have run out of time.
  r = Retried("/wd.php?Temp1", "127.0.0.1", 16s);
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(Clock::now() - t0, 13s);
  EXPECT_NE(r.body.find("\"tag\":\"21.5\""), std::string::npos) << r.body;
  // Every slow connection has been closed: those beyond 16 at once, the others 10 s after
  // their accept.
  EXPECT_TRUE(WaitFor([&] { return slow.Closed() == slow.Opened(); }, 3s)) << slow.Closed();
}

TEST_F(HttpLimitsTest, AStopEndsTheConnectionsOfClientsTricklingTheirHeads) {
  auto slow = std::make_unique<SlowClients>(port_, 20, 2s);
  ASSERT_EQ(slow->Opened(), 20);
  std::this_thread::sleep_for(300ms);
  const auto t0 = Clock::now();
  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    server_->Stop();
    stopped = true;
  });
  const bool in_time = WaitFor([&] { return stopped.load(); }, 8s);
  EXPECT_LT(Clock::now() - t0, 5s);
  if (in_time) {
    EXPECT_TRUE(WaitFor([&] { return slow->Closed() == 20; }, 1s)) << slow->Closed();
  }
  slow.reset();  // a stop that still waits for the clients ends with them
  stop.join();
}

TEST_F(HttpLimitsTest, RangeHeadersAreIgnored) {
  const HttpReply whole = HttpRequest(port_, "GET", "/titek.php");
  ASSERT_EQ(whole.status, 200);
  std::string ranges = "bytes=0-";
  for (int i = 1; i < 20; ++i) ranges += ",0-";
  for (const std::string& range : {ranges, std::string("bytes=100-200"), std::string("bytes=abc"),
                                   std::string("pages=1-2")}) {
    SCOPED_TRACE(range);
    const HttpReply r = HttpRaw(port_, "GET /titek.php HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: " + range +
                                           "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), whole.body.size());
    EXPECT_EQ(r.body, whole.body);
    EXPECT_EQ(r.Header("Content-Range"), "");
    EXPECT_EQ(r.Header("Accept-Ranges"), "none");
  }
}

// The measurements page is sent as it is built: chunked, or to an HTTP/1.0 client without a
// length, ended by the close of the connection; both give the page the router builds.
TEST_F(HttpLimitsTest, TheMeasurementsPageIsSentAsItIsBuilt) {
  const std::string page = WholeBody(Get("/titek.php"));
  const HttpReply chunked = HttpRequest(port_, "GET", "/titek.php");
  EXPECT_EQ(chunked.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(chunked.body, page);
  const HttpReply old = HttpRaw(port_, "GET /titek.php HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
  EXPECT_EQ(old.status, 200);
  EXPECT_EQ(old.Header("Transfer-Encoding"), "");
  EXPECT_EQ(old.Header("Content-Length"), "");
  EXPECT_EQ(old.Header("Connection"), "close");
  EXPECT_EQ(old.body, page);
}

TEST_F(HttpLimitsTest, ALockTakeEndsWhenItsClientHasGone) {
  auto holder = std::make_unique<LockHolder>(std::vector<Tx2*>{&Tag(temp_)});
  // More clients than one address may hold at once, each giving up after a moment.
  std::vector<std::thread> clients;
  for (int i = 0; i < 80; ++i)
    clients.emplace_back([this] {
      const int fd = ConnectLoopback(port_, 3);
      if (fd < 0) return;
      const std::string req = "GET /crit_sect.php?Temp1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(300ms);
      ::close(fd);
    });
  for (auto& t : clients) t.join();
  std::this_thread::sleep_for(500ms);
  // The threads they held are free again.
  const auto t0 = Clock::now();
  EXPECT_EQ(HttpRequest(port_, "GET", "/wd.php?Temp1").status, 200);
  EXPECT_LT(Clock::now() - t0, 1s);
  // No request whose client has gone takes the lock once it is free.
  holder.reset();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(Tag(temp_).section_tx.Held());
  EXPECT_FALSE(Tag(temp_).section_tx_is_entered.load());
}

// A client that stays gets the usual empty 404 once the wait has run out (30 s in the
// gateway, 1 s here), and the lock stays its holder's.
TEST_F(HttpLimitsTest, ALockTakeWaitsForAHeldLockOnlySoLong) {
  THttpServer::Options o;
  o.bind_address = "127.0.0.1";
  o.lock_take_wait_ms = 1000;
  THttpServer short_wait(WebDir(), o);
  short_wait.Start(0);
  auto holder = std::make_unique<LockHolder>(std::vector<Tx2*>{&Tag(temp_)});
  const auto t0 = Clock::now();
  const HttpReply r = HttpRequest(short_wait.Port(), "GET", "/crit_sect.php?Temp1");
  const auto took = Clock::now() - t0;
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.body.empty());
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  holder.reset();
  EXPECT_FALSE(Tag(temp_).section_tx.Held());
  // A free lock is taken at once.
  EXPECT_EQ(HttpRequest(short_wait.Port(), "GET", "/crit_sect.php?Temp1").status, 404);
  EXPECT_TRUE(Tag(temp_).section_tx_is_entered.load());
  short_wait.Stop();
}

// A request the server refuses gets one 4xx answer and its connection is closed: what
// follows the refused request line (here a lock take) is never read as another request.
TEST_F(HttpLimitsTest, ARefusedRequestIsAnsweredOnceAndEndsItsConnection) {
  const std::string long_line = "X-Long: " + std::string(9000, 'a') + "\r\n";
  std::string huge = "GET / HTTP/1.1\r\n";
  while (huge.size() < 70 * 1024) huge += long_line;
  struct Case {
    const char* what;
    std::string request;
  };
  const Case cases[] = {
      {"unknown method", "FOO / HTTP/1.1\r\n" + kSmuggled},
      {"method in lower case", "get / HTTP/1.1\r\n" + kSmuggled},
      {"unknown version", "GET / HTTP/9.9\r\n" + kSmuggled},
      {"header line of 9000 octets", "GET / HTTP/1.1\r\n" + long_line + kSmuggled},
      {"head over 64 KB", huge + kSmuggled},
      {"HTTP/1.0, refused head alone", "FOO / HTTP/1.0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RefusedStatus(c.request) / 100, 4);
  }
  // A request that is taken keeps its connection for the next one.
  const RawExchange kept = Exchange(port_, "GET /wd.php?Temp1 HTTP/1.1\r\nHost: x\r\n\r\n" + kSmuggled, 5);
  EXPECT_EQ(Count(kept.octets, "HTTP/1.1 "), 2) << kept.octets;
  EXPECT_TRUE(Tag(temp_).section_tx_is_entered.load());
}

// A request whose length or target a proxy in front of the server could read otherwise
// than the server does is refused with 400 (501 for a transfer coding it does not know) and
// its connection closed, as RFC 9112 says: the lock take smuggled behind it is never served.
TEST_F(HttpLimitsTest, ARequestOfAmbiguousLengthIsRefusedAndEndsItsConnection) {
  const std::string n = std::to_string(kSmuggled.size());
  const std::string last_chunk = "0\r\n\r\n";
  const std::string get = "GET /wd.php?Temp1 HTTP/1.1\r\nHost: x\r\n";
  const std::string post = "POST /wd.php?Temp1 HTTP/1.1\r\nHost: x\r\n";
  const std::string nul(1, '\0');
  struct Case {
    const char* what;
    std::string head;  // the smuggled request follows it
    int status;
  };
  const Case cases[] = {
      {"Content-Length with Transfer-Encoding",
       post + "Content-Length: " + std::to_string(last_chunk.size() + kSmuggled.size()) +
           "\r\nTransfer-Encoding: chunked\r\n\r\n" + last_chunk,
       400},
      {"two Content-Length lines", post + "Content-Length: 0\r\nContent-Length: " + n + "\r\n\r\n", 400},
      {"two values in one Content-Length", post + "Content-Length: 0, " + n + "\r\n\r\n", 400},
      {"Content-Length not a number", post + "Content-Length: abc\r\n\r\n", 400},
      {"Content-Length with a sign", post + "Content-Length: +" + n + "\r\n\r\n", 400},
      {"Content-Length too long for a number", get + "Content-Length: 184467440737095516160\r\n\r\n", 400},
      {"a blank before the colon", get + "Content-Length : " + n + "\r\n\r\n", 400},
      {"a tab before the colon", get + "Content-Length\t: " + n + "\r\n\r\n", 400},
      {"a folded header line", get + "X-Note: a\r\n Content-Length: " + n + "\r\n\r\n", 400},
      {"white space before the first header",
       "GET /wd.php?Temp1 HTTP/1.1\r\n Content-Length: " + n + "\r\nHost: x\r\n\r\n", 400},
      {"a header line without a colon", get + "Content-Length " + n + "\r\n\r\n", 400},
      {"a line end without its CR", get + "X-Note: a\nContent-Length: " + n + "\r\n\r\n", 400},
      {"a CR inside a line", get + "X-Note: a\rContent-Length: " + n + "\r\n\r\n", 400},
      {"a NUL in a value", get + "X-Note: a" + nul + "b\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET /wd.php?Temp1 HTTP/1.1\r\n\r\n", 400},
      {"two Host lines", get + "Host: y\r\n\r\n", 400},
      {"a Host that names no host", "GET /wd.php?Temp1 HTTP/1.1\r\nHost: x y\r\n\r\n", 400},
      {"chunked not the last coding", get + "Transfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"Transfer-Encoding in HTTP/1.0",
       "POST /wd.php?Temp1 HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" +
           last_chunk,
       400},
      {"a coding before chunked", get + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RefusedStatus(c.head + kSmuggled), c.status);
  }
  // What RFC 9112 lets a server take: the same length twice, a chunked body in any case of
  // letters, a Host with a port, an IPv6 literal or none at all, and octets above 127 and
  // tabs in a value. Each keeps its connection for the next request (which asks to close it).
  const std::string next = "GET /crit_sect.php?Temp1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string taken[] = {
      post + "Content-Length: 3\r\ncontent-length: 3\r\n\r\nabc",
      post + "Content-Length: 3, 3\r\n\r\nabc",
      post + "Transfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n" + last_chunk,
      "GET /wd.php?Temp1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n",
      "GET /wd.php?Temp1 HTTP/1.1\r\nHost: [::1]:80\r\n\r\n",
      "GET /wd.php?Temp1 HTTP/1.1\r\nHost:\r\n\r\n",
      get + "Referer: http://x/\xD0\xA2\xC0\t1\r\n\r\n",
  };
  for (const std::string& head : taken) {
    SCOPED_TRACE(head);
    const RawExchange r = Exchange(port_, head + next);
    EXPECT_EQ(Count(r.octets, "HTTP/1.1 200 "), 1) << r.octets.substr(0, 400);
    EXPECT_EQ(Count(r.octets, "HTTP/1.1 404 "), 1) << r.octets.substr(0, 400);
    EXPECT_TRUE(Tag(temp_).section_tx_is_entered.load());
    ReleaseTemp();
  }
  // HTTP/1.0 needs no Host.
  EXPECT_EQ(HttpRaw(port_, "GET /wd.php?Temp1 HTTP/1.0\r\n\r\n").status, 200);
}

// 64 connections that trickle their heads from four addresses (16 each, the most one address
// may hold) leave the server answering another client: each connection has its own thread.
TEST_F(HttpLimitsTest, SlowHeadsFromFourAddressesHoldNoOtherClient) {
  std::vector<std::unique_ptr<SlowClients>> slow;
  for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    slow.push_back(std::make_unique<SlowClients>(port_, 16, 2s, from));
    ASSERT_EQ(slow.back()->Opened(), 16);
  }
  std::this_thread::sleep_for(300ms);  // every one of them accepted and read from
  // A client that would give up after 3 s (the slow heads hold their threads for 10 s).
  const HttpReply r = HttpRaw(port_, "GET /wd.php?Temp1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 3,
                              "127.0.0.5");
  EXPECT_EQ(r.status, 200);
  for (const auto& s : slow) EXPECT_EQ(s->Closed(), 0);
}

// Large answers are handed over in pieces of about 64 KB as they are read or built: a static
// file (with its length), and the journal and archive pages (chunked, as the measurements
// page). What is sent is the whole file or the whole page.
TEST_F(HttpLimitsTest, LargeAnswersAreSentInPiecesAsTheyAreReadOrBuilt) {
  std::string journal, archive = "\"Время\";\"Temp1\";\r\n";
  for (int i = 0; journal.size() < (2u << 20); ++i) {
    journal += Utf8ToCp1251("15-03-2023 10:00:00 Событие <" + std::to_string(i) + "> & \"\r\n");
    archive += "15-03-2023 10:00:00;" + std::to_string(i) + ".125;\r\n";
  }
  dir_.Write("history/2023/03/15/reg.txt", journal);
  dir_.Write("history/2023/03/15/archiv.csv", archive);
  std::string picture(3u << 20, '\0');
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 7 + (i >> 16));
  dir_.Write("web/big.png", picture);
  const std::string day = "p_year=2023&p_mounth=3&p_day=15";
  struct Case {
    std::string document, query;
    bool sized;
  };
  const Case cases[] = {{"/big.png", "", true}, {"/reg.php", day, false}, {"/arch.php", day, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    const WebAnswer a = Get(c.document, c.query);
    ASSERT_EQ(a.body, WebAnswer::Body::Stream);
    std::string whole, piece;
    size_t pieces = 0, largest = 0;
    for (bool more = true; more;) {
      piece.clear();
      more = a.stream(piece);
      whole += piece;
      largest = std::max(largest, piece.size());
      ++pieces;
    }
    EXPECT_GT(pieces, 30u);
    EXPECT_LT(largest, kWebPieceBytes + 4096);
    if (c.sized) {
      EXPECT_EQ(whole, picture);
      EXPECT_EQ(a.length, static_cast<int64_t>(picture.size()));
    }
    const HttpReply r = HttpRequest(port_, "GET", c.document + (c.query.empty() ? "" : "?" + c.query));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, whole);
    EXPECT_EQ(r.Header("Transfer-Encoding"), c.sized ? "" : "chunked");
    if (c.sized) EXPECT_EQ(r.Header("Content-Length"), std::to_string(picture.size()));
  }
  // Every line of the journal is a row of its page, escaped.
  const std::string reg = Page("/reg.php", day);
  EXPECT_NE(reg.find("<td>1</td><td>15-03-2023 10:00:00 Событие &lt;0&gt; &amp; &quot;</td>"), std::string::npos);
  EXPECT_EQ(Count(reg, "<tr class="), Count(Cp1251ToUtf8(journal), "\r\n"));
}

}  // namespace
}  // namespace tamrel::test
