/*
 * Opens loopback TCP connections to the web server under test, sends each request exactly as given
 * and reads the whole reply until the server closes, splitting head from body and decoding a
 * chunked body. HttpRequest builds a minimal request for HttpRaw, which connects through
 * ConnectLoopback and reads through ReadReply. SlowClients keeps connections open whose head never
 * ends: a background thread adds header lines and notes which connections the server closed,
 * sharing the connection list with Opened and Closed under one mutex.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>

namespace tamrel::test {

namespace {

// The body of a chunked reply; what cannot be decoded is kept as it came.
std::string Dechunk(const std::string& raw) {
  std::string out;
  size_t p = 0;
  // Example: "5\r\nhello\r\n0\r\n\r\n" reads size 5, appends "hello", skips its CR LF, then reads
  // size 0 and returns "hello".
  for (;;) {
    const size_t e = raw.find("\r\n", p);
    if (e == std::string::npos) return raw;
    const size_t n = std::strtoul(raw.substr(p, e - p).c_str(), nullptr, 16);
    p = e + 2;
    if (n == 0) return out;
    // A chunk whose data and trailing CR LF run past the end makes the whole raw body come back
    // unchanged.
    if (p + n + 2 > raw.size()) return raw;
    out.append(raw, p, n);
    p += n + 2;
  }
}

}  // namespace

std::string HttpReply::Header(const std::string& name) const {
  // The leading CR LF keeps the status line from matching; the name is matched case-sensitively,
  // with exactly one space after the colon.
  const std::string key = "\r\n" + name + ": ";
  const size_t p = head.find(key);
  if (p == std::string::npos) return {};
  const size_t e = head.find("\r\n", p + key.size());
  return head.substr(p + key.size(), e == std::string::npos ? std::string::npos : e - p - key.size());
}

int ConnectLoopback(int port, int timeout_s, const char* from) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (from) {
    sockaddr_in l{};
    l.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &l.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&l), sizeof l) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{timeout_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // also bounds the connect
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

HttpReply ReadReply(int fd) {
  HttpReply r;
  std::string all;
  char buf[65536];
  // Stops when recv returns 0 (server closed) or fails, which includes the receive time-out, so a
  // silent server yields what came so far.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
  const size_t e = all.find("\r\n\r\n");
  // Twelve bytes is the shortest head that holds "HTTP/1.1 " and a three-digit code.
  if (e == std::string::npos || all.size() < 12) return r;
  r.head = all.substr(0, e);
  r.body = all.substr(e + 4);
  // The code sits at characters 9 to 11, e.g. "HTTP/1.1 404 Not Found" gives 404.
  r.status = std::atoi(r.head.substr(9, 3).c_str());
  if (r.Header("Transfer-Encoding") == "chunked") r.body = Dechunk(r.body);
  return r;
}

HttpReply HttpRaw(int port, const std::string& request, int timeout_s, const char* from) {
  const int fd = ConnectLoopback(port, timeout_s, from);
  // A failed connect yields a reply with status 0 and nothing else.
  if (fd < 0) return {};
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  HttpReply r = ReadReply(fd);
  ::close(fd);
  return r;
}

HttpReply HttpRequest(int port, const std::string& method, const std::string& target,
                      const std::string& body, const char* from) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return HttpRaw(port, req + "\r\n" + body, 10, from);
}

SlowClients::SlowClients(int port, int count, std::chrono::milliseconds period, const char* from) {
  const std::string line = "GET /wd.php HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < count; ++i) {
    Conn c;
    c.fd = ConnectLoopback(port, 3, from);
    // Failed connections are skipped, so Opened() can be less than count.
    if (c.fd < 0) continue;
    ::send(c.fd, line.data(), line.size(), MSG_NOSIGNAL);
    conns_.push_back(c);
  }
  th_ = std::thread([this, period] {
    auto next_line = std::chrono::steady_clock::now() + period;
    // k numbers the header lines, X-Slow-1, X-Slow-2 and so on; the first goes out one period
    // after start, and the loop wakes every 20 ms.
    for (int k = 0; !stop_;) {
      const bool send_line = std::chrono::steady_clock::now() >= next_line;
      if (send_line) {
        next_line += period;
        ++k;
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        const std::string h = "X-Slow-" + std::to_string(k) + ": 1\r\n";
        for (Conn& c : conns_) {
          if (c.closed) continue;
          pollfd p{c.fd, POLLIN, 0};
          char b[256];
          // A readable socket whose recv gives 0 or an error was closed by the server; any reply
          // data read here is discarded.
          if (::poll(&p, 1, 0) > 0 && ::recv(c.fd, b, sizeof b, MSG_DONTWAIT) <= 0) c.closed = true;
          else if (send_line && ::send(c.fd, h.data(), h.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) c.closed = true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

SlowClients::~SlowClients() {
  // The thread is joined before the sockets close, so it never touches a closed descriptor.
  stop_ = true;
  th_.join();
  for (Conn& c : conns_) ::close(c.fd);
}

int SlowClients::Opened() const {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<int>(conns_.size());
}

int SlowClients::Closed() const {
  std::lock_guard<std::mutex> g(mu_);
  int n = 0;
  for (const Conn& c : conns_) n += c.closed;
  return n;
}

}  // namespace tamrel::test
