// The embedded HTTP server: one listening socket, one thread per connection (a request may
// wait for a tag lock without holding up the others), every request of every method handed
// to the router with its decoded path and raw query string, and the answer written as the
// router decided: 200 with the content, 404 when there is none, generated pages in
// windows-1251. Every large answer (the measurements, journal and archive pages, the static
// files) is sent piece by piece as it is built or read: a connection holds one piece of about
// 64 KB, never the whole answer.
//
// What a client cannot do: a request head must be complete within `head_seconds` of the
// accept (or of the previous answer on the connection), or the connection is closed; one
// peer address holds at most `max_per_address` connections, a further one is closed at once;
// a request the parser refuses (unknown method, bad version, a malformed or oversized head),
// and one whose length or target a proxy in front could read otherwise (two lengths, a
// length beside a transfer coding, a malformed header line, no Host in HTTP/1.1: the checks
// RFC 9112 asks of a server), gets its 4xx answer and the connection is closed, so nothing
// after it is read as another request; Range headers are not read, every answer is the whole content. Stop shuts every
// connection down, ends the wait of a maintenance action, and joins every connection thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "web_interface/router.h"

namespace tamrel {

class THttpServer {
 public:
  struct Options {
    std::string bind_address = "0.0.0.0";
    int keep_alive_seconds = 1;  // an idle connection is closed after this
    int read_timeout_seconds = 5;  // a read or write that makes no progress for this long fails
    int head_seconds = 10;
    // Each connection has its own thread (the per-address limit bounds what one client
    // holds); beyond this many at once further connections wait for a thread.
    size_t max_connection_threads = 1024;
    int max_per_address = 16;
    int listen_backlog = 128;
    int lock_take_wait_ms = 30000;  // "/crit_sect.php" waits this long at most for a held lock
  };

  // `web_dir` empty: the folder "web" of the program folder.
  explicit THttpServer(std::string web_dir = {});
  THttpServer(std::string web_dir, Options options);
  ~THttpServer();
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  // Binds and starts listening on the port (0: a free port); raises when the port cannot be
  // bound.
  void Start(uint16_t port);
  // Safe whether Start ran, failed or never ran; returns when no connection thread is left.
  void Stop();
  bool Running() const { return running_; }
  // The port bound by Start.
  int Port() const { return port_; }

  class Connections;

 private:
  class Server;
  std::string web_dir_;
  Options opt_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> accept_done_{true};
  bool running_ = false;
  int port_ = 0;
  std::unique_ptr<Connections> conns_;
  std::unique_ptr<Server> svr_;
  std::thread accept_thread_;
};

}  // namespace tamrel
