// A client of a line-oriented TCP protocol on the loopback address (the IEC 61850 stand-in's).
// FreePort (gateway_process.h) gives a free port to a server under test.
#pragma once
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

}  // namespace tamrel::test
