// The HTTP server on the loopback address: what the request handler makes of the router's
// answer (status, charset, cache directive, file bodies), the raw query string, the decoded
// path with traversal attempts as a client can send them, a failing builder, and a stop that
// ends waiting requests and joins every connection thread.
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/codepage.h"
#include "core/config.h"
#include "host/facades.h"
#include "core/tag.h"
#include "tests/support/http_client.h"
#include "tests/support/wait.h"
#include "tests/web/web_fixture.h"
#include "web_interface/http_server.h"
#include "web_interface/web_facade.h"

namespace tamrel::test {
namespace {

using Reply = HttpReply;


class HttpServerTest : public WebTest {
 protected:
  HttpServerTest() {
    temp_ = AddWebTag("Temp1", "Подстанция 1", false, "Температура");
    AddWebTag("Temp2", "Подстанция 2", false);
    Ready();
    SetValue(temp_, "21.5");
    dir_.Write("web/css/style.css", "body { content: \"\xC0\"; }");  // a windows-1251 octet
    dir_.Write("web/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    dir_.Write("web/x.html", Utf8ToCp1251("<p>Привет</p>"));
    dir_.Write("main.gpr", "project");
    THttpServer::Options o;
    o.bind_address = "127.0.0.1";
    server_ = std::make_unique<THttpServer>(WebDir(), o);
    server_->Start(0);
    port_ = server_->Port();
  }
  ~HttpServerTest() override {
    server_->Stop();
    Tag(temp_).section_tx.ForceRelease();
  }
  Reply GetRaw(const std::string& target) { return HttpRequest(port_, "GET", target); }

  int temp_;
  std::unique_ptr<THttpServer> server_;
  int port_ = 0;
};

TEST_F(HttpServerTest, PagesAreSentInWindows1251WithoutCaching) {
  const Reply r = GetRaw("/titek.php");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=windows-1251");
  EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(r.body, Utf8ToCp1251(Page("/titek.php")));
  EXPECT_NE(r.body.find(Utf8ToCp1251("<title>Текущие измерения. ")), std::string::npos);
  EXPECT_NE(r.body.find(Utf8ToCp1251("<td>Температура</td>")), std::string::npos);
}

TEST_F(HttpServerTest, RawQueryReachesTheRouterAsItStands) {
  Reply r = GetRaw("/wd.php?Temp1");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"tag\":\"21.5\""), std::string::npos) << r.body;
  r = GetRaw("/titek.php?p_ti=Podstancia_2");
  EXPECT_NE(r.body.find("<td>Temp2</td>"), std::string::npos);
  EXPECT_EQ(r.body.find("<td>Temp1</td>"), std::string::npos);
  // Every method is answered the same way.
  r = HttpRequest(port_, "POST", "/wd.php?Temp1", "a=b");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"tag\":\"21.5\""), std::string::npos);
  // The query reaches the page as it stands, and the page decodes a name that is not found
  // as it stands.
  EXPECT_NE(GetRaw("/wd.php?Temp%31").body.find("\"tag\":\"21.5\""), std::string::npos);
}

TEST_F(HttpServerTest, StaticFilesAreSentAsTheirOctets) {
  Reply r = GetRaw("/css/style.css");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/css");
  EXPECT_EQ(r.Header("Cache-Control"), "");
  EXPECT_EQ(r.body, "body { content: \"\xC0\"; }");
  r = GetRaw("/logo.png");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "image/png");
  EXPECT_EQ(r.body, std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  r = GetRaw("/x.html");
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=windows-1251");
  EXPECT_EQ(r.body, Utf8ToCp1251("<p>Привет</p>"));
}

TEST_F(HttpServerTest, TraversalAttemptsAreRefused) {
  for (const char* target :
       {"/../main.gpr", "/%2e%2e/main.gpr", "/%2E%2E%2Fmain.gpr", "/css/..%2f..%2fmain.gpr",
        "/css%5c..%5c..%5cmain.gpr", "/css/style.css%00.png", "/%00", "/main.gpr", "/web/../main.gpr",
        "/..%5cmain.gpr", "/nothing.png", "/logo.PNG"}) {
    SCOPED_TRACE(target);
    const Reply r = GetRaw(target);
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(r.body.empty()) << r.body;
  }
}

TEST_F(HttpServerTest, MaintenanceActionsAnswer404WithNoBody) {
  const Reply r = GetRaw("/crit_sect.php?Temp1");
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.body.empty());
  EXPECT_TRUE(Tag(temp_).section_tx_is_entered.load());
  EXPECT_EQ(GetRaw("/sbros_sect.php?Temp1").status, 404);
  EXPECT_FALSE(Tag(temp_).section_tx.Held());
}

class ThrowingIec104 : public IIec104View {
 public:
  Iec104ClientsView Clients() override { throw std::runtime_error("pool gone"); }
};

TEST_F(HttpServerTest, FailingBuilderGetsTheServersErrorAnswerAndALogLine) {
  ThrowingIec104 bad;
  StatusViews().iec104.Set(&bad);
  const Reply r = GetRaw("/cli.php");
  StatusViews().iec104.Set(&iec104_);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.find("pool gone"), std::string::npos);
  EXPECT_NE(Cp1251ToUtf8(dir_.Read("log_service.txt")).find("Ошибка Web /cli.php pool gone"), std::string::npos);
  // The server goes on.
  EXPECT_EQ(GetRaw("/titek.php").status, 200);
}

TEST_F(HttpServerTest, ABlockedRequestHoldsUpNoOtherAndStopEndsIt) {
  // Another thread holds the tag's lock: the take waits on its connection thread.
  std::atomic<bool> go{false};
  std::thread holder([&] {
    Tag(temp_).EnterSectionTx();
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(WaitFor([&] { return Tag(temp_).section_tx.Held(); }));
  std::atomic<bool> answered{false};
  std::thread blocked([&] {
    GetRaw("/crit_sect.php?Temp1");
    answered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(answered.load());
  // Meanwhile other connections are served.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(GetRaw("/wd.php?Temp1").status, 200);
  // An idle connection (keep-alive, no request) does not hold the stop either.
  int idle = ConnectLoopback(port_);
  ASSERT_GE(idle, 0);
  const auto t0 = std::chrono::steady_clock::now();
  server_->Stop();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_TRUE(WaitFor([&] { return answered.load(); }));
  blocked.join();
  ::close(idle);
  EXPECT_LT(ConnectLoopback(port_), 0) << "still listening";
  go = true;
  holder.join();
}

TEST_F(HttpServerTest, StopIsSafeWithoutStartAndTwice) {
  THttpServer never(WebDir());
  never.Stop();
  never.Stop();
  server_->Stop();
  server_->Stop();
  EXPECT_FALSE(server_->Running());
  // A port that is taken cannot be bound: Start raises.
  THttpServer::Options o;
  o.bind_address = "127.0.0.1";
  THttpServer first(WebDir(), o);
  first.Start(0);
  THttpServer second(WebDir(), o);
  EXPECT_THROW(second.Start(static_cast<uint16_t>(first.Port())), std::runtime_error);
  second.Stop();
}

// The web step of the start refuses a port outside 1..65535 with its reason (the start step
// logs it) before any server is started: 0 no longer listens on a free port, 73616 no longer
// on 8080.
TEST_F(HttpServerTest, TheWebStepRefusesAPortOutsideTheRange) {
  host::Facades facades;
  PlugWebFacade(facades);
  MutableConfig().Web_enabled = true;
  for (int32_t port : {0, -1, 65536, 73616}) {
    SCOPED_TRACE(port);
    MutableConfig().Web_port = port;
    try {
      facades.web->Start(true);
      ADD_FAILURE() << "started";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "порт Web_port " + std::to_string(port) + " вне 1..65535, Web-сервер не запущен");
    }
    facades.web->Stop(true);
  }
}

}  // namespace
}  // namespace tamrel::test
