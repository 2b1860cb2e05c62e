// Headless Chromium against the real gateway on 127.0.0.1. Each test runs itself again inside
// a network namespace of its own that has the loopback interface alone (unshare --net, then
// ip link set lo up): the gateway and the browser are started there, so the browser reaches
// no address but the gateway. Where the namespace cannot be made the test is skipped with the
// reason. Screenshots of two pages are left in the build folder for a person to look at.
#include <modbus.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/codepage.h"
#include "tests/support/gateway_process.h"
#include "tests/support/gpr_builder.h"
#include "tests/support/http_client.h"
#include "tests/support/iec104_master.h"
#include "tests/support/tempdir.h"

namespace tamrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kBinary = std::string(TAMREL_BINARY_DIR) + "/tamrel";
const std::string kShots = std::string(TAMREL_BINARY_DIR) + "/web_screenshots";
constexpr const char* kInside = "TAMREL_WEB_NETNS";
constexpr int kWebPort = 8080, kIecPort = 2404, kMbPort = 1502, kCa = 1;
// Markup that would mark the page if a browser ever ran it.
const std::string kPayload = "<img src=x onerror=\"document.body.setAttribute('data-pwned','1')\">";

// Runs a shell command; its standard output (standard error is dropped) and exit status.
std::string Shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int st = ::pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
  return out;
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

enum class Where { Inside, RanInside, Skip };

// Outside the namespace: runs the current test again inside one of its own. Inside: the
// caller goes on with the test's body. `why` tells a skip's reason.
Where InOwnNetworkNamespace(std::string& why) {
  if (const char* e = std::getenv(kInside); e && std::string(e) == "1") return Where::Inside;
  if (Shell("command -v chromium").empty()) {
    why = "chromium is not installed (tools/install-deps.sh installs it)";
    return Where::Skip;
  }
  int probe = 0;
  Shell("unshare --net -- sh -c 'ip link set lo up'", &probe);
  if (probe != 0) {
    why = "'unshare --net' with 'ip link set lo up' is not permitted in this environment, so the "
          "browser cannot be kept off the network: browser tests skipped";
    return Where::Skip;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    ADD_FAILURE() << "cannot find the test executable";
    return Where::RanInside;
  }
  self[n] = 0;
  int status = 0;
  const std::string out = Shell(std::string(kInside) + "=1 unshare --net -- sh -c 'ip link set lo up && exec \"$0\" \"$@\"' " +
                                Quote(self) + " --gtest_filter=" + Quote(filter) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  return Where::RanInside;
}

// An internal tag of an object: a measurement in a Modbus register, or a journaled discrete
// signal in a coil (no register when `reg` is -1).
test::GprTag ObjectTag(const char* name, const char* object, const std::string& rus, bool discrete, int reg) {
  test::GprTag t;
  t.perem = name;
  t.Rus_name = rus;
  t.Obj_Rus_Name = object;
  t.slot = kSlotInternal;
  t.diskr_perem = discrete;
  t.analog_perem = !discrete;
  t.MB_NomerReg = reg;
  t.MB_TypeReg = reg < 0 ? -1 : discrete ? 0 : 4;
  t.Arch_Ghurnal = discrete;
  return t;
}

// The project: two objects with measurements, a journaled door contact written over Modbus,
// and a measurement whose name is markup.
test::GprBuilder Project() {
  test::GprBuilder b;
  TProjectConfig& c = b.cfg;
  c.StationAddress = kCa;
  c.Web_enabled = true;
  c.Web_port = kWebPort;
  c.IEC104_slave_enabled = true;
  c.IEC104_port = kIecPort;
  c.MB_slave_tcp1_on = true;
  c.MB_slave_tcp1_port = kMbPort;
  auto add = [&](const char* name, const char* object, const std::string& rus, bool discrete, int reg) {
    b.tags.push_back(ObjectTag(name, object, rus, discrete, reg));
  };
  add("P_in", "Подстанция 1", "Давление на входе", false, 100);
  add("T_oil", "Подстанция 1", "Температура масла", false, 101);
  add("Evil", "Подстанция 1", kPayload, false, 102);
  add("U_ab", "Подстанция 2", "Напряжение AB", false, 103);
  add("Door", "Подстанция 1", "Дверь шкафа", true, 10);
  return b;
}

// A project with the web server alone, for the tags a test adds.
test::GprBuilder WebOnlyProject() {
  test::GprBuilder b;
  b.cfg.StationAddress = kCa;
  b.cfg.Web_enabled = true;
  b.cfg.Web_port = kWebPort;
  return b;
}

// The gateway on a project, with the demo project's web folder.
class Gateway {
 public:
  explicit Gateway(test::GprBuilder project = Project()) : process_(kBinary, dir_.path(), false) {
    project.WriteTo(dir_.file("main.gpr"));
    fs::copy(std::string(TAMREL_SOURCE_DIR) + "/examples/demo/web", dir_.file("web"),
             fs::copy_options::recursive);
  }
  bool Start() { return process_.Start(); }
  int Stop() { return process_.Stop(); }
  std::string Log() const { return process_.Log(); }
  const test::TempProgramDir& Dir() const { return dir_; }

 private:
  test::TempProgramDir dir_;
  test::GatewayProcess process_;
};

class Browser {
 public:
  Browser() : profile_(fs::temp_directory_path() / ("tamrel-chromium-" + std::to_string(::getpid()))) {
    fs::remove_all(profile_);
    fs::create_directories(profile_);
  }
  ~Browser() { fs::remove_all(profile_); }
  // The DOM after the page has loaded (and run whatever it runs), as the browser serialises it.
  std::string Dom(const std::string& path) { return Shell(Command() + " --dump-dom " + Url(path)); }
  // The DOM once the page has had `ms` of time to run its scripts and loads.
  std::string DomAfter(const std::string& path, int ms) {
    return Shell(Command() + " --virtual-time-budget=" + std::to_string(ms) + " --dump-dom " + Url(path));
  }
  bool Screenshot(const std::string& path, const std::string& file) {
    Shell(Command() + " --window-size=1600,900 --screenshot=" + Quote(file) + " " + Url(path));
    return fs::exists(file) && fs::file_size(file) > 1000;
  }

 private:
  std::string Url(const std::string& path) const {
    return Quote("http://127.0.0.1:" + std::to_string(kWebPort) + path);
  }
  std::string Command() const {
    return "timeout 90 chromium --headless --no-sandbox --disable-gpu --no-first-run "
           "--disable-background-networking --disable-component-update --disable-sync "
           "--disable-quic --user-data-dir=" + Quote(profile_.string());
  }
  fs::path profile_;
};

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

TEST(WebBrowser, PagesInChromium) {
  std::string why;
  const Where where = InOwnNetworkNamespace(why);
  if (where == Where::Skip) GTEST_SKIP() << why;
  if (where == Where::RanInside) return;
  // Nothing but the loopback interface is here.
  const std::string links = Shell("ip -o link show");
  ASSERT_EQ(Count(links, "\n"), 1) << links;
  ASSERT_NE(links.find(": lo:"), std::string::npos) << links;

  Gateway gw;
  ASSERT_TRUE(gw.Start()) << gw.Log();
  // A master on the IEC 104 server, and the door contact switched on over Modbus: the change
  // goes into today's journal.
  test::Iec104Master master;
  ASSERT_TRUE(master.connect(kIecPort));
  ASSERT_TRUE(master.startdt());
  modbus_t* mb = modbus_new_tcp("127.0.0.1", kMbPort);
  modbus_set_slave(mb, kCa);
  ASSERT_EQ(modbus_connect(mb), 0);
  // The journal takes changes between valid values: the first write only gives the value.
  for (int v : {1, 0, 1}) {
    ASSERT_EQ(modbus_write_bit(mb, 10, v), 1);
    std::this_thread::sleep_for(100ms);
  }
  // Values for the measurements (registers 100..103).
  const uint16_t regs[] = {245, 63, 7, 10500};
  ASSERT_EQ(modbus_write_registers(mb, 100, 4, regs), 4);
  modbus_close(mb);
  modbus_free(mb);
  for (auto end = std::chrono::steady_clock::now() + 5s;
       std::chrono::steady_clock::now() < end &&
       test::HttpRequest(kWebPort, "GET", "/reg.php").body.find(Utf8ToCp1251("Дверь шкафа")) == std::string::npos;)
    std::this_thread::sleep_for(50ms);

  Browser browser;
  // The title arrives intact, the current page is marked, every measurement has its row.
  std::string dom = browser.Dom("/titek.php");
  EXPECT_NE(dom.find("<title>Текущие измерения. Web-интерфейс SCADA-системы Vexmora.</title>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<a href=\"titek.php\" class=\"current\">Измерения</a>"), std::string::npos);
  EXPECT_EQ(Count(dom, "class=\"current\""), 1);
  EXPECT_EQ(Count(dom, "<tr class=\"even\">") + Count(dom, "<tr class=\"odd\">"), 4);
  EXPECT_NE(dom.find("<td>P_in</td><td>Давление на входе</td><td>245</td><td>245</td><td>192</td><td>100</td>"),
            std::string::npos) << dom;
  // The markup in a name is text on the page and never ran.
  EXPECT_NE(dom.find("&lt;img src=x onerror=\"document.body.setAttribute('data-pwned','1')\"&gt;"),
            std::string::npos) << dom;
  EXPECT_EQ(dom.find("data-pwned=\"1\""), std::string::npos);
  EXPECT_EQ(dom.find("<img src=\"x\""), std::string::npos);

  // One group: its three measurements and the option selected.
  dom = browser.Dom("/titek.php?p_ti=Podstancia_1");
  EXPECT_EQ(Count(dom, "<tr class=\"even\">") + Count(dom, "<tr class=\"odd\">"), 3) << dom;
  EXPECT_NE(dom.find("<td>P_in</td>"), std::string::npos);
  EXPECT_NE(dom.find("<td>T_oil</td>"), std::string::npos);
  EXPECT_EQ(dom.find("<td>U_ab</td>"), std::string::npos);
  EXPECT_NE(dom.find("<option selected=\"\" value=\"Podstancia_1\">Подстанция 1"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("data-pwned=\"1\""), std::string::npos);

  // The journal line, read from the windows-1251 day file.
  dom = browser.Dom("/reg.php");
  EXPECT_NE(dom.find("<title>Журнал событий. Web-интерфейс SCADA-системы Vexmora.</title>"), std::string::npos);
  EXPECT_NE(dom.find("<a href=\"reg.php\" class=\"current\">Журнал</a>"), std::string::npos);
  EXPECT_NE(dom.find("Подстанция 1 Дверь шкафа Отключение </td>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("Подстанция 1 Дверь шкафа Включение </td>"), std::string::npos);

  // The master's connection and record on the IEC 104 page (a master that answers: the
  // first one has not read its link since, and may have been dropped by its link tests).
  test::Iec104Master live;
  ASSERT_TRUE(live.connect(kIecPort));
  ASSERT_TRUE(live.startdt());
  dom = browser.Dom("/cli.php");
  EXPECT_NE(dom.find("<td>127.0.0.1</td>"), std::string::npos) << dom;
  EXPECT_NE(dom.find(": 127.0.0.1</td>"), std::string::npos) << dom;  // "Name<n>: 127.0.0.1"
  // The Modbus client has gone, and nothing came over the outgoing link: no slot has a last
  // reception to show.
  dom = browser.Dom("/mb.php");
  EXPECT_NE(dom.find("<p>Порт 1</p>"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<td>ClientMB1</td>"), std::string::npos) << dom;

  // For a person to look at.
  fs::create_directories(kShots);
  EXPECT_TRUE(browser.Screenshot("/titek.php", kShots + "/titek.png"));
  EXPECT_TRUE(browser.Screenshot("/reg.php", kShots + "/reg.png"));
  EXPECT_EQ(gw.Stop(), 0);
  EXPECT_FALSE(gw.Dir().Exists("error_s.log")) << gw.Dir().Read("error_s.log");
}

// The current values page's own form, as a user works it: a page of the web folder (same
// origin) shows the measurements page in a frame, chooses an object whose name holds a '/'
// (power naming: "ТП 10/0,4 кВ") and presses the form's button; the browser encodes the
// choice as it encodes any form, and the page in the frame is then copied out.
TEST(WebBrowser, TheObjectFormShowsTheChosenObjectsRows) {
  std::string why;
  const Where where = InOwnNetworkNamespace(why);
  if (where == Where::Skip) GTEST_SKIP() << why;
  if (where == Where::RanInside) return;

  test::GprBuilder b = WebOnlyProject();
  auto add = [&](const char* name, const char* object) { b.tags.push_back(ObjectTag(name, object, name, false, -1)); };
  add("I_tp1", "ТП 10/0,4 кВ");
  add("U_tp1", "ТП 10/0,4 кВ");
  add("I_rp", "РП 6 кВ [секция 1|2]");
  add("U_ps", "Подстанция 1");
  Gateway gw(b);
  gw.Dir().Write("web/form.html", Utf8ToCp1251(R"(<!DOCTYPE html>
<html><head><meta charset="windows-1251"><title>form</title></head><body>
<iframe id="f" src="titek.php"></iframe>
<pre id="errors"></pre>
<script>
window.onerror = function (m) { document.getElementById('errors').textContent += m + '\n'; };
var f = document.getElementById('f');
var submitted = false;
f.onload = function () {
  var d = f.contentDocument;
  if (!submitted) {
    submitted = true;
    var sel = d.querySelector('select[name=p_ti]');
    for (var i = 0; i < sel.options.length; i++)
      if (sel.options[i].text.trim() === 'ТП 10/0,4 кВ') sel.selectedIndex = i;
    d.querySelector('input[type=submit]').click();
    return;
  }
  var out = document.createElement('pre');
  out.id = 'result';
  var lines = ['query ' + d.location.search];
  var sel = d.querySelector('select[name=p_ti]');
  lines.push('selected ' + sel.options[sel.selectedIndex].text.trim());
  d.querySelectorAll('tr').forEach(function (tr, k) {
    if (k > 0) lines.push('row ' + tr.cells[2].textContent);
  });
  out.textContent = lines.join('\n');
  document.body.appendChild(out);
};
</script></body></html>
)"));
  ASSERT_TRUE(gw.Start()) << gw.Log();
  Browser browser;
  const std::string dom = browser.DomAfter("/form.html", 10000);
  const size_t p = dom.find("<pre id=\"result\">");
  ASSERT_NE(p, std::string::npos) << dom;
  const std::string result = dom.substr(p, dom.find("</pre>", p) - p);
  EXPECT_NE(result.find("query ?p_ti=TP_10%2F0_4_kV"), std::string::npos) << result;
  EXPECT_NE(result.find("selected ТП 10/0,4 кВ"), std::string::npos) << result;
  EXPECT_EQ(Count(result, "row "), 2) << result;
  EXPECT_NE(result.find("row I_tp1"), std::string::npos) << result;
  EXPECT_NE(result.find("row U_tp1"), std::string::npos) << result;
  EXPECT_EQ(gw.Stop(), 0);
}

// A Cyrillic tag's lock taken and released from the browser by the tag's name, which the
// browser sends percent-encoded in UTF-8: the life page lists the tag as locked meanwhile, the
// measurements page shows its lock held and the watchdog finds it. The windows-1251 escapes
// of an old form or script name it as well.
TEST(WebBrowser, ACyrillicTagIsLockedAndReleasedByItsName) {
  std::string why;
  const Where where = InOwnNetworkNamespace(why);
  if (where == Where::Skip) GTEST_SKIP() << why;
  if (where == Where::RanInside) return;

  test::GprBuilder b = WebOnlyProject();
  b.tags.push_back(ObjectTag("Ток_ввода", "Подстанция 1", "Ток ввода", false, -1));
  Gateway gw(b);
  ASSERT_TRUE(gw.Start()) << gw.Log();
  const std::string held = "<p>  1  Ток_ввода is locked</p>";
  auto page = [](const std::string& target) { return Cp1251ToUtf8(test::HttpRequest(kWebPort, "GET", target).body); };
  Browser browser;
  browser.Dom("/crit_sect.php?Ток_ввода");
  EXPECT_NE(page("/life.php").find(held), std::string::npos) << page("/life.php");
  EXPECT_NE(page("/titek.php").find("<td>Захвачена</td>"), std::string::npos);
  // The tag has no value yet: the lookup found it ("NULL"), not nothing ("").
  EXPECT_NE(browser.Dom("/wd.php?Ток_ввода").find("\"tag\":\"NULL\""), std::string::npos);
  browser.Dom("/sbros_sect.php?Ток_ввода");
  EXPECT_EQ(page("/life.php").find(held), std::string::npos);
  EXPECT_EQ(page("/titek.php").find("<td>Захвачена</td>"), std::string::npos);
  page("/crit_sect.php?%D2%EE%EA_%E2%E2%EE%E4%E0");
  EXPECT_NE(page("/life.php").find(held), std::string::npos);
  page("/sbros_sect.php?%D2%EE%EA_%E2%E2%EE%E4%E0");
  EXPECT_EQ(page("/life.php").find(held), std::string::npos);
  EXPECT_EQ(gw.Stop(), 0);
  EXPECT_FALSE(gw.Dir().Exists("error_s.log")) << gw.Dir().Read("error_s.log");
}

}  // namespace
}  // namespace tamrel
