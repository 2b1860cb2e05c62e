/*
 * TcpServerSocket runs an asio acceptor and its connections on a Loop, through an Impl shared by
 * the public object and every pending handler (shared_from_this), so handlers never outlive their
 * state. Accepted connections go into a map guarded by mu and are read by a chain of
 * async_read_some calls on the loop. send() may run on any thread: it writes directly under the
 * connection's own mutex, queues what the kernel did not take, and posts one flush to the loop.
 * close_conn() is the single place that closes a connection; its closed flag makes later closes,
 * reads and sends do nothing. An epoch counter makes accept callbacks from an earlier acceptor do
 * nothing.
 */
#include "platform/tcp_server.h"

#include <sys/socket.h>

#include <array>
#include <cstdlib>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>

#include "platform/tcp_client.h"

namespace tamrel::platform {

namespace {

// Shared by every server in the process and starting at 1, so id 0 is never handed out.
std::atomic<ConnId> g_next_conn_id{1};
// 4u << 20 is 4194304 bytes.
constexpr size_t kMaxPending = 4u << 20;  // a peer that reads nothing is dropped beyond this

}  // namespace

std::string EffectiveBindAddress(const std::string& requested) {
  if (requested != "0.0.0.0") return requested;
  const char* e = std::getenv("TAMREL_TEST_BIND_ADDRESS");
  if (!e || !*e) return requested;
  std::error_code ec;
  asio::ip::make_address_v4(e, ec);
  return ec ? requested : std::string(e);
}

// fd copies the native handle so that senders on other threads can call ::send without touching
// the asio socket; flushing is true while a flush is posted or waiting on the loop.
struct ServerConn {
  ServerConn(asio::ip::tcp::socket s) : sock(std::move(s)) {}
  ConnId id = 0;
  std::string remote;
  int remote_port = 0;
  asio::ip::tcp::socket sock;  // used on the loop only
  std::mutex mu;               // guards fd, closed and pending for senders on other threads
  int fd = -1;
  bool closed = false;
  bool flushing = false;
  std::string pending;
  std::array<char, 8192> rbuf{};
};

struct TcpServerSocket::Impl : std::enable_shared_from_this<TcpServerSocket::Impl> {
  explicit Impl(Loop& l) : loop(l) {}
  Loop& loop;
  Events ev;
  std::optional<asio::ip::tcp::acceptor> acceptor;  // loop only
  mutable std::mutex mu;                            // guards conns
  std::map<ConnId, std::shared_ptr<ServerConn>> conns;
  std::atomic<bool> active{false};
  std::atomic<int> port{0};
  uint64_t epoch = 0;  // loop only

  template <class F>
  void on_loop(F&& f) {
    // Runs f inline on the loop thread, otherwise through loop.sync; when sync returns false, f
    // runs on the calling thread instead.
    if (loop.in_loop() || !loop.sync(f)) f();
  }

  void start_accept(uint64_t ep) {
    auto self = shared_from_this();
    acceptor->async_accept([self, ep](const std::error_code& ec, asio::ip::tcp::socket s) {
      // A callback left over from an acceptor that deactivate() closed, or from an earlier
      // activation, sees a different epoch and returns.
      if (ep != self->epoch || !self->acceptor) return;
      if (!ec) self->accepted(std::move(s));
      // Any other accept error re-arms the accept; only operation_aborted ends the chain.
      if (ec == asio::error::operation_aborted) return;
      self->start_accept(ep);
    });
  }

  void accepted(asio::ip::tcp::socket s) {
    std::error_code ec;
    auto ep = s.remote_endpoint(ec);
    // A connection whose peer address cannot be read is dropped: the socket closes when s goes out
    // of scope.
    if (ec) return;
    s.non_blocking(true, ec);
    s.set_option(asio::ip::tcp::no_delay(true), ec);
    auto c = std::make_shared<ServerConn>(std::move(s));
    c->id = g_next_conn_id++;
    c->fd = c->sock.native_handle();
    c->remote = ep.address().is_v4() ? ep.address().to_v4().to_string() : ep.address().to_string();
    c->remote_port = ep.port();
    {
      std::lock_guard<std::mutex> g(mu);
      // Registered before on_connect so that the handler can already send to or close this id.
      conns[c->id] = c;
    }
    if (ev.on_connect) RunGuarded([&] { ev.on_connect(c->id, c->remote); });
    start_read(c);
  }

  void start_read(const std::shared_ptr<ServerConn>& c) {
    auto self = shared_from_this();
    {
      std::lock_guard<std::mutex> g(c->mu);
      if (c->closed) return;
    }
    // One read is in flight per connection, so rbuf is never written by two reads at once.
    c->sock.async_read_some(asio::buffer(c->rbuf), [self, c](const std::error_code& ec, size_t n) {
      {
        std::lock_guard<std::mutex> g(c->mu);
        // A completion that arrives after close_conn() is discarded.
        if (c->closed) return;
      }
      if (ec) {
        self->close_conn(c);
        return;
      }
      // Copied before the next read is started, which reuses rbuf.
      std::string bytes(c->rbuf.data(), n);
      if (self->ev.on_read) RunGuarded([&] { self->ev.on_read(c->id, bytes); });
      self->start_read(c);
    });
  }

  // On the loop: closes and reports the connection once.
  void close_conn(const std::shared_ptr<ServerConn>& c) {
    {
      std::lock_guard<std::mutex> g(c->mu);
      // A second close returns here, so on_disconnect fires once per connection.
      if (c->closed) return;
      c->closed = true;
      c->pending.clear();
      // Cleared under c->mu, so a concurrent send() sees closed and stops before using the
      // descriptor.
      c->fd = -1;
      std::error_code ec;
      c->sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      c->sock.close(ec);
    }
    {
      std::lock_guard<std::mutex> g(mu);
      conns.erase(c->id);
    }
    if (ev.on_disconnect) RunGuarded([&] { ev.on_disconnect(c->id); });
  }

  // On the loop: writes what waits once the socket can take it.
  void flush(const std::shared_ptr<ServerConn>& c) {
    auto self = shared_from_this();
    // Waits for writability, then sends the queue under c->mu until it is empty or EAGAIN; on
    // EAGAIN it waits again, and flushing is cleared only once the queue is empty, so send() never
    // posts a second flush meanwhile.
    c->sock.async_wait(asio::ip::tcp::socket::wait_write, [self, c](const std::error_code& ec) {
      bool fail = false, again = false;
      {
        std::lock_guard<std::mutex> g(c->mu);
        if (c->closed) return;
        if (ec) {
          fail = true;
        } else {
          while (!c->pending.empty()) {
            ssize_t n = ::send(c->fd, c->pending.data(), c->pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
              c->pending.erase(0, static_cast<size_t>(n));
            } else if (n < 0 && errno == EINTR) {
              continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
              again = true;
              break;
            } else {
              fail = true;
              break;
            }
          }
          if (!again) c->flushing = false;
        }
      }
      if (fail) self->close_conn(c);
      else if (again) self->flush(c);
    });
  }

  // Returns a shared_ptr so the connection stays alive for the caller even if close_conn() erases
  // it meanwhile.
  std::shared_ptr<ServerConn> find(ConnId id) const {
    std::lock_guard<std::mutex> g(mu);
    auto it = conns.find(id);
    return it == conns.end() ? nullptr : it->second;
  }
};

TcpServerSocket::TcpServerSocket(Loop& loop) : impl_(std::make_shared<Impl>(loop)) {}

TcpServerSocket::~TcpServerSocket() { deactivate(); }

void TcpServerSocket::set_events(Events ev) { impl_->ev = std::move(ev); }

bool TcpServerSocket::activate(int port, std::string* error, const std::string& bind_address) {
  if (!ListenPortInRange(port)) {
    if (error) *error = PortRangeError(port);
    return false;
  }
  bool ok = false;
  std::string err;
  auto impl = impl_;
  impl->on_loop([&] {
    // Already listening: reports success without binding again, and the new port is ignored.
    if (impl->acceptor) {
      ok = true;
      return;
    }
    try {
      asio::ip::tcp::endpoint ep(asio::ip::make_address_v4(EffectiveBindAddress(bind_address)),
                                 static_cast<uint16_t>(port));
      asio::ip::tcp::acceptor a(impl->loop.context());
      a.open(ep.protocol());
      a.set_option(asio::socket_base::reuse_address(true));
      a.bind(ep);
      a.listen();
      // Reads the bound port back, so port 0 is stored as the port the kernel chose.
      impl->port = a.local_endpoint().port();
      impl->acceptor.emplace(std::move(a));
      // New epoch for the new acceptor, so only its own accept callbacks run.
      ++impl->epoch;
      impl->active = true;
      impl->start_accept(impl->epoch);
      ok = true;
    } catch (const std::exception& e) {
      err = e.what();
    }
  });
  if (!ok && error) *error = err.empty() ? "listen failed" : err;
  return ok;
}

void TcpServerSocket::deactivate() {
  auto impl = impl_;
  impl->on_loop([&] {
    if (impl->acceptor) {
      std::error_code ec;
      impl->acceptor->close(ec);
      impl->acceptor.reset();
      ++impl->epoch;
    }
    impl->active = false;
    std::map<ConnId, std::shared_ptr<ServerConn>> all;
    {
      std::lock_guard<std::mutex> g(impl->mu);
      // Copied because close_conn() erases from conns under the same mutex.
      all = impl->conns;
    }
    for (auto& [id, c] : all) impl->close_conn(c);
  });
}

bool TcpServerSocket::active() const { return impl_->active; }

int TcpServerSocket::local_port() const { return impl_->port; }

// Writes directly only when nothing is queued, so bytes keep their order. Example: 10000 bytes of
// which the kernel takes 6000 leave 4000 queued and post one flush.
bool TcpServerSocket::send(ConnId id, std::string_view bytes) {
  auto c = impl_->find(id);
  if (!c) return false;
  bool start_flush = false, fail = false;
  {
    std::lock_guard<std::mutex> g(c->mu);
    if (c->closed) return false;
    size_t off = 0;
    if (c->pending.empty()) {
      while (off < bytes.size()) {
        ssize_t n = ::send(c->fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) off += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR) continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        else {
          fail = true;
          break;
        }
      }
    }
    if (!fail && off < bytes.size()) {
      // A queue that would grow beyond kMaxPending fails the send, and the connection is closed on
      // the loop.
      if (c->pending.size() + (bytes.size() - off) > kMaxPending) {
        fail = true;
      } else {
        c->pending.append(bytes.substr(off));
        if (!c->flushing) {
          c->flushing = true;
          start_flush = true;
        }
      }
    }
  }
  auto impl = impl_;
  if (fail) {
    // close_conn() works on the asio socket, so it is posted to the loop rather than run on this
    // thread.
    impl->loop.post([impl, c] { impl->close_conn(c); });
    return false;
  }
  if (start_flush) impl->loop.post([impl, c] { impl->flush(c); });
  return true;
}

void TcpServerSocket::close(ConnId id) {
  auto c = impl_->find(id);
  if (!c) return;
  auto impl = impl_;
  impl->on_loop([&] { impl->close_conn(c); });
}

std::string TcpServerSocket::remote_address(ConnId id) const {
  auto c = impl_->find(id);
  return c ? c->remote : std::string();
}

int TcpServerSocket::remote_port(ConnId id) const {
  auto c = impl_->find(id);
  return c ? c->remote_port : 0;
}

std::vector<ConnId> TcpServerSocket::connections() const {
  std::vector<ConnId> out;
  std::lock_guard<std::mutex> g(impl_->mu);
  for (auto& [id, c] : impl_->conns) out.push_back(id);
  return out;
}

}  // namespace tamrel::platform
