/*
 * A thread-per-connection TCP server: one process-wide Acceptor thread polls the listening sockets
 * of every ThreadedTcpServer together with an eventfd used to wake it. For each accepted socket it
 * calls Impl::on_accept(), which, under mu, joins finished threads, refuses the socket when the
 * limit is reached, and otherwise starts a thread that wraps the socket in a TcpClient and runs
 * the handler. stop() first takes the listener out of the Acceptor and waits until no accept on it
 * is in progress, then closes it, requests the shared StopSignal so the handlers' waits end, and
 * joins every connection thread.
 */
#include "platform/tcp_thread_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/loop.h"
#include "platform/tcp_server.h"

namespace tamrel::platform {

struct ThreadedTcpServer::Impl {
  // done is set by the thread itself as its last step, so reap() can join it without a long wait.
  struct ConnThread {
    std::thread th;
    std::atomic<bool> done{false};
    std::string peer;  // "address:port"
  };
  std::mutex mu;
  int listen_fd = -1;
  int port = 0;
  int max_connections = 0;
  Handler handler;
  RefusedHandler refused;
  std::unique_ptr<StopSignal> stop = std::make_unique<StopSignal>();
  // A list keeps each element at a fixed address; the connection thread holds a reference to its
  // own ConnThread.
  std::list<ConnThread> threads;
  std::atomic<int> active{0};
  bool running = false;

  // Joins the connection threads that have ended (under mu).
  void reap() {
    for (auto it = threads.begin(); it != threads.end();) {
      if (it->done) {
        it->th.join();
        it = threads.erase(it);
      } else {
        ++it;
      }
    }
  }

  // On the acceptor thread.
  void on_accept(int fd, const std::string& addr, int rport) {
    std::lock_guard<std::mutex> g(mu);
    reap();
    if (!running) {
      ::close(fd);
      return;
    }
    // max_connections <= 0 means no limit. Example: with a limit of 2 and 2 active, a third socket
    // is closed and refused is called with its address and port.
    if (max_connections > 0 && active.load() >= max_connections) {
      ::close(fd);
      if (refused) RunGuarded([&] { refused(addr, rport); });
      return;
    }
    // Counted under mu before the thread starts, so the count includes threads that are not yet
    // running.
    ++active;
    threads.emplace_back();
    ConnThread& ct = threads.back();
    ct.peer = addr + ":" + std::to_string(rport);
    const StopSignal* st = stop.get();
    // Copies of the handler and the stop pointer, so the thread does not read fields that a later
    // start() replaces.
    Handler h = handler;
    ct.th = std::thread([this, &ct, fd, addr, rport, st, h] {
      {
        // The inner scope destroys the TcpClient, closing the socket, before the count drops.
        TcpClient conn(st);
        conn.adopt(fd, addr, rport);
        RunGuarded([&] { h(conn); });
        conn.disconnect();
      }
      --active;
      // After this the thread no longer touches ct, so reap() or stop() may join it and erase it.
      ct.done = true;
    });
  }
};

namespace {

// The one acceptor thread of every thread-per-connection server.
class Acceptor {
 public:
  static Acceptor& Get() {
    static Acceptor a;
    return a;
  }

  void add(int fd, ThreadedTcpServer::Impl* impl) {
    std::lock_guard<std::mutex> g(mu_);
    // The thread starts on the first add().
    if (!th_.joinable()) th_ = std::thread([this] { run(); });
    fds_[fd] = impl;
    // Wakes run() so that it rebuilds its poll set with the new descriptor.
    wake();
  }

  // Returns when the acceptor no longer works on fd.
  void remove(int fd) {
    std::unique_lock<std::mutex> lk(mu_);
    fds_.erase(fd);
    wake();
    // Once busy_fd_ differs, the acceptor can no longer call accept4 or on_accept for fd, so the
    // caller may close it.
    cv_.wait(lk, [&] { return busy_fd_ != fd; });
  }

  ~Acceptor() {
    {
      std::lock_guard<std::mutex> g(mu_);
      quit_ = true;
      wake();
    }
    if (th_.joinable()) th_.join();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

 private:
  Acceptor() { wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

  void wake() {
    uint64_t one = 1;
    ssize_t r = ::write(wake_fd_, &one, sizeof one);
    (void)r;
  }

  void run() {
    std::vector<pollfd> p;
    for (;;) {
      p.clear();
      {
        std::lock_guard<std::mutex> g(mu_);
        if (quit_) return;
        p.push_back({wake_fd_, POLLIN, 0});
        for (auto& [fd, impl] : fds_) p.push_back({fd, POLLIN, 0});
      }
      int r = ::poll(p.data(), p.size(), -1);
      if (r < 0 && errno != EINTR) return;
      // Reading resets the eventfd counter, so the next poll blocks again.
      if (p[0].revents & POLLIN) {
        uint64_t v;
        ssize_t n = ::read(wake_fd_, &v, sizeof v);
        (void)n;
      }
      for (size_t i = 1; i < p.size(); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        ThreadedTcpServer::Impl* impl;
        {
          std::lock_guard<std::mutex> g(mu_);
          auto it = fds_.find(p[i].fd);
          // A listener removed while poll was running is skipped.
          if (it == fds_.end()) continue;
          impl = it->second;
          busy_fd_ = p[i].fd;
        }
        for (;;) {
          sockaddr_in sa{};
          socklen_t len = sizeof sa;
          // Listening sockets are non-blocking, so accept4 fails once none is waiting; the
          // accepted socket is made non-blocking later by adopt().
          int c = ::accept4(p[i].fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
          if (c < 0) break;
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          impl->on_accept(c, Ipv4Text(sa.sin_addr.s_addr), ntohs(sa.sin_port));
          pollfd q{p[i].fd, POLLIN, 0};
          // Keeps accepting while the listener still reports a waiting connection, checked by a
          // poll that does not wait.
          if (::poll(&q, 1, 0) <= 0) break;
        }
        {
          std::lock_guard<std::mutex> g(mu_);
          busy_fd_ = -1;
        }
        cv_.notify_all();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, ThreadedTcpServer::Impl*> fds_;
  std::thread th_;
  int wake_fd_ = -1;
  int busy_fd_ = -1;
  bool quit_ = false;
};

}  // namespace

ThreadedTcpServer::ThreadedTcpServer() : impl_(std::make_shared<Impl>()) {}

ThreadedTcpServer::~ThreadedTcpServer() { stop(); }

bool ThreadedTcpServer::start(int port, int max_connections, Handler handler, RefusedHandler refused,
                              std::string* error, const std::string& bind_address) {
  // Any earlier listener and its connection threads are stopped first.
  stop();
  if (!ListenPortInRange(port)) {
    if (error) *error = PortRangeError(port);
    return false;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  auto fail = [&](const std::string& what) {
    // errno is read before close(), which could change it.
    if (error) *error = what + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  };
  if (fd < 0) return fail("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  const std::string bind_to = EffectiveBindAddress(bind_address);
  if (inet_pton(AF_INET, bind_to.c_str(), &sa.sin_addr) != 1) {
    if (error) *error = "bad bind address " + bind_address;
    ::close(fd);
    return false;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return fail("bind");
  if (::listen(fd, 64) < 0) return fail("listen");
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->listen_fd = fd;
    impl_->port = ntohs(sa.sin_port);
    impl_->max_connections = max_connections;
    impl_->handler = std::move(handler);
    impl_->refused = std::move(refused);
    // A new signal, because the previous one stays requested after stop().
    impl_->stop = std::make_unique<StopSignal>();
    impl_->running = true;
  }
  // Added after running is true, so on_accept() does not close the first connections as refused.
  Acceptor::Get().add(fd, impl_.get());
  return true;
}

void ThreadedTcpServer::stop() {
  int fd;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    fd = impl_->listen_fd;
    impl_->listen_fd = -1;
  }
  if (fd >= 0) {
    // Removed before close, so the acceptor never polls or accepts on a descriptor number that was
    // closed.
    Acceptor::Get().remove(fd);
    ::close(fd);
  }
  std::list<Impl::ConnThread> threads;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->running = false;
    impl_->stop->request();
    // The threads are moved out so that the joins run without holding mu, which each reap() and
    // on_accept() takes.
    threads.splice(threads.end(), impl_->threads);
  }
  for (auto& t : threads)
    if (t.th.joinable()) t.th.join();
}

bool ThreadedTcpServer::running() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->running;
}

int ThreadedTcpServer::local_port() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->port;
}

int ThreadedTcpServer::connection_count() const { return impl_->active.load(); }

std::vector<std::string> ThreadedTcpServer::peers() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  std::vector<std::string> out;
  for (const Impl::ConnThread& t : impl_->threads)
    if (!t.done.load()) out.push_back(t.peer);
  return out;
}

// start() replaces this object with a new one.
const StopSignal& ThreadedTcpServer::stop_signal() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return *impl_->stop;
}

}  // namespace tamrel::platform
