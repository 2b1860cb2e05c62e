// Test peers run as child processes (socat, a pymodbus server): started from an argument
// list, their output sent to a file of the test or to /dev/null, stopped by their pid with
// SIGTERM (SIGKILL when they do not end within 2 s).
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace tamrel::test {

class ChildProcess {
 public:
  ChildProcess() = default;
  // Starts argv[0] looked up in PATH; output to `output_file` ("" for /dev/null).
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& output_file = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Start(const std::vector<std::string>& argv, const std::string& output_file = "");
  // True while the process has not ended.
  bool Running();
  void Stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Waits up to `ms` for a file (a pty link) to exist.
bool WaitForPath(const std::string& path, int ms = 4000);

// Two linked raw ptys made by socat, at dir + "/ttyA" and dir + "/ttyB".
class PtyPair {
 public:
  explicit PtyPair(const std::string& dir, const std::string& a = "ttyA", const std::string& b = "ttyB");
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  bool ok() const { return ok_; }

 private:
  std::string a_, b_;
  ChildProcess socat_;
  bool ok_ = false;
};

}  // namespace tamrel::test
