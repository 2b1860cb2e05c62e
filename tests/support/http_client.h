// A minimal HTTP/1.1 client for the tests and benchmarks of the web server: one request on
// its own connection to 127.0.0.1, sent exactly as given (so that a test can send paths a
// browser would normalise), read until the server closes. A chunked body is decoded.
#pragma once
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tamrel::test {

struct HttpReply {
  int status = 0;    // 0 when nothing or no complete head came back
  std::string head;  // status line and headers
  std::string body;  // decoded when it came chunked
  // The value of a header ("" when absent).
  std::string Header(const std::string& name) const;
};

// A connected TCP socket to 127.0.0.1:port (receive time-out `timeout_s`), -1 on failure.
// `from`: the local loopback address to connect from (127.0.0.2 ... are loopback too).
int ConnectLoopback(int port, int timeout_s = 10, const char* from = nullptr);
// Sends `request` as it stands and reads the reply.
HttpReply HttpRaw(int port, const std::string& request, int timeout_s = 10, const char* from = nullptr);
// A request with "Connection: close" (and the body's length when there is one).
HttpReply HttpRequest(int port, const std::string& method, const std::string& target,
                      const std::string& body = {}, const char* from = nullptr);
// Reads a reply from a connected socket until the server closes it.
HttpReply ReadReply(int fd);

// Connections that send a request head slowly: the request line at once, then one header
// line every `period` on each, never the blank line that ends the head, until destroyed.
// Each notes when the server closed it.
class SlowClients {
 public:
  SlowClients(int port, int count, std::chrono::milliseconds period, const char* from = nullptr);
  ~SlowClients();
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;
  int Opened() const;
  // Connections the server has closed so far.
  int Closed() const;

 private:
  struct Conn {
    int fd = -1;
    bool closed = false;
  };
  mutable std::mutex mu_;
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

}  // namespace tamrel::test
