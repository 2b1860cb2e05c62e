// A program the test runs beside itself (a broker, a command-line client): started with its
// arguments, its output written to a file, stopped by its pid.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace tamrel::test {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // SIGTERM, then SIGKILL when it does not end within 2 s
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Runs argv[0] (looked up in PATH) with stdout and stderr appended to output_file ("" for
  // /dev/null). False when it could not be started.
  bool Start(const std::vector<std::string>& argv, const std::string& output_file = "");
  bool Running();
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

}  // namespace tamrel::test
