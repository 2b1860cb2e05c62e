// The one router of the web server: the request path (decoded) and the raw query string
// become a page text, a cache directive and a content type. Generated pages are built in the
// page frame; the maintenance actions answer nothing; everything else is a static file of
// the web folder, which only ever resolves inside that folder.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "web_interface/web_text.h"

namespace tamrel {

struct WebAnswer {
  enum class Body {
    Text,    // content is page text (UTF-8); "text/html" is sent in windows-1251
    Stream,  // the answer comes from `stream`, piece by piece as it is read or built
  };
  std::string content;  // empty (and no stream): nothing to answer (404)
  std::string cacheControl;
  std::string contentType;
  Body body = Body::Text;
  // The pieces of a large answer: a generated page in windows-1251, or a file's octets.
  WebPageStream stream;
  // The length of a streamed answer when it is known before it is sent (a file), else -1.
  int64_t length = -1;
  bool Empty() const { return content.empty() && !stream; }
};

struct WebSite {
  std::string web_dir;  // the folder "web" below the program folder, no trailing '/'
  // Set by the server's stop: a maintenance action that waits for a tag lock gives up.
  const std::atomic<bool>* stopping = nullptr;
  int lock_take_wait_ms = 30000;  // the longest wait of a maintenance action for a tag lock
};

// What the router knows of a request besides its path and query.
struct WebRequest {
  std::function<bool()> client_gone;  // true once the client has closed its connection
};

// The site of the process: ProgramDir() + "/web".
WebSite ProgramWebSite(const std::atomic<bool>* stopping);

// `command` (the request method) is ignored; `document` is the request path, `query` the raw
// query string after '?' ("" when there is none). A builder's failure raises.
WebAnswer WebCommandGet(const std::string& command, const std::string& document,
                        const std::string& query, const WebSite& site, const WebRequest& request = {});

// The whole body of an answer as it would be sent: the content, or every piece of the stream
// (windows-1251). Tests and benchmarks.
std::string WholeBody(const WebAnswer& answer);

// The octets of a file from the start, at most as many as it held when it was opened, a
// piece at a time. Raises when the file cannot be opened, and when a read fails.
class TWebFile {
 public:
  explicit TWebFile(const std::string& path);
  ~TWebFile();
  TWebFile(const TWebFile&) = delete;
  TWebFile& operator=(const TWebFile&) = delete;
  int64_t Size() const { return size_; }
  // Appends up to `max` further octets to `out`; false when nothing was left.
  bool Read(std::string& out, size_t max);
  bool AtEnd() const { return done_ >= size_; }

 private:
  std::string path_;
  int fd_ = -1;
  int64_t size_ = 0;
  int64_t done_ = 0;
};

// A file sent as it is read, in pieces of 64 KB; its length is known.
WebAnswer WebFileAnswer(const std::string& path, const std::string& cache_control, const std::string& type);

// A static file of the web folder (the last route), or an empty answer.
WebAnswer WebStaticFile(const std::string& document, const std::string& web_dir);

}  // namespace tamrel
