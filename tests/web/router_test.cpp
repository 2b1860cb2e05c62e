// The router and the page frame without a socket: every route, the titles and the marked
// navigation item, the static files of the web folder and what is refused.
#include <sys/stat.h>
#include <unistd.h>

#include "core/codepage.h"
#include "tests/web/web_fixture.h"

namespace tamrel::test {
namespace {

class RouterTest : public WebTest {
 protected:
  RouterTest() {
    AddWebTag("Temp1", "Подстанция 1", false);
    AddWebTag("Door", "Подстанция 1", true);
    Ready();
    dir_.Write("web/css/style.css", "body { color: red; }");
    dir_.Write("web/a.css.js", "var a = 1;");
    dir_.Write("web/logo.png", "\x89PNG\r\n");
    dir_.Write("web/logo.PNG", "\x89PNG\r\n");
    dir_.Write("web/img/p.gif", "GIF89a");
    dir_.Write("web/img/p.jpg", "\xFF\xD8\xFF");
    dir_.Write("web/readme.txt", "text");
    dir_.Write("web/main.gpr.html", "<p>x</p>");
    dir_.Write("web/index-7.html", Utf8ToCp1251("<p>О программе</p>"));
    dir_.Write("secret.css", "secret");
    dir_.Write("main.gpr", "project");
  }
};

// What every route answers: the content type, the cache directive and a line of the page.
TEST_F(RouterTest, EveryRouteAnswersItsPage) {
  struct Row {
    const char* document;
    const char* query;
    const char* type;    // "" for no content
    const char* cache;
    const char* marker;  // a text the page holds
  };
  const Row rows[] = {
      {"/", "", "text/html", "no-cache", "<FORM ACTION=titek.php METHOD=GET>"},
      {"/titek.php", "p_ti=all", "text/html", "no-cache", "<th>Имя измерения</th>"},
      {"/tstek.php", "", "text/html", "no-cache", "<FORM ACTION=tstek.php METHOD=GET>"},
      {"/reg.php", "", "text/html", "no-cache", "<FORM ACTION=reg.php METHOD=GET>"},
      {"/alarm.php", "", "text/html", "no-cache", "<th>Приоритет</th>"},
      {"/cli.php", "", "text/html", "no-cache", "<th>isConnect</th>"},
      {"/mb.php", "", "text/html", "no-cache", "<p>Порт 1</p>"},
      {"/mbd.php", "", "text/html", "no-cache", "<footer>"},
      {"/mbcli.php", "", "text/html", "no-cache", "    kol_mb_serv =  0"},
      {"/log.php", "", "text/html", "no-cache", "    <p>Драйверы  </p>"},
      {"/life.php", "", "text/html", "no-cache", "  <p>  main_zint_lifebit =  0</p>"},
      {"/arch.php", "", "text/html", "no-cache", "<FORM ACTION=arch.php METHOD=GET>"},
      {"/wd.php", "Temp1", "text/html", "no-cache", "\"tag\":\"NULL\""},
      {"/x/wd.php", "", "text/html", "no-cache", "\"plugins\":[],"},
      {"/wd.php.bak", "", "text/html", "no-cache", "\"opc_ua_clients\":[],"},
      {"/index-7.html", "", "text/html", "no-cache", "<p>"},
      {"/css/style.css", "", "text/css", "", "color: red"},
      {"/a.css.js", "", "application/x-javascript", "", "var a"},
      {"/except.php", "", "", "", ""},
      {"/crit_sect.php", "Temp1", "", "", ""},
      {"/sbros_sect.php", "Temp1", "", "", ""},
      {"/sbros_sect_all.php", "", "", "", ""},
      {"/zavis_plugin.php", "", "", "", ""},
      {"/TITEK.PHP", "", "", "", ""},
      {"/nothing.css", "", "", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.document) + "?" + r.query);
    const WebAnswer a = Get(r.document, r.query);
    if (!*r.type) {
      EXPECT_TRUE(a.Empty());
      continue;
    }
    EXPECT_EQ(a.contentType, r.type);
    EXPECT_EQ(a.cacheControl, r.cache);
    EXPECT_NE(Page(r.document, r.query).find(r.marker), std::string::npos) << Page(r.document, r.query);
  }
  // The watchdog document and the maintenance actions have no frame.
  EXPECT_EQ(Page("/wd.php").find("<html"), std::string::npos);
  // "/index-7.html" is sent as the file's octets (windows-1251), read as they are sent.
  const WebAnswer index = Get("/index-7.html");
  EXPECT_EQ(index.body, WebAnswer::Body::Stream);
  EXPECT_EQ(WholeBody(index), Utf8ToCp1251("<p>О программе</p>"));
  EXPECT_EQ(index.length, static_cast<int64_t>(Utf8ToCp1251("<p>О программе</p>").size()));
}

TEST_F(RouterTest, TitleAndCurrentNavigationItemFollowTheDocument) {
  struct Row {
    const char* document;
    const char* title;    // "" for no title element
    const char* current;  // the marked navigation target, "" for none
  };
  const std::string brand = "Web-интерфейс SCADA-системы Vexmora.";
  const Row rows[] = {
      {"/", "Текущие измерения. ", "titek.php"},
      {"/titek.php", "Текущие измерения. ", "titek.php"},
      {"/tstek.php", "Текущие сигналы. ", "tstek.php"},
      {"/reg.php", "Журнал событий. ", "reg.php"},
      {"/alarm.php", "Текущие аварии. ", ""},
      {"/arch.php", "Архив измерений. ", "arch.php"},
      {"/mb.php", "Клиенты Modbus.", "mb.php"},
      {"/cli.php", "Клиенты МЭК-104.", "cli.php"},
      {"/log.php", "", ""},
      {"/life.php", "", ""},
      {"/mbd.php", "", ""},
      {"/mbcli.php", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.document);
    const std::string page = Page(r.document);
    if (*r.title) {
      const std::string t = r.title;
      const std::string line = "  <title>" + (t.back() == ' ' ? t + brand : t) + "</title>\r\n";
      EXPECT_NE(page.find(line), std::string::npos) << page.substr(0, 300);
    } else {
      EXPECT_EQ(page.find("<title>"), std::string::npos);
    }
    EXPECT_EQ(Count(page, "class=\"current\""), *r.current ? 1 : 0);
    if (*r.current) {
      EXPECT_NE(page.find(std::string("<li><a href=\"") + r.current + "\" class=\"current\">"),
                std::string::npos);
    }
    EXPECT_EQ(page.rfind("<!DOCTYPE html>\r\n<html lang=\"ru\">\r\n<head>\r\n", 0), 0u);
    EXPECT_NE(page.find("<meta charset=\"Windows-1251\">"), std::string::npos);
    EXPECT_EQ(page.substr(page.size() - 16), "</body>\r\n</html>");
  }
}

TEST_F(RouterTest, StaticFilesOnlyResolveInsideTheWebFolder) {
  ASSERT_EQ(::symlink("../secret.css", (WebDir() + "/out.css").c_str()), 0);
  ASSERT_EQ(::symlink("css/style.css", (WebDir() + "/in.css").c_str()), 0);
  ::mkdir((WebDir() + "/dir.css").c_str(), 0755);
  struct Row {
    std::string document;
    bool served;
  };
  const Row rows[] = {
      {"/css/style.css", true},
      {"/in.css", true},  // a link that stays inside
      {"/logo.png", true},
      {"/img/p.gif", true},
      {"/img/p.jpg", true},
      {"/logo.PNG", false},  // the extension tests are case-sensitive
      {"/readme.txt", false},
      {"/main.gpr", false},
      {"/../main.gpr", false},
      {"/../secret.css", false},
      {"/css/../../secret.css", false},
      {"/css/../style.css", false},     // any ".." step
      {"/..", false},
      {"/out.css", false},               // a link that leads out
      {"/css\\..\\..\\secret.css", false},
      {"/css\\style.css", false},
      {std::string("/css/style.css\0.png", 19), false},
      {std::string("/\0../secret.css", 15), false},
      {"/main.gpr.html", false},  // names a project file
      {"/x/Modbus.cfg.css", false},
      {"/test.cfg.js", false},
      {"/dir.css", false},  // a folder
      {"/%2e%2e/secret.css", false},  // (the server decodes; encoded it names no file)
      {"//etc/passwd.css", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.document);
    const WebAnswer a = WebStaticFile(r.document, WebDir());
    EXPECT_EQ(!a.Empty(), r.served) << a.content;
  }
  // Pictures and text files alike are sent as the file's octets, read as they are sent, with
  // the file's length.
  const WebAnswer png = WebStaticFile("/logo.png", WebDir());
  EXPECT_EQ(png.body, WebAnswer::Body::Stream);
  EXPECT_EQ(png.contentType, "image/png");
  const std::string octets = dir_.Read("web/logo.png");
  EXPECT_EQ(WholeBody(png), octets);
  EXPECT_EQ(png.length, static_cast<int64_t>(octets.size()));
  EXPECT_EQ(WebStaticFile("/img/p.gif", WebDir()).contentType, "image/gif");
  EXPECT_EQ(WebStaticFile("/img/p.jpg", WebDir()).contentType, "image/jpeg");
  const WebAnswer css = WebStaticFile("/css/style.css", WebDir());
  EXPECT_EQ(css.body, WebAnswer::Body::Stream);
  EXPECT_EQ(WholeBody(css), dir_.Read("web/css/style.css"));
  // Through the router a traversal is refused the same way.
  EXPECT_TRUE(Get("/../main.gpr").content.empty());
  EXPECT_TRUE(Get("/main.gpr").content.empty());
}

TEST_F(RouterTest, MissingIndexPageAnswersNothing) {
  ::unlink((WebDir() + "/index-7.html").c_str());
  EXPECT_TRUE(Get("/index-7.html").content.empty());
}

}  // namespace
}  // namespace tamrel::test
