/*
 * Starts a helper program with fork and execvp, keeps its pid and exit status, and stops it with a
 * signal followed by a polling wait. Once Wait reaps the child it sets pid_ to -1, so later Wait,
 * Stop and Running calls return the saved status. RunProgram and SocatPtyPair each build on one
 * ChildProcess.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tamrel::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& output_file) {
  Start(argv, output_file);
}

ChildProcess::~ChildProcess() { Stop(); }

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& output_file) {
  Stop();
  if (argv.empty()) return false;
  std::vector<char*> args;
  // execvp takes char* pointers, so these point into argv's own strings, ending with the null
  // execvp requires.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string out = output_file.empty() ? "/dev/null" : output_file;
  pid_ = ::fork();
  if (pid_ == 0) {
    // Runs only in the child: output and errors are appended to out, and if exec fails the child
    // ends with 127.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    const int nul = ::open("/dev/null", O_RDONLY);
    if (nul >= 0) ::dup2(nul, 0);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // Reset so that a failed fork, which leaves pid_ at -1, makes Wait return -1.
  status_ = -1;
  return pid_ > 0;
}

int ChildProcess::Wait(int timeout_ms) {
  if (pid_ <= 0) return status_;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      // For example, a child ended by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool ChildProcess::Running() { return pid_ > 0 && Wait(0) < 0; }

int ChildProcess::Stop(int signal_number, int timeout_ms) {
  if (pid_ <= 0) return status_;
  ::kill(pid_, signal_number);
  return Wait(timeout_ms);
}

void ChildProcess::Stop() {
  // When SIGTERM does not end it within 2 s, SIGKILL follows with up to 5 s more.
  if (pid_ > 0 && Stop(SIGTERM, 2000) < 0) Stop(SIGKILL, 5000);
}

int RunProgram(const std::vector<std::string>& argv, int timeout_ms, const std::string& output_file) {
  ChildProcess p;
  if (!p.Start(argv, output_file)) return -1;
  int rc = p.Wait(timeout_ms);
  // The child is killed, but rc stays -1 to report the timeout.
  if (rc < 0) p.Stop(SIGKILL, 5000);
  return rc;
}

bool WaitForPath(const std::string& path, int ms) {
  struct stat st;
  // Tries every 10 ms, so 4000 ms means 400 tries and a last check.
  for (int i = 0; i < ms / 10; ++i) {
    if (::stat(path.c_str(), &st) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ::stat(path.c_str(), &st) == 0;
}

SocatPtyPair::SocatPtyPair(const std::string& dir, const std::string& a, const std::string& b)
    : a_(dir + "/" + a), b_(dir + "/" + b) {
  socat_.Start({"socat", "pty,raw,echo=0,link=" + a_, "pty,raw,echo=0,link=" + b_});
  ok_ = WaitForPath(a_) && WaitForPath(b_);
}

}  // namespace tamrel::test
