// A program the test runs beside itself (a broker, a command-line client, socat, a pymodbus
// server): started from an argument list, its output written to a file of the test or to
// /dev/null, stopped by its pid with SIGTERM (SIGKILL when it does not end within 2 s).
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace tamrel::test {

class ChildProcess {
 public:
  ChildProcess() = default;
  // Starts at once (see Start).
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& output_file = "");
  ~ChildProcess();  // Stop()
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Runs argv[0] (looked up in PATH) with stdin from /dev/null and stdout and stderr appended
  // to output_file ("" for /dev/null); a process this object still runs is stopped first.
  // False when it could not be started.
  bool Start(const std::vector<std::string>& argv, const std::string& output_file = "");
  // True while the process has not ended.
  bool Running();
  // SIGTERM, then SIGKILL when it does not end within 2 s.
  void Stop();
  // Sends the signal and waits up to timeout_ms for the end; the exit status, or -1.
  int Stop(int signal_number, int timeout_ms = 2000);
  // Waits up to timeout_ms for the end; the exit status (128 + signal when killed), -1 when it
  // is still running.
  int Wait(int timeout_ms);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Runs a program to its end (killed after timeout_ms); its exit status, or -1.
int RunProgram(const std::vector<std::string>& argv, int timeout_ms = 10000,
               const std::string& output_file = "");

// Waits up to `ms` for a file (a pty link) to exist.
bool WaitForPath(const std::string& path, int ms = 4000);

// Two linked raw ptys made by socat, at dir + "/ttyA" and dir + "/ttyB" (a name of its own:
// tests/support/pty.h has the openpty pair, and one program links both).
class SocatPtyPair {
 public:
  explicit SocatPtyPair(const std::string& dir, const std::string& a = "ttyA", const std::string& b = "ttyB");
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  bool ok() const { return ok_; }

 private:
  std::string a_, b_;
  ChildProcess socat_;
  bool ok_ = false;
};

}  // namespace tamrel::test
