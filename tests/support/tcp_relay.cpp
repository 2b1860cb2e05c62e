#include "tests/support/tcp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace tamrel::test {

namespace {

void NonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Closes with a reset (SO_LINGER 0).
void ResetClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// One direction of a connection: what came from `from` and waits for `to`.
struct Flow {
  std::string held;
  bool ended = false;     // `from` closed: its end follows the data
  bool reset = false;     // `from` was reset: what it sent is dropped, unless `kept`
  bool kept = false;      // the reset came while a frozen host held what it sent
  bool shut = false;      // the end was passed on
};

struct Pair {
  int fd[2] = {-1, -1};  // 0 client, 1 server
  Flow flow[2];           // flow[i]: from fd[i] to fd[1 - i]
  bool done = false;
};

}  // namespace

TcpRelay::TcpRelay(uint16_t target) : target_(target) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return;
  }
  NonBlocking(fd);
  port_ = ntohs(a.sin_port);
  listen_fd_ = fd;
  thread_ = std::thread([this] { Run(); });
}

TcpRelay::~TcpRelay() {
  quit_.store(true);
  if (wake_[1] >= 0) (void)!::write(wake_[1], "q", 1);
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void TcpRelay::Hold(Fault fault) {
  frozen_host_.store(fault == Fault::kFrozenHost);
  held_.store(true);
}

void TcpRelay::Release() {
  held_.store(false);
  (void)!::write(wake_[1], "r", 1);
}

void TcpRelay::Run() {
  std::vector<std::unique_ptr<Pair>> pairs;
  char buf[65536];
  while (!quit_.load()) {
    const bool held = held_.load();
    std::vector<pollfd> pfd{{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    std::vector<std::pair<Pair*, int>> who{{nullptr, 0}, {nullptr, 0}};
    for (auto& p : pairs) {
      for (int i = 0; i < 2; ++i) {
        if (p->fd[i] < 0) continue;
        short ev = 0;
        if (!p->flow[i].ended && !p->flow[i].reset) ev |= POLLIN;
        if (!held && !p->flow[1 - i].held.empty()) ev |= POLLOUT;
        pfd.push_back({p->fd[i], ev, 0});
        who.emplace_back(p.get(), i);
      }
    }
    // Held, the relay still looks every 100 ms for a release it may have missed.
    ::poll(pfd.data(), pfd.size(), 100);
    if (pfd[1].revents & POLLIN)
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    if (pfd[0].revents & POLLIN) {
      const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(target_);
        if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          NonBlocking(s);
          auto p = std::make_unique<Pair>();
          p->fd[0] = c;
          p->fd[1] = s;
          pairs.push_back(std::move(p));
          accepted_.fetch_add(1);
        } else {
          // No server: the client is refused as it would be without the relay.
          if (s >= 0) ::close(s);
          ResetClose(c);
        }
      }
    }
    for (size_t k = 2; k < pfd.size(); ++k) {
      Pair* p = who[k].first;
      const int i = who[k].second;
      if (p->fd[i] < 0) continue;
      if (pfd[k].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t got = ::recv(p->fd[i], buf, sizeof buf, 0);
        if (got > 0) {
          if (p->fd[1 - i] >= 0) p->flow[i].held.append(buf, static_cast<size_t>(got));  // else: nobody to take it
        } else if (got == 0) {
          p->flow[i].ended = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          // A reset: what waits for this side is dropped, and so is what it sent, unless a
          // frozen host holds it (the client's side is then gone at once).
          p->flow[i].reset = true;
          p->flow[1 - i].held.clear();
          if (held && frozen_host_.load() && i == 0) {
            p->flow[i].kept = true;
            ::close(p->fd[i]);
            p->fd[i] = -1;
            continue;
          }
          p->flow[i].held.clear();
        }
      }
      if ((pfd[k].revents & POLLOUT) && !held) {
        std::string& out = p->flow[1 - i].held;
        const ssize_t w = ::send(p->fd[i], out.data(), out.size(), MSG_NOSIGNAL);
        if (w > 0) out.erase(0, static_cast<size_t>(w));
      }
    }
    // Ends and resets pass on once nothing is held before them.
    for (auto& p : pairs) {
      for (int i = 0; i < 2; ++i) {
        Flow& f = p->flow[i];
        const int to = p->fd[1 - i];
        if (to < 0 && p->fd[i] >= 0 && (f.ended || f.reset)) {
          // The side it would go to is gone: this one is done too.
          ::close(p->fd[i]);
          p->fd[i] = -1;
          continue;
        }
        if (held || to < 0 || f.shut || !f.held.empty()) continue;
        if (f.kept) {
          // The frozen host's program has what was sent, then finds the connection ended.
          f.shut = true;
          ::shutdown(to, SHUT_WR);
        } else if (f.reset) {
          f.shut = true;
          ResetClose(to);
          p->fd[1 - i] = -1;
          if (p->fd[i] >= 0) ::close(p->fd[i]);
          p->fd[i] = -1;
        } else if (f.ended) {
          f.shut = true;
          ::shutdown(to, SHUT_WR);
        }
      }
      if ((p->fd[0] < 0 && p->fd[1] < 0) || (p->flow[0].shut && p->flow[1].shut)) {
        for (int& fd : p->fd)
          if (fd >= 0) ::close(fd), fd = -1;
        p->done = true;
      }
    }
    std::erase_if(pairs, [](const std::unique_ptr<Pair>& p) { return p->done; });
  }
  for (auto& p : pairs)
    for (int fd : p->fd)
      if (fd >= 0) ::close(fd);
}

}  // namespace tamrel::test
