/*
 * Implements the scripted broker declared in the header: a TCP listener on the loopback address,
 * one client connection at a time, and reads bounded by poll with a deadline. ReadPacket frames
 * MQTT packets on top of ReadExact, and ReadPacketSkipping and WaitClosed build on these reads.
 * Hex and ToHex convert between spaced hexadecimal text and raw bytes so tests can write and
 * compare packets as literals.
 */
#include "tests/mqtt/fake_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace tamrel::test {

namespace {

// Uses the monotonic clock, so wall-clock changes cannot stretch or cut the deadlines derived from
// it.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool WaitReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  // A deadline already passed gives a negative timeout, which is clamped to 0 so poll checks once
  // instead of blocking forever.
  return ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms) > 0;
}

}  // namespace

FakeBroker::FakeBroker() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address leaves port 0, so the kernel picks a free port; getsockname below reads it
  // back.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 8) != 0)
    throw std::runtime_error("fake broker: cannot listen");
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

FakeBroker::~FakeBroker() {
  Close();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool FakeBroker::Accept(int timeout_ms) {
  // The previous connection is closed first so only one is ever held; accepted_ counts only
  // successful accepts.
  Close();
  if (!WaitReadable(listen_fd_, timeout_ms)) return false;
  conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn_fd_ < 0) return false;
  ++accepted_;
  return true;
}

void FakeBroker::Close() {
  if (conn_fd_ >= 0) {
    ::close(conn_fd_);
    conn_fd_ = -1;
  }
}

bool FakeBroker::ReadExact(std::string& out, size_t n, int timeout_ms) {
  // One deadline covers all reads; recv asks for at most n bytes so the next packet's bytes stay
  // in the socket.
  const int64_t end = SteadyMs() + timeout_ms;
  while (n > 0) {
    if (conn_fd_ < 0 || !WaitReadable(conn_fd_, static_cast<int>(end - SteadyMs()))) return false;
    char buf[4096];
    const ssize_t r = ::recv(conn_fd_, buf, n < sizeof buf ? n : sizeof buf, 0);
    if (r <= 0) return false;
    out.append(buf, static_cast<size_t>(r));
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::string FakeBroker::ReadPacket(int timeout_ms) {
  std::string p;
  if (!ReadExact(p, 1, timeout_ms)) return "";
  uint32_t len = 0;
  // Remaining length takes 7 bits per byte, with 0x80 meaning another byte follows, and at most
  // four bytes are read: FF 7F gives 127 + 127*128 = 16383.
  for (int shift = 0; shift < 28; shift += 7) {
    if (!ReadExact(p, 1, timeout_ms)) return "";
    const uint8_t b = static_cast<uint8_t>(p.back());
    len |= static_cast<uint32_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) break;
  }
  if (!ReadExact(p, len, timeout_ms)) return "";
  return p;
}

std::string FakeBroker::ReadPacketSkipping(uint8_t skip, int timeout_ms) {
  const int64_t end = SteadyMs() + timeout_ms;
  for (;;) {
    std::string p = ReadPacket(static_cast<int>(end - SteadyMs()));
    if (p.empty() || static_cast<uint8_t>(p[0]) != skip) return p;
  }
}

bool FakeBroker::Send(const std::string& bytes) {
  // MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE; a short send also
  // counts as failure.
  return conn_fd_ >= 0 &&
         ::send(conn_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool FakeBroker::WaitClosed(int timeout_ms) {
  const int64_t end = SteadyMs() + timeout_ms;
  while (conn_fd_ >= 0) {
    const int64_t left = end - SteadyMs();
    if (left <= 0 || !WaitReadable(conn_fd_, static_cast<int>(left))) return false;
    char buf[4096];
    const ssize_t r = ::recv(conn_fd_, buf, sizeof buf, 0);
    if (r <= 0) return true;
  }
  return true;
}

std::string Hex(const std::string& text) {
  std::string out;
  unsigned v = 0;
  int digits = 0;
  for (char c : text) {
    if (c == ' ') continue;
    // OR with 0x20 lowercases letters, so "4D" and "4d" both give 77.
    v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    if (++digits == 2) {
      out.push_back(static_cast<char>(v));
      v = 0;
      digits = 0;
    }
  }
  return out;
}

std::string ToHex(const std::string& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

}  // namespace tamrel::test
