// The embedded HTTP server: one listening socket, one thread per connection (a request may
// wait for a tag lock without holding up the others), every request of every method handed
// to the router with its decoded path and raw query string, and the answer written as the
// router decided: 200 with the content, 404 when there is none, generated pages in
// windows-1251. Stop ends the listening, ends the wait of a maintenance action, and joins
// every connection thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "web_interface/router.h"

namespace httplib {
class Server;
}

namespace tamrel {

class THttpServer {
 public:
  struct Options {
    std::string bind_address = "0.0.0.0";
    int keep_alive_seconds = 1;  // an idle connection is closed after this
    int read_timeout_seconds = 5;
    size_t max_connection_threads = 64;  // further connections wait for a thread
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

 private:
  std::string web_dir_;
  Options opt_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> accept_done_{true};
  bool running_ = false;
  int port_ = 0;
  std::unique_ptr<httplib::Server> svr_;
  std::thread accept_thread_;
};

}  // namespace tamrel
