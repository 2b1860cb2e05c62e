// A minimal HTTP/1.1 client for the tests and benchmarks of the web server: one request on
// its own connection to 127.0.0.1, sent exactly as given (so that a test can send paths a
// browser would normalise), read until the server closes.
#pragma once
#include <string>

namespace tamrel::test {

struct HttpReply {
  int status = 0;    // 0 when nothing or no complete head came back
  std::string head;  // status line and headers
  std::string body;
  // The value of a header ("" when absent).
  std::string Header(const std::string& name) const;
};

// A connected TCP socket to 127.0.0.1:port (receive time-out `timeout_s`), -1 on failure.
int ConnectLoopback(int port, int timeout_s = 10);
// Sends `request` as it stands and reads the reply.
HttpReply HttpRaw(int port, const std::string& request, int timeout_s = 10);
// A request with "Connection: close" (and the body's length when there is one).
HttpReply HttpRequest(int port, const std::string& method, const std::string& target,
                      const std::string& body = {});

}  // namespace tamrel::test
