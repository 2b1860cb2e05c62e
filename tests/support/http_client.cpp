#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>

namespace tamrel::test {

std::string HttpReply::Header(const std::string& name) const {
  const std::string key = "\r\n" + name + ": ";
  const size_t p = head.find(key);
  if (p == std::string::npos) return {};
  const size_t e = head.find("\r\n", p + key.size());
  return head.substr(p + key.size(), e == std::string::npos ? std::string::npos : e - p - key.size());
}

int ConnectLoopback(int port, int timeout_s) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{timeout_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

HttpReply HttpRaw(int port, const std::string& request, int timeout_s) {
  HttpReply r;
  const int fd = ConnectLoopback(port, timeout_s);
  if (fd < 0) return r;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  const size_t e = all.find("\r\n\r\n");
  if (e == std::string::npos || all.size() < 12) return r;
  r.head = all.substr(0, e);
  r.body = all.substr(e + 4);
  r.status = std::atoi(r.head.substr(9, 3).c_str());
  return r;
}

HttpReply HttpRequest(int port, const std::string& method, const std::string& target,
                      const std::string& body) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return HttpRaw(port, req + "\r\n" + body);
}

}  // namespace tamrel::test
