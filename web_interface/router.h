// The one router of the web server: the request path (decoded) and the raw query string
// become a page text, a cache directive and a content type. Generated pages are built in the
// page frame; the maintenance actions answer nothing; everything else is a static file of
// the web folder, which only ever resolves inside that folder.
#pragma once
#include <atomic>
#include <functional>
#include <string>

#include "web_interface/web_text.h"

namespace tamrel {

struct WebAnswer {
  enum class Body {
    Text,      // content is page text (UTF-8); "text/html" is sent in windows-1251
    Octets,    // content is a static file's octets, sent as they are
    FilePath,  // content is the full path of a picture, sent as the body
    Stream,    // the page comes from `stream` in windows-1251, piece by piece as it is built
  };
  std::string content;  // empty (and no stream): nothing to answer (404)
  std::string cacheControl;
  std::string contentType;
  Body body = Body::Text;
  WebPageStream stream;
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

// The whole file; raises when it cannot be read (the server then answers with its error).
std::string ReadWebFile(const std::string& path);

// A static file of the web folder (the last route), or an empty answer.
WebAnswer WebStaticFile(const std::string& document, const std::string& web_dir);

}  // namespace tamrel
