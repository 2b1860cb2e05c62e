/*
 * Sets up and tears down the web tests. For each test, the fixture resets the project config and
 * the save flags, and registers the fake archive and status views in the global registries. On
 * teardown it clears those registries again. Tests add tags and values, call Ready so the tag
 * groups exist, and then call the router directly. Page turns a streamed page back from
 * windows-1251, and Body cuts out the lines between the banner's container and the footer.
 */
#include "tests/web/web_fixture.h"

#include <cstdio>

#include "core/codepage.h"
#include "core/config.h"
#include "core/log.h"
#include "core/progdir.h"
#include "web_interface/tx_groups.h"

namespace tamrel::test {

std::string FakeArchive::Day_file_path(int year, int month, int day, const std::string& file_name) {
  char buf[64];
  // The day folder is zero-padded; for example, year 7, month 3, day 5 gives
  // "/history/0007/03/05/".
  std::snprintf(buf, sizeof buf, "/history/%04d/%02d/%02d/", year, month, day);
  return ProgramDir() + buf + file_name;
}

void FakePlugins::StartSaveLog(int slot, const std::string& folder) {
  log_starts.push_back(std::to_string(slot) + " " + folder);
  // Every slot with a matching number is marked, duplicates included; an unknown slot is only
  // recorded in log_starts.
  for (auto& s : slots)
    if (s.slot == slot) s.save_plg_start = true;
}

void FakePlugins::StopSaveLog(int slot) {
  for (auto& s : slots)
    if (s.slot == slot) s.save_plg_start = false;
}

WebTest::WebTest() {
  MutableConfig() = TProjectConfig{};
  Save_obmen_101_flag = false;
  Save_Obmen_v_File_flag = false;
  Consumers().archive.Set(&archive_);
  StatusViewRegistry& v = StatusViews();
  v.iec104.Set(&iec104_);
  v.modbus_slave.Set(&mb_);
  v.polling.Set(&polling_);
  v.opcua_clients.Set(&ua_);
  v.plugins.Set(&plugins_);
  v.mqtt.Set(&mqtt_);
  v.db_locks.Set(&db_);
}

WebTest::~WebTest() {
  // The registries are emptied while the fakes they point to, which are members, still exist.
  StatusViews().ResetAll();
  Consumers().ResetAll();
  Save_obmen_101_flag = false;
  Save_Obmen_v_File_flag = false;
  MutableConfig() = TProjectConfig{};
}

int WebTest::AddWebTag(const std::string& name, const std::string& object, bool discrete,
                       const std::string& rus_name) {
  const int n = AddTag(name);
  Tx2& t = Tag(n);
  t.Obj_Rus_Name = object;
  // An empty rus_name falls back to the tag's own name.
  t.Rus_name = rus_name.empty() ? name : rus_name;
  t.diskr_perem = discrete;
  t.analog_perem = !discrete;
  return n;
}

void WebTest::SetValue(int n, const std::string& text, uint8_t quality) {
  Tx2& t = Tag(n);
  TagGuard g(t);
  t.Text(g) = text;
  t.Quality(g) = quality;
}

void WebTest::Ready() {
  Load();
  PrepareTagGroups();
}

WebAnswer WebTest::Get(const std::string& document, const std::string& query) {
  return WebCommandGet("GET", document, query, WebSite{WebDir(), &stopping_});
}

std::string WebTest::Page(const std::string& document, const std::string& query) {
  const WebAnswer a = Get(document, query);
  // A Text answer already holds UTF-8; only a streamed body is converted back.
  return a.body == WebAnswer::Body::Stream ? Cp1251ToUtf8(WholeBody(a)) : a.content;
}

std::vector<std::string> WebTest::Body(const std::string& document, const std::string& query) {
  const std::string page = Page(document, query);
  const std::string open = "      <div class=\"container_12\">\r\n";
  size_t a = page.find("<section class=\"main-banner\">");
  if (a == std::string::npos) return {};
  a = page.find(open, a);
  if (a == std::string::npos) return {};
  a += open.size();
  // The footer is searched from the page start, so the b < a check below rejects a footer found
  // before the container.
  const size_t b = page.find("\r\n      </div>\r\n    </section>\r\n  </section>\r\n  <footer>");
  std::vector<std::string> lines;
  if (b == std::string::npos || b < a) return lines;
  const std::string body = page.substr(a, b - a);
  size_t pos = 0;
  // A body ending in CR LF yields a trailing empty line, and an empty body yields one empty line;
  // "x\r\ny" gives {"x", "y"}.
  while (pos <= body.size()) {
    size_t e = body.find("\r\n", pos);
    if (e == std::string::npos) e = body.size();
    lines.push_back(body.substr(pos, e - pos));
    pos = e + 2;
  }
  return lines;
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  // Each search resumes past the previous match, so overlapping matches are not counted:
  // Count("aaa", "aa") is 1.
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + part.size())) ++n;
  return n;
}

}  // namespace tamrel::test
