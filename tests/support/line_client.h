// A client of a line-oriented TCP protocol on the loopback address (the IEC 61850 stand-in's).
// FreePort (gateway_process.h) gives a free port to a server under test.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/gateway_process.h"

namespace tamrel::test {

class LineClient {
 public:
  explicit LineClient(int port);
  ~LineClient();
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  bool ok() const { return ok_; }
  void Send(const std::string& line);
  // The next line, "" when none comes within 5 s.
  std::string Line();
  // Lines up to and including `last` (or until none comes).
  std::vector<std::string> Until(const std::string& last);
  // Sends a line and returns the answer: one line, or the lines up to `last`.
  std::vector<std::string> Ask(const std::string& line, const std::string& last = "");

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

// A client that sends requests and never reads a reply (a hung or malicious peer): its
// receive buffer is kept small, so that unread replies soon back up into the server.
class NonReadingClient {
 public:
  explicit NonReadingClient(int port);
  ~NonReadingClient();
  NonReadingClient(const NonReadingClient&) = delete;
  NonReadingClient& operator=(const NonReadingClient&) = delete;

  bool ok() const { return ok_; }
  // Sends the line again and again for `ms` milliseconds (or until `max_bytes` are sent), as
  // fast as the server takes it; the bytes sent.
  size_t Flood(const std::string& line, int ms, size_t max_bytes = SIZE_MAX);
  // True while the server keeps the connection (it has not closed or reset it).
  bool Connected();
  void Close();

 private:
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace tamrel::test
