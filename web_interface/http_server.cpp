#include "web_interface/http_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/codepage.h"
#include "core/log.h"
#include "platform/tcp_server.h"

namespace tamrel {

namespace {

// One thread per connection, at most `max` at once; a connection beyond that waits for the
// next thread that ends. Ended threads are joined at the next connection and at shutdown.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(size_t max) : max_(max ? max : 1) {}
  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::vector<std::thread> ended;
    {
      std::lock_guard<std::mutex> g(mu_);
      TakeEnded(ended);
      if (running_.size() >= max_) {
        waiting_.push_back(std::move(fn));
      } else {
        const uint64_t id = ++next_id_;
        running_.emplace(id, std::thread([this, id, f = std::move(fn)]() mutable { Run(id, std::move(f)); }));
      }
    }
    for (std::thread& t : ended) t.join();
  }

  void shutdown() override {
    std::unique_lock<std::mutex> lk(mu_);
    idle_.wait(lk, [&] { return running_.empty() && waiting_.empty(); });
    std::vector<std::thread> ended;
    TakeEnded(ended);
    lk.unlock();
    for (std::thread& t : ended) t.join();
  }

 private:
  void Run(uint64_t id, std::function<void()> fn) {
    for (;;) {
      try {
        fn();
      } catch (...) {
        // The server answers a failing request itself; nothing may leave the thread.
      }
      std::lock_guard<std::mutex> g(mu_);
      if (waiting_.empty()) {
        auto it = running_.find(id);
        ended_.push_back(std::move(it->second));
        running_.erase(it);
        if (running_.empty()) idle_.notify_all();
        return;
      }
      fn = std::move(waiting_.front());
      waiting_.pop_front();
    }
  }

  void TakeEnded(std::vector<std::thread>& out) {
    for (std::thread& t : ended_) out.push_back(std::move(t));
    ended_.clear();
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::map<uint64_t, std::thread> running_;
  std::vector<std::thread> ended_;
  std::deque<std::function<void()>> waiting_;
  uint64_t next_id_ = 0;
};

std::string RawQuery(const httplib::Request& req) {
  const size_t q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

}  // namespace

THttpServer::THttpServer(std::string web_dir) : THttpServer(std::move(web_dir), Options()) {}

THttpServer::THttpServer(std::string web_dir, Options options)
    : web_dir_(std::move(web_dir)), opt_(std::move(options)) {}

THttpServer::~THttpServer() { Stop(); }

void THttpServer::Start(uint16_t port) {
  Stop();
  stopping_ = false;
  auto svr = std::make_unique<httplib::Server>();
  const size_t max_threads = opt_.max_connection_threads;
  svr->new_task_queue = [max_threads] { return new ConnectionThreads(max_threads); };
  svr->set_keep_alive_timeout(opt_.keep_alive_seconds);
  svr->set_read_timeout(opt_.read_timeout_seconds, 0);
  svr->set_payload_max_length(64 * 1024);
  // The library's default also sets SO_REUSEPORT, which lets a second process bind the same
  // port unnoticed; a restart only needs SO_REUSEADDR.
  svr->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  const WebSite site = web_dir_.empty() ? ProgramWebSite(&stopping_) : WebSite{web_dir_, &stopping_};
  auto handler = [site](const httplib::Request& req, httplib::Response& res) {
    const WebAnswer a = WebCommandGet(req.method, req.path, RawQuery(req), site);
    res.status = a.content.empty() ? 404 : 200;
    if (!a.cacheControl.empty()) res.set_header("Cache-Control", a.cacheControl);
    if (a.content.empty()) return;
    switch (a.body) {
      case WebAnswer::Body::FilePath:
        res.set_content(ReadWebFile(a.content), a.contentType.c_str());
        break;
      case WebAnswer::Body::Octets:
        res.set_content(a.content, a.contentType == "text/html" ? "text/html; charset=windows-1251"
                                                                 : a.contentType.c_str());
        break;
      case WebAnswer::Body::Text:
        if (a.contentType == "text/html")
          res.set_content(Utf8ToCp1251(a.content), "text/html; charset=windows-1251");
        else
          res.set_content(a.content, a.contentType.c_str());
        break;
    }
  };
  // Every method is answered the same way; the pattern takes any path.
  const std::string any = R"([\s\S]*)";
  svr->Get(any, handler);
  svr->Post(any, handler);
  svr->Put(any, handler);
  svr->Delete(any, handler);
  svr->Patch(any, handler);
  svr->Options(any, handler);
  svr->set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what;
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    Write_log("Ошибка Web " + req.path + " " + what, "log_service.txt");
    res.status = 500;
    res.set_content("500 Internal Server Error", "text/plain");
  });
  const std::string address = platform::EffectiveBindAddress(opt_.bind_address);
  const int bound = port == 0 ? svr->bind_to_any_port(address)
                              : (svr->bind_to_port(address, port) ? port : -1);
  if (bound < 0)
    throw std::runtime_error("HTTP: порт " + std::to_string(port) + " не открыт");
  port_ = bound;
  httplib::Server* s = svr.get();
  svr_ = std::move(svr);
  accept_done_ = false;
  accept_thread_ = std::thread([this, s] {
    s->listen_after_bind();
    accept_done_ = true;
  });
  running_ = true;
}

void THttpServer::Stop() {
  stopping_ = true;
  if (accept_thread_.joinable()) {
    // stop() only ends a server whose accept loop has begun.
    while (!accept_done_) {
      if (svr_->is_running()) {
        svr_->stop();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The accept loop ends, then joins every connection thread.
    accept_thread_.join();
  }
  svr_.reset();
  running_ = false;
}

}  // namespace tamrel
