/*
 * Two loopback TCP clients for tests. LineClient sends newline-terminated requests and splits
 * replies into lines from buf_, which keeps any bytes past the last newline for the next call, so
 * Line, Until and Ask can be mixed in any order; its reads give up after 5 s. NonReadingClient
 * only writes: Flood pushes repeated lines without blocking, and Connected checks whether the
 * server still holds the connection without consuming the replies waiting for it.
 */
#include "tests/support/line_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace tamrel::test {

LineClient::LineClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // A failed connect is only recorded in ok_; later calls on the socket simply fail.
  ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  // With the 5 s timeout a silent server makes recv return -1, which Line turns into an empty
  // string, so a test ends its wait instead of hanging.
  timeval tv{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

LineClient::~LineClient() { ::close(fd_); }

void LineClient::Send(const std::string& line) {
  // The send result is discarded; a request that did not go out shows up as a missing reply.
  const std::string s = line + "\n";
  (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
}

std::string LineClient::Line() {
  size_t nl;
  // Reads until the buffer holds a newline; bytes after it stay in buf_ for the following call.
  while ((nl = buf_.find('\n')) == std::string::npos) {
    char b[4096];
    const ssize_t n = ::recv(fd_, b, sizeof b, 0);
    // Timeout, close and error all give "", and partial data stays buffered, so an empty line from
    // the server cannot be told apart from no line.
    if (n <= 0) return {};
    buf_.append(b, static_cast<size_t>(n));
  }
  std::string l = buf_.substr(0, nl);
  // nl + 1 also drops the newline itself.
  buf_.erase(0, nl + 1);
  return l;
}

std::vector<std::string> LineClient::Until(const std::string& last) {
  std::vector<std::string> out;
  // The first empty result ends the collection, so an empty reply line stops it just as a timeout
  // does; the line equal to `last` is kept.
  for (std::string l = Line(); !l.empty(); l = Line()) {
    out.push_back(l);
    if (l == last) break;
  }
  return out;
}

std::vector<std::string> LineClient::Ask(const std::string& line, const std::string& last) {
  Send(line);
  // An empty `last` means a one-line answer.
  if (!last.empty()) return Until(last);
  std::string l = Line();
  return l.empty() ? std::vector<std::string>{} : std::vector<std::string>{l};
}

NonReadingClient::NonReadingClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The receive buffer is set before connect so that it applies to the connection from its start.
  const int small = 4096;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

NonReadingClient::~NonReadingClient() { Close(); }

void NonReadingClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

size_t NonReadingClient::Flood(const std::string& line, int ms, size_t max_bytes) {
  // The chunk holds whole copies of the line up to at least 4096 bytes: a 9-character line plus
  // newline is 10 bytes, repeated 410 times gives 4100.
  std::string chunk;
  while (chunk.size() < 4096) chunk += line + "\n";
  size_t sent = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (sent < max_bytes && std::chrono::steady_clock::now() < end) {
    // The last send is cut to what remains of max_bytes, so the total never exceeds it, even if
    // that splits a line.
    const size_t want = std::min(chunk.size(), max_bytes - sent);
    // MSG_DONTWAIT makes a full send buffer return EAGAIN instead of blocking past the deadline.
    const ssize_t n = ::send(fd_, chunk.data(), want, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    // Any other error, such as a reset or a broken pipe, ends the flood; a send of 0 bytes falls
    // through to the wait below.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;  // dropped
    // Waits up to 20 ms for room in the send buffer, then checks the deadline again.
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, 20);
  }
  return sent;
}

bool NonReadingClient::Connected() {
  // A peek sees the end of the stream or a reset; the replies waiting unread stay.
  pollfd p{fd_, POLLIN, 0};
  // Nothing readable, or a failing poll, counts as still connected.
  if (::poll(&p, 1, 0) <= 0) return true;
  // A hangup or error flag means the server has closed or reset the connection.
  if (p.revents & (POLLERR | POLLHUP)) return false;
  char b;
  const ssize_t n = ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  // A peeked byte is a reply still waiting, so the connection stands; 0 is an orderly close;
  // EAGAIN means nothing was there after all.
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

}  // namespace tamrel::test
