// Pages built on many connection threads while sources store values, maintenance actions
// take and release tag locks and the lock watchdog runs: no race, every answer complete.
// Also run under ThreadSanitizer.
#include <atomic>
#include <thread>
#include <vector>

#include "core/tag_maintenance.h"
#include "core/value_path.h"
#include "tests/support/http_client.h"
#include "tests/web/web_fixture.h"
#include "web_interface/http_server.h"

// The HTTP library is Debian's shared build, which ThreadSanitizer cannot instrument: it sees
// the library's memory accesses through its interceptors but none of the library's own
// synchronisation, and reports them as races. Reports from inside that library are left out;
// everything of ours around it stays checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}

namespace tamrel::test {
namespace {

std::string Fetch(int port, const std::string& target) {
  return HttpRequest(port, "GET", target).body;
}

class WebConcurrencyTest : public WebTest {};

TEST_F(WebConcurrencyTest, PagesWhileValuesAndLocksChange) {
  constexpr int kTags = 200;
  for (int i = 1; i <= kTags; ++i)
    AddWebTag("T" + std::to_string(i), i % 2 ? "Объект А" : "Объект Б", i % 3 == 0);
  Ready();
  THttpServer::Options o;
  o.bind_address = "127.0.0.1";
  THttpServer server(WebDir(), o);
  server.Start(0);
  const int port = server.Port();

  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  // Two sources storing values.
  for (int s = 0; s < 2; ++s) {
    ts.emplace_back([&, s] {
      for (int k = 0; !stop; ++k) {
        const int n = 1 + (k * 7 + s) % kTags;
        Set_val_from_source("T" + std::to_string(n), n, std::to_string(k % 100) + ".125", 192, Now(), Now());
      }
    });
  }
  // Maintenance actions and the lock watchdog.
  ts.emplace_back([&] {
    for (int k = 0; !stop; ++k) {
      const std::string name = "T" + std::to_string(1 + k % kTags);
      Fetch(port, "/crit_sect.php?" + name);
      Fetch(port, k % 5 ? "/sbros_sect.php?" + name : "/sbros_sect_all.php");
    }
  });
  ts.emplace_back([&] {
    while (!stop) {
      Core().Last_crit_sections_check_time = 0;
      Check_crit_sections();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Eight readers.
  std::atomic<int> pages{0}, broken{0};
  const char* targets[] = {"/titek.php", "/tstek.php?p_ti=Obekt_A", "/life.php", "/wd.php?T5",
                           "/log.php?write_to_tags=1", "/log.php?write_to_tags=0", "/cli.php", "/mb.php"};
  for (int r = 0; r < 8; ++r) {
    ts.emplace_back([&, r] {
      for (int k = 0; k < 15; ++k) {
        const std::string body = Fetch(port, targets[(r + k) % 8]);
        ++pages;
        const bool whole = body.find("</html>") != std::string::npos || body.find("\"tag\"") != std::string::npos;
        if (!whole) ++broken;
      }
    });
  }
  for (size_t i = ts.size() - 8; i < ts.size(); ++i) ts[i].join();
  stop = true;
  for (size_t i = 0; i < ts.size() - 8; ++i) ts[i].join();
  server.Stop();
  EXPECT_EQ(pages.load(), 8 * 15);
  EXPECT_EQ(broken.load(), 0);
  for (int i = 1; i <= kTags; ++i) Tag(i).section_tx.ForceRelease();
}

}  // namespace
}  // namespace tamrel::test
