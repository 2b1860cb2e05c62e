#include "web_interface/router.h"

#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <sys/stat.h>

#include "core/ini.h"
#include "core/progdir.h"
#include "web_interface/page_frame.h"
#include "web_interface/pages.h"

namespace tamrel {

namespace {

bool Contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

using Builder = void (*)(const std::string& kind, const std::string& query, TPage& page);

WebAnswer FramedPage(const std::string& document, const std::string& kind,
                     const std::string& query, Builder build) {
  TPage page;
  WebPageHeader(document, page);
  if (build) build(kind, query, page);
  WebPageFooter(document, page);
  return {JoinPage(page), "no-cache", "text/html", WebAnswer::Body::Text, {}};
}

// A document whose steps stay below the web folder: no NUL, no backslash, no ".." step.
bool SafeDocument(const std::string& document) {
  if (document.find('\0') != std::string::npos || document.find('\\') != std::string::npos)
    return false;
  size_t start = 0;
  while (start <= document.size()) {
    size_t end = document.find('/', start);
    if (end == std::string::npos) end = document.size();
    if (document.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

// The resolved path of a regular file below the resolved web folder; "" otherwise (missing,
// not a regular file, or a link that leads out of the folder).
std::string ResolveInside(const std::string& path, const std::string& web_dir) {
  char root[PATH_MAX];
  char file[PATH_MAX];
  if (!::realpath(web_dir.c_str(), root) || !::realpath(path.c_str(), file)) return {};
  const std::string r = std::string(root) + "/";
  const std::string f = file;
  if (f.compare(0, r.size(), r) != 0) return {};
  struct stat st {};
  if (::stat(file, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return f;
}

}  // namespace

std::string ReadWebFile(const std::string& path) {
  std::string bytes;
  if (!ReadWholeFile(path, bytes)) throw std::runtime_error("cannot read " + path);
  return bytes;
}

WebSite ProgramWebSite(const std::atomic<bool>* stopping) {
  return {ProgramDir() + "/web", stopping};
}

WebAnswer WebStaticFile(const std::string& document, const std::string& web_dir) {
  if (!SafeDocument(document)) return {};
  if (Contains(document, "main.gpr") || Contains(document, "Modbus.cfg") ||
      Contains(document, "test.cfg"))
    return {};
  const std::string path = web_dir + (document.empty() || document[0] != '/' ? "/" : "") + document;
  // Each test looks anywhere in the path; a later match overrides an earlier one.
  std::string type;
  bool picture = false;
  struct Ext {
    const char* ext;
    const char* type;
    bool picture;
  };
  static constexpr Ext kExts[] = {
      {".css", "text/css", false},   {".html", "text/html", false}, {".js", "application/x-javascript", false},
      {".jpg", "image/jpeg", true},  {".gif", "image/gif", true},   {".png", "image/png", true},
  };
  for (const Ext& e : kExts) {
    if (Contains(path, e.ext)) {
      type = e.type;
      picture = e.picture;
    }
  }
  if (type.empty()) return {};
  const std::string file = ResolveInside(path, web_dir);
  if (file.empty()) return {};
  if (picture) return {file, "", type, WebAnswer::Body::FilePath, {}};
  return {ReadWebFile(file), "", type, WebAnswer::Body::Octets, {}};
}

std::string WholeBody(const WebAnswer& answer) {
  if (answer.body != WebAnswer::Body::Stream) return answer.content;
  std::string all, piece;
  for (bool more = true; more;) {
    piece.clear();
    more = answer.stream(piece);
    all += piece;
  }
  return all;
}

WebAnswer WebCommandGet(const std::string& command, const std::string& document,
                        const std::string& query, const WebSite& site, const WebRequest& request) {
  (void)command;
  const std::string& d = document;
  if (d == "/" || d == "/titek.php" || d == "/tstek.php") {
    WebAnswer a{{}, "no-cache", "text/html", WebAnswer::Body::Stream, {}};
    a.stream = WebPageTags(d, d == "/tstek.php" ? "ts" : "ti", query);
    return a;
  }
  if (d == "/reg.php") return FramedPage(d, "ti", query, WebPageReg);
  if (d == "/alarm.php") return FramedPage(d, "ti", query, WebPageAlarm);
  if (d == "/cli.php") return FramedPage(d, "ti", query, WebPageCli);
  if (d == "/mb.php") return FramedPage(d, "ti", query, WebPageMb);
  if (d == "/mbd.php") return FramedPage(d, "ti", query, nullptr);
  if (d == "/mbcli.php") return FramedPage(d, "ti", query, WebPageMbCli);
  if (d == "/log.php") return FramedPage(d, "ti", query, WebPageLog);
  if (d == "/life.php") return FramedPage(d, "ti", query, WebPageLife);
  if (Contains(d, "/wd.php")) {
    TPage page;
    WebPageWd(d, query, page);
    return {JoinPage(page), "no-cache", "text/html", WebAnswer::Body::Text, {}};
  }
  if (Contains(d, "/except.php")) {
    WebPageExcept();
    return {};
  }
  if (Contains(d, "/crit_sect.php")) {
    WebPageCritSect(d, query, TLockTakeWait{site.lock_take_wait_ms, site.stopping, request.client_gone});
    return {};
  }
  if (Contains(d, "/sbros_sect.php")) {
    WebPageSbrosSect(d, query);
    return {};
  }
  if (Contains(d, "/sbros_sect_all.php")) {
    WebPageSbrosSectAll();
    return {};
  }
  if (Contains(d, "/zavis_plugin.php")) {
    WebPageZavisPlugin();
    return {};
  }
  if (d == "/arch.php") return FramedPage(d, "ti", query, WebPageArch);
  if (d == "/index-7.html") {
    const std::string file = ResolveInside(site.web_dir + "/index-7.html", site.web_dir);
    if (file.empty()) return {};
    return {ReadWebFile(file), "no-cache", "text/html", WebAnswer::Body::Octets, {}};
  }
  return WebStaticFile(d, site.web_dir);
}

}  // namespace tamrel
