/*
 * TcpClient wraps one non-blocking IPv4 socket, either connected here or adopted after accept, and
 * turns it into blocking calls with time-outs. Every wait goes through wait(), which polls the
 * socket together with the StopSignal's descriptor and throws TcpStopped when a stop arrives.
 * connect() resolves the name, starts a non-blocking connect, waits for writability and reads
 * SO_ERROR for the result. Each read or write that finds the peer gone or a send error calls
 * disconnect(), which closes the descriptor and fires on_disconnect.
 */
#include "platform/tcp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/resolve.h"

namespace tamrel::platform {

namespace {

std::string ErrText(int err) {
  char buf[128];
  // The char* form of strerror_r is the GNU one; it returns the text, which may not be stored in
  // buf, so the returned pointer is used.
  const char* s = strerror_r(err, buf, sizeof buf);
  return std::string(s);
}

// Steady clock, so deadlines do not move when the wall clock is set.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string Ipv4Text(uint32_t addr_network_order) {
  in_addr a{};
  a.s_addr = addr_network_order;
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// 0 is allowed here for listeners; connect() checks port > 0 itself.
bool ListenPortInRange(int port) { return port >= 0 && port <= 65535; }

std::string PortRangeError(int port) { return "port " + std::to_string(port) + " outside 1..65535"; }

TcpClient::TcpClient(const StopSignal* stop) : stop_(stop) {}

TcpClient::~TcpClient() { close_fd(); }

// Forces O_NONBLOCK so that the recv and send loops below get EAGAIN and wait through wait()
// instead of blocking.
void TcpClient::adopt(int fd, std::string remote_address, int remote_port) {
  close_fd();
  fd_ = fd;
  int fl = ::fcntl(fd_, F_GETFL);
  if (fl >= 0) ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
  remote_address_ = std::move(remote_address);
  remote_port_ = remote_port;
}

void TcpClient::close_fd() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void TcpClient::disconnect() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  close_fd();
  // Fires only when a descriptor was open, because a closed client returns above.
  if (on_disconnect) on_disconnect();
}

bool TcpClient::wait(short events, int timeout_ms) {
  // A negative time-out is treated as 0: one poll that does not wait, then false if the socket is
  // not ready.
  const int64_t end = SteadyMs() + (timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    if (stop_ && stop_->requested()) throw TcpStopped();
    pollfd p[2];
    p[0] = {fd_, events, 0};
    int n = 1;
    if (stop_ && stop_->fd() >= 0) {
      p[1] = {stop_->fd(), POLLIN, 0};
      n = 2;
    }
    int64_t left = end - SteadyMs();
    if (left < 0) left = 0;
    // Without a stop descriptor the flag is checked at least every 100 ms.
    int slice = static_cast<int>(left);
    // Example: a 350 ms wait with no stop descriptor polls in slices of 100, 100, 100 and 50 ms.
    if (stop_ && stop_->fd() < 0 && slice > 100) slice = 100;
    int r = ::poll(p, static_cast<nfds_t>(n), slice);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw TcpError("poll: " + ErrText(errno));
    }
    // Checked before the socket's result, so a stop wins even when the socket is also ready.
    if (n == 2 && (p[1].revents & POLLIN)) throw TcpStopped();
    if (r > 0 && p[0].revents) return true;
    if (SteadyMs() >= end) return false;
  }
}

void TcpClient::connect(const std::string& host, int port, int timeout_ms) {
  if (fd_ >= 0) disconnect();
  if (port <= 0 || port > 65535) throw TcpError(PortRangeError(port));
  // The look-up and the connect share the time-out; a stop ends either at once.
  const int64_t start = SteadyMs();
  std::vector<uint32_t> addrs;
  // A non-positive time-out is passed to the look-up as -1.
  switch (ResolveIpv4(host, addrs, timeout_ms > 0 ? timeout_ms : -1, stop_)) {
    case ResolveStatus::kOk: break;
    case ResolveStatus::kStopped: throw TcpStopped();
    case ResolveStatus::kTimedOut: throw TcpError("cannot resolve host " + host + ": timed out");
    case ResolveStatus::kNotFound: throw TcpError("cannot resolve host " + host);
  }
  in_addr addr{};
  // Only the first resolved address is tried.
  addr.s_addr = addrs.front();
  if (timeout_ms > 0) {
    // Example: with 2000 ms and a look-up of 1800 ms, 200 ms are left for the connect; a look-up
    // of 2500 ms gives -500, clamped to 1 so that the connect still gets one poll.
    timeout_ms -= static_cast<int>(SteadyMs() - start);
    if (timeout_ms < 1) timeout_ms = 1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw TcpError("socket: " + ErrText(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr = addr;
  // Set before connect so that close_fd() releases the socket on every failure path below.
  fd_ = fd;
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (r < 0 && errno != EINPROGRESS) {
    int e = errno;
    close_fd();
    throw TcpError("connect to " + host + ":" + std::to_string(port) + ": " + ErrText(e));
  }
  // EINPROGRESS: writability only says the attempt finished, and SO_ERROR gives its outcome.
  if (r < 0) {
    bool ready;
    try {
      ready = wait(POLLOUT, timeout_ms);
    } catch (...) {
      close_fd();
      throw;
    }
    if (!ready) {
      close_fd();
      throw TcpError("connect to " + host + ":" + std::to_string(port) + ": timed out");
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      close_fd();
      throw TcpError("connect to " + host + ":" + std::to_string(port) + ": " + ErrText(err));
    }
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  remote_address_ = Ipv4Text(addr.s_addr);
  remote_port_ = port;
}

bool TcpClient::write_all(std::string_view bytes) {
  if (fd_ < 0) return false;
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      bool ok;
      try {
        // Each stall may wait up to 15 s; a stop or poll error inside wait() counts as a failed
        // write.
        ok = wait(POLLOUT, 15000);
      } catch (...) {
        ok = false;
      }
      if (ok) continue;
    }
    // Reached on a send of 0 bytes, on any other error, or when the wait failed or timed out.
    disconnect();
    return false;
  }
  return true;
}

// At most one wait: after EAGAIN it waits for readability once, tries recv again, and returns 0 if
// that also finds nothing.
size_t TcpClient::read_some(char* buf, size_t n, int timeout_ms) {
  if (fd_ < 0) throw TcpError("not connected");
  if (n == 0) return 0;
  bool waited = false;
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) {
      disconnect();
      throw TcpError("connection closed gracefully");
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      int e = errno;
      disconnect();
      throw TcpError("recv: " + ErrText(e));
    }
    // Nothing waiting: one wait for the first byte, then one more try.
    if (waited || !wait(POLLIN, timeout_ms)) return 0;
    waited = true;
  }
}

int TcpClient::read_byte(int timeout_ms) {
  char c;
  size_t n = read_some(&c, 1, timeout_ms);
  if (n == 0) return -1;
  // The cast to unsigned char keeps a 0xFF byte at 255, apart from the -1 time-out.
  return static_cast<unsigned char>(c);
}

size_t TcpClient::buffered() {
  if (fd_ < 0) return 0;
  int n = 0;
  // A failed FIONREAD is reported as 0 bytes.
  if (::ioctl(fd_, FIONREAD, &n) < 0 || n < 0) return 0;
  return static_cast<size_t>(n);
}

void TcpClient::drain() {
  char buf[4096];
  while (fd_ >= 0) {
    // Stops at the first empty read, end of stream or error, and never closes the connection.
    ssize_t r = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (r <= 0) break;
  }
}

}  // namespace tamrel::platform
