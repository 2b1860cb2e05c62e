#include "web_interface/http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/codepage.h"
#include "core/log.h"
#include "platform/tcp_server.h"
#include "web_interface/http_head.h"

namespace tamrel {

using Clock = std::chrono::steady_clock;

// The accepted connections by socket and by peer address: the per-address limit, and the
// stop's shutdown of every connection.
class THttpServer::Connections {
 public:
  explicit Connections(int per_address) : per_address_(per_address) {}

  // False (the caller closes the socket) once the server stops, or when the address holds
  // its share already.
  bool Admit(int fd, const std::string& address) {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) return false;
    const auto it = per_address_count_.find(address);
    if (it != per_address_count_.end() && it->second >= per_address_) return false;
    ++per_address_count_[address];
    by_fd_.emplace(fd, address);
    return true;
  }

  // Before the socket is closed.
  void Remove(int fd) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = by_fd_.find(fd);
    if (it == by_fd_.end()) return;
    auto c = per_address_count_.find(it->second);
    if (c != per_address_count_.end() && --c->second <= 0) per_address_count_.erase(c);
    by_fd_.erase(it);
  }

  // Every connection's reads and writes end at once; later connections are refused.
  void ShutdownAll() {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    for (const auto& [fd, address] : by_fd_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  const int per_address_;
  std::mutex mu_;
  bool stopping_ = false;
  std::map<int, std::string> by_fd_;
  std::map<std::string, int> per_address_count_;
};

namespace {

// A request head longer than this is not taken.
constexpr size_t kMaxHeadBytes = 64 * 1024;

// When the connection a thread is about to serve was accepted.
thread_local Clock::time_point t_accepted;

// One thread per connection, at most `max` at once; a connection beyond that waits for the
// next thread that ends. Ended threads are joined at the next connection and at shutdown.
// Each connection's task carries the time it was accepted.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(size_t max) : max_(max ? max : 1) {}
  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    Task task{std::move(fn), Clock::now()};
    std::vector<std::thread> ended;
    {
      std::lock_guard<std::mutex> g(mu_);
      TakeEnded(ended);
      if (running_.size() >= max_) {
        waiting_.push_back(std::move(task));
      } else {
        const uint64_t id = ++next_id_;
        running_.emplace(id, std::thread([this, id, t = std::move(task)]() mutable { Run(id, std::move(t)); }));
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
  struct Task {
    std::function<void()> fn;
    Clock::time_point accepted;
  };

  void Run(uint64_t id, Task task) {
    for (;;) {
      t_accepted = task.accepted;
      try {
        task.fn();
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
      task = std::move(waiting_.front());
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
  std::deque<Task> waiting_;
  uint64_t next_id_ = 0;
};

std::string AddressOf(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return buf;
}

// Whether the header line is of the header `name` (in lower case).
bool HeaderIs(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line[name.size()] == ':' &&
         EqualsIgnoringCase(line.substr(0, name.size()), name);
}

// One accepted connection as the request parser reads and writes it. A request head is read
// ahead whole, before the request's deadline, and kept without its Range headers; the parser
// then reads from that, and a body from the socket within the same deadline. A write waits
// at most the stall time-out for the socket to take more.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, int stall_ms) : fd_(fd), stall_ms_(stall_ms) {}

  enum class Head { Complete, Refused, Failed };
  // Failed when the head was not complete before `deadline` (or the peer closed, the socket
  // was shut down); Refused, with the status of its answer in `refusal`, when it is too long
  // or fails the checks of HttpHeadRefusal.
  Head ReadHead(Clock::time_point deadline, int& refusal) {
    deadline_ = deadline;
    buf_.erase(0, pos_);
    pos_ = 0;
    size_t scan = 0;
    for (;;) {
      const size_t end = buf_.find("\r\n\r\n", scan);
      if (end != std::string::npos) {
        refusal = HttpHeadRefusal(std::string_view(buf_).substr(0, end + 2));
        if (refusal != 0) return Head::Refused;
        DropRangeHeaders(end + 2);
        return Head::Complete;
      }
      if (buf_.size() > kMaxHeadBytes) {
        refusal = 431;
        return Head::Refused;
      }
      scan = buf_.size() < 3 ? 0 : buf_.size() - 3;
      if (!Fill(deadline)) return Head::Failed;
    }
  }

  // Waits up to `ms` for the first octet of another request on the connection.
  bool WaitForRequest(int ms) {
    return pos_ < buf_.size() || Wait(POLLIN, Clock::now() + std::chrono::milliseconds(ms));
  }

  // The end of a connection whose request was refused: the answer is sent, nothing more is
  // read as a request, and what the client still sends is read and dropped for a moment, so
  // that the close does not reset the connection before the client has the answer.
  void CloseRefused() {
    ::shutdown(fd_, SHUT_WR);
    const auto until = Clock::now() + std::chrono::seconds(1);
    char tmp[4096];
    for (size_t dropped = 0; dropped < kMaxHeadBytes && Wait(POLLIN, until);) {
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
      if (n > 0) dropped += static_cast<size_t>(n);
    }
  }

  // The client has closed the connection (or reset it).
  bool ClientGone() const {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
  }

  bool is_readable() const override { return pos_ < buf_.size() || Wait(POLLIN, ReadLimit()); }
  bool is_writable() const override { return Wait(POLLOUT, Clock::now() + std::chrono::milliseconds(stall_ms_)); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < buf_.size()) {
      const size_t n = std::min(size, buf_.size() - pos_);
      std::memcpy(ptr, buf_.data() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    for (;;) {
      if (!Wait(POLLIN, ReadLimit())) return -1;
      const ssize_t n = ::recv(fd_, ptr, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!is_writable()) return -1;
      } else if (n < 0 && errno != EINTR) {
        return -1;
      }
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { End(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { End(::getsockname, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  // The address and port of one end of the connection (getpeername or getsockname).
  template <class Name>
  void End(Name name, std::string& ip, int& port) const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (name(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    ip = AddressOf(a);
    port = ntohs(a.sin_port);
  }

  Clock::time_point ReadLimit() const {
    return std::min(deadline_, Clock::now() + std::chrono::milliseconds(stall_ms_));
  }

  // Waits for the events until `until`; true when they (or the end of the connection) came.
  bool Wait(short events, Clock::time_point until) const {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left < 0) return false;
      pollfd p{fd_, events, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  bool Fill(Clock::time_point deadline) {
    char tmp[4096];
    for (;;) {
      if (!Wait(POLLIN, deadline)) return false;
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
      if (n > 0) {
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
    }
  }

  // The head ends at `head_end` (its last line's CR LF included): its Range lines go.
  void DropRangeHeaders(size_t head_end) {
    std::string head;
    size_t p = 0;
    bool first = true;
    while (p < head_end) {
      size_t e = buf_.find("\r\n", p);
      if (e == std::string::npos || e >= head_end) e = head_end - 2;
      const std::string_view line(buf_.data() + p, e - p);
      if (first || !HeaderIs(line, "range")) head.append(line).append("\r\n");
      first = false;
      p = e + 2;
    }
    buf_.replace(0, head_end, head);
  }

  int fd_;
  int stall_ms_;
  std::string buf_;
  size_t pos_ = 0;
  Clock::time_point deadline_ = Clock::time_point::max();
};

// The connection served by this thread, for a handler that waits (a maintenance action).
thread_local const ConnectionStream* t_connection = nullptr;
// Set by a handler whose answer ends with the close of the connection.
thread_local bool t_close_after = false;
// Set once the request reached the router: an error answer without it is a refusal of the
// request by the parser (unknown method, bad version, a malformed or oversized head).
thread_local bool t_routed = false;
// Set when the request was refused: the connection is closed after the answer.
thread_local bool t_refused = false;

std::string RawQuery(const httplib::Request& req) {
  const size_t q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

}  // namespace

// The library's server with our own connection handling: admission by peer address, the
// head deadline, the connection table the stop shuts down.
class THttpServer::Server final : public httplib::Server {
 public:
  Server(const THttpServer::Options& o, Connections& conns) : opt_(o), conns_(conns) {}

  void SetBacklog(int backlog) { ::listen(svr_sock_.load(), backlog); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    const Clock::time_point accepted = t_accepted;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len);
    bool ok = false;
    if (conns_.Admit(sock, AddressOf(peer))) {
      ConnectionStream strm(sock, opt_.read_timeout_seconds * 1000);
      const auto head = std::chrono::seconds(opt_.head_seconds);
      Clock::time_point start = accepted;
      const size_t max_requests = keep_alive_max_count_ ? keep_alive_max_count_ : 1;
      for (size_t k = 0; k < max_requests; ++k) {
        if (k > 0 && !strm.WaitForRequest(opt_.keep_alive_seconds * 1000)) break;
        int refusal = 0;
        const ConnectionStream::Head got = strm.ReadHead(start + head, refusal);
        if (got == ConnectionStream::Head::Refused) {
          const char* reason = refusal == 431   ? "Request Header Fields Too Large"
                               : refusal == 501 ? "Not Implemented"
                                                : "Bad Request";
          const std::string answer = "HTTP/1.1 " + std::to_string(refusal) + " " + reason +
                                     "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
          strm.write(answer.data(), answer.size());
          strm.CloseRefused();
          break;
        }
        if (got != ConnectionStream::Head::Complete) break;
        bool closed = false;
        t_connection = &strm;
        t_close_after = t_routed = t_refused = false;
        ok = process_request(strm, k + 1 == max_requests, closed, nullptr);
        t_connection = nullptr;
        if (t_refused) {
          // The rest of a refused head is never read as another request.
          strm.CloseRefused();
          break;
        }
        if (!ok || closed || t_close_after) break;
        start = Clock::now();
      }
      conns_.Remove(sock);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  const THttpServer::Options opt_;
  Connections& conns_;
};

THttpServer::THttpServer(std::string web_dir) : THttpServer(std::move(web_dir), Options()) {}

THttpServer::THttpServer(std::string web_dir, Options options)
    : web_dir_(std::move(web_dir)), opt_(std::move(options)) {}

THttpServer::~THttpServer() { Stop(); }

void THttpServer::Start(uint16_t port) {
  Stop();
  stopping_ = false;
  conns_ = std::make_unique<Connections>(opt_.max_per_address);
  auto svr = std::make_unique<Server>(opt_, *conns_);
  const size_t max_threads = opt_.max_connection_threads;
  svr->new_task_queue = [max_threads] { return new ConnectionThreads(max_threads); };
  svr->set_keep_alive_timeout(opt_.keep_alive_seconds);
  svr->set_read_timeout(opt_.read_timeout_seconds, 0);
  svr->set_write_timeout(opt_.read_timeout_seconds, 0);
  svr->set_payload_max_length(64 * 1024);
  // The library's default also sets SO_REUSEPORT, which lets a second process bind the same
  // port unnoticed; a restart only needs SO_REUSEADDR.
  svr->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  WebSite site = web_dir_.empty() ? ProgramWebSite(&stopping_) : WebSite{web_dir_, &stopping_};
  site.lock_take_wait_ms = opt_.lock_take_wait_ms;
  auto handler = [site](const httplib::Request& req, httplib::Response& res) {
    t_routed = true;
    const ConnectionStream* conn = t_connection;
    WebRequest request;
    request.client_gone = [conn] { return conn && conn->ClientGone(); };
    WebAnswer a = WebCommandGet(req.method, req.path, RawQuery(req), site, request);
    res.status = a.Empty() ? 404 : 200;
    // Ranges are not served: every answer is the whole content.
    res.set_header("Accept-Ranges", "none");
    if (!a.cacheControl.empty()) res.set_header("Cache-Control", a.cacheControl);
    if (a.Empty()) return;
    const std::string html = "text/html; charset=windows-1251";
    const std::string type = a.contentType == "text/html" ? html : a.contentType;
    if (a.body == WebAnswer::Body::Text) {
      res.set_content(a.contentType == "text/html" ? Utf8ToCp1251(a.content) : a.content, type);
      return;
    }
    // A large answer: each piece is sent as it is read or built, and only that piece is held.
    // A failure once the head is sent can only end the connection.
    auto piece = std::make_shared<std::string>();
    auto send_next = [stream = std::move(a.stream), piece, path = req.path](httplib::DataSink& sink, bool sized) {
      try {
        piece->clear();
        const bool more = stream(*piece);
        if (piece->empty() && !more && sized) return false;  // shorter than its length
        if (!piece->empty() && !sink.write(piece->data(), piece->size())) return false;
        if (!more) {
          std::string().swap(*piece);
          if (!sized) sink.done();
        }
        return true;
      } catch (const std::exception& e) {
        Write_log("Ошибка Web " + path + " " + e.what(), "log_service.txt");
        return false;
      }
    };
    // The pieces come from the heap of each connection thread: give what they took back to
    // the system once the answer is sent.
    auto trim = [](bool) { ::malloc_trim(0); };
    if (a.length >= 0) {
      res.set_content_provider(
          static_cast<size_t>(a.length), type,
          [send_next](size_t, size_t, httplib::DataSink& sink) { return send_next(sink, true); }, trim);
    } else if (req.version == "HTTP/1.0") {
      // An HTTP/1.0 client gets the page without a length, ended by the close of the connection.
      res.set_header("Connection", "close");
      t_close_after = true;
      res.set_content_provider(type, [send_next](size_t, httplib::DataSink& sink) { return send_next(sink, false); }, trim);
    } else {
      res.set_chunked_content_provider(
          type, [send_next](size_t, httplib::DataSink& sink) { return send_next(sink, false); }, trim);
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
  // A request the parser refused gets its 4xx answer with "Connection: close", and the
  // connection ends after it.
  svr->set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
        if (!t_routed) {
          t_refused = true;
          res.set_header("Connection", "close");
        }
        return httplib::Server::HandlerResponse::Unhandled;
      }));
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
  svr->SetBacklog(opt_.listen_backlog);
  port_ = bound;
  Server* s = svr.get();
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
  // The connections end first, also those of clients that still send their heads.
  if (conns_) conns_->ShutdownAll();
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
  conns_.reset();
  running_ = false;
}

}  // namespace tamrel
