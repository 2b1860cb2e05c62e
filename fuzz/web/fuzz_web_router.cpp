// The router on arbitrary requests: the first line of the input is the request path, the
// rest the query. No input may crash a builder, and a static answer never comes from outside
// the web folder (a file beside it and a link out of it are there to be found).
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/progdir.h"
#include "core/tag.h"
#include "web_interface/router.h"
#include "web_interface/tx_groups.h"

namespace {

const std::string kSecret = "secret outside the web folder";

void Put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string Setup() {
  char tmpl[] = "/tmp/fuzz-web-XXXXXX";
  static const std::string dir = ::mkdtemp(tmpl);
  std::atexit([] { std::filesystem::remove_all(dir); });
  tamrel::SetProgramDir(dir);
  ::mkdir((dir + "/web").c_str(), 0755);
  ::mkdir((dir + "/web/css").c_str(), 0755);
  Put(dir + "/web/css/style.css", "body {}");
  Put(dir + "/web/logo.png", "\x89PNG");
  Put(dir + "/web/index-7.html", "<p>x</p>");
  Put(dir + "/outside.css", kSecret);
  Put(dir + "/main.gpr", kSecret);
  ::symlink("../outside.css", (dir + "/web/link.css").c_str());
  tamrel::CoreContext& c = tamrel::Core();
  const char* names[] = {"Temp1", "Door", "x<y"};
  for (int n = 1; n <= 3; ++n) {
    tamrel::Tx2& t = c.Tx_arr[n];
    t.perem = names[n - 1];
    t.Obj_Rus_Name = n == 2 ? "Подстанция 1" : "Щит №2";
    t.diskr_perem = n == 2;
    tamrel::TagGuard g(t);
    t.Text(g) = n == 3 ? "<b>" : "1.2345";
  }
  c.EndLoad(3);
  tamrel::PrepareTagGroups();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tamrel;
  static const std::string dir = Setup();
  static const std::atomic<bool> stopping{true};  // a lock take never waits here
  std::string in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string document = in.substr(0, nl);
  const std::string query = nl == std::string::npos ? std::string() : in.substr(nl + 1);
  // The log of the exception test would only grow.
  if (document.find("/except.php") != std::string::npos) return 0;
  const WebAnswer a = WebCommandGet("GET", document, query, WebSite{dir + "/web", &stopping});
  // Every static file, picture or text, is sent from the file: what is read is what is sent.
  if (WholeBody(a).find(kSecret) != std::string::npos) std::abort();
  for (int n = 1; n <= 3; ++n) Core().Tx_arr[n].section_tx.ForceRelease();
  return 0;
}
