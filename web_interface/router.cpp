/*
 * Turns a request path and query into an answer. Generated pages are either joined into one text
 * inside the page frame or streamed. Maintenance actions run and answer empty, which means 404.
 * Every other path goes through `WebStaticFile`: the document's steps are checked, a few config
 * names are refused, the type comes from the extension, and the resolved file must lie inside the
 * web folder. Files are sent through `TWebFile`, whose length is fixed when it is opened.
 */
#include "web_interface/router.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "core/progdir.h"
#include "web_interface/page_frame.h"
#include "web_interface/pages.h"

namespace tamrel {

namespace {

bool Contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

using Builder = void (*)(const std::string& kind, const std::string& query, TPage& page);

// A null builder still yields the frame, with nothing between the header and the footer.
WebAnswer FramedPage(const std::string& document, const std::string& kind,
                     const std::string& query, Builder build) {
  TPage page;
  WebPageHeader(document, page);
  if (build) build(kind, query, page);
  WebPageFooter(document, page);
  return {JoinPage(page), "no-cache", "text/html", WebAnswer::Body::Text, {}};
}

// A generated page sent as it is built.
WebAnswer StreamedPage(WebPageStream stream) {
  return {{}, "no-cache", "text/html", WebAnswer::Body::Stream, std::move(stream)};
}

// A document whose steps stay below the web folder: no NUL, no backslash, no ".." step.
bool SafeDocument(const std::string& document) {
  if (document.find('\0') != std::string::npos || document.find('\\') != std::string::npos)
    return false;
  size_t start = 0;
  // The `<=` bound also checks the last step, even an empty one after a trailing '/'. For
  // "/a/../b" the steps are "", "a", "..", "b", so the answer is false; "..." passes because its
  // length is 3.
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
  // `realpath` resolves links and ".." steps, so the prefix test compares real locations.
  if (!::realpath(web_dir.c_str(), root) || !::realpath(path.c_str(), file)) return {};
  // The added '/' keeps a sibling folder such as "/srv/web2" from matching the root "/srv/web".
  const std::string r = std::string(root) + "/";
  const std::string f = file;
  if (f.compare(0, r.size(), r) != 0) return {};
  struct stat st {};
  // `stat` follows links, so a link counts only when its target is a regular file.
  if (::stat(file, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return f;
}

}  // namespace

TWebFile::TWebFile(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot read " + path);
  }
  // The size is taken once; octets appended to the file later are never sent.
  size_ = st.st_size;
}

TWebFile::~TWebFile() { ::close(fd_); }

bool TWebFile::Read(std::string& out, size_t max) {
  // With a size of 100000 and a max of 65536, the first read takes 65536 octets, the second 34464,
  // and the third wants 0 and returns false.
  const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(max), size_ - done_));
  if (want == 0) return false;
  const size_t at = out.size();
  out.resize(at + want);
  ssize_t n;
  // A read broken by a signal is retried rather than treated as a failure.
  do {
    n = ::pread(fd_, out.data() + at, want, done_);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    // A file cut while it is sent ends short: the answer cannot be completed.
    out.resize(at);
    throw std::runtime_error("cannot read " + path_);
  }
  out.resize(at + static_cast<size_t>(n));
  done_ += n;
  return true;
}

WebAnswer WebFileAnswer(const std::string& path, const std::string& cache_control, const std::string& type) {
  auto file = std::make_shared<TWebFile>(path);
  if (file->Size() == 0) return {};  // no content: 404, as for a missing file
  WebAnswer a{{}, cache_control, type, WebAnswer::Body::Stream, {}, file->Size()};
  // The lambda owns the file through the shared pointer, so the descriptor stays open as long as
  // the stream exists. It returns false with the last piece: a file of exactly 65536 octets is
  // read once, then `AtEnd` is true.
  a.stream = [file](std::string& out) {
    file->Read(out, kWebPieceBytes);
    return !file->AtEnd();
  };
  return a;
}

WebSite ProgramWebSite(const std::atomic<bool>* stopping) {
  return {ProgramDir() + "/web", stopping};
}

WebAnswer WebStaticFile(const std::string& document, const std::string& web_dir) {
  if (!SafeDocument(document)) return {};
  // The test looks anywhere in the path, so "/x/main.gpr.css" is refused as well.
  if (Contains(document, "main.gpr") || Contains(document, "Modbus.cfg") ||
      Contains(document, "test.cfg"))
    return {};
  // A document without a leading '/' still gets one separator.
  const std::string path = web_dir + (document.empty() || document[0] != '/' ? "/" : "") + document;
  // Each test looks anywhere in the path; a later match overrides an earlier one.
  std::string type;
  struct Ext {
    const char* ext;
    const char* type;
  };
  // Text files and pictures alike are sent as their octets.
  static constexpr Ext kExts[] = {
      {".css", "text/css"},   {".html", "text/html"}, {".js", "application/x-javascript"},
      {".jpg", "image/jpeg"}, {".gif", "image/gif"},  {".png", "image/png"},
  };
  // For "a.css.png" the ".css" match is replaced by ".png", giving "image/png".
  for (const Ext& e : kExts)
    if (Contains(path, e.ext)) type = e.type;
  if (type.empty()) return {};
  const std::string file = ResolveInside(path, web_dir);
  if (file.empty()) return {};
  return WebFileAnswer(file, "", type);
}

std::string WholeBody(const WebAnswer& answer) {
  if (answer.body != WebAnswer::Body::Stream) return answer.content;
  std::string all, piece;
  // The piece returned together with false is still appended, since streams hand out their final
  // piece with that false.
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
  // The root path shows the measurement values page, the same as "/titek.php".
  if (d == "/" || d == "/titek.php" || d == "/tstek.php")
    return StreamedPage(WebPageTags(d, d == "/tstek.php" ? "ts" : "ti", query));
  if (d == "/reg.php") return StreamedPage(WebPageReg(d, query));
  if (d == "/alarm.php") return FramedPage(d, "ti", query, WebPageAlarm);
  if (d == "/cli.php") return FramedPage(d, "ti", query, WebPageCli);
  if (d == "/mb.php") return FramedPage(d, "ti", query, WebPageMb);
  if (d == "/mbd.php") return FramedPage(d, "ti", query, nullptr);
  if (d == "/mbcli.php") return FramedPage(d, "ti", query, WebPageMbCli);
  if (d == "/log.php") return FramedPage(d, "ti", query, WebPageLog);
  if (d == "/life.php") return FramedPage(d, "ti", query, WebPageLife);
  // Substring tests match these actions under any folder, such as "/x/wd.php".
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
    // The wait is bounded by the site's limit and ends early on the server's stop or when the
    // client disconnects.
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
  if (d == "/arch.php") return StreamedPage(WebPageArch(d, query));
  // This page is checked only by `ResolveInside`, not by the extension table, and is sent with
  // no-cache.
  if (d == "/index-7.html") {
    const std::string file = ResolveInside(site.web_dir + "/index-7.html", site.web_dir);
    if (file.empty()) return {};
    return WebFileAnswer(file, "no-cache", "text/html");
  }
  return WebStaticFile(d, site.web_dir);
}

}  // namespace tamrel
