#include "tests/support/line_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tamrel::test {

LineClient::LineClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  timeval tv{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

LineClient::~LineClient() { ::close(fd_); }

void LineClient::Send(const std::string& line) {
  const std::string s = line + "\n";
  (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
}

std::string LineClient::Line() {
  size_t nl;
  while ((nl = buf_.find('\n')) == std::string::npos) {
    char b[4096];
    const ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return {};
    buf_.append(b, static_cast<size_t>(n));
  }
  std::string l = buf_.substr(0, nl);
  buf_.erase(0, nl + 1);
  return l;
}

std::vector<std::string> LineClient::Until(const std::string& last) {
  std::vector<std::string> out;
  for (std::string l = Line(); !l.empty(); l = Line()) {
    out.push_back(l);
    if (l == last) break;
  }
  return out;
}

std::vector<std::string> LineClient::Ask(const std::string& line, const std::string& last) {
  Send(line);
  if (!last.empty()) return Until(last);
  std::string l = Line();
  return l.empty() ? std::vector<std::string>{} : std::vector<std::string>{l};
}

}  // namespace tamrel::test
