#include "tests/support/gateway_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "core/codepage.h"
#include "tests/support/wait.h"

namespace tamrel::test {

GatewayProcess::~GatewayProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool GatewayProcess::Start(const std::string& binary, const std::string& dir, std::chrono::milliseconds limit) {
  dir_ = dir;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setenv("TAMREL_TEST_BIND_ADDRESS", "127.0.0.1", 1);
    ::execl(binary.c_str(), binary.c_str(), "--dir", dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid_ < 0) return false;
  return WaitFor([&] {
    if (Log().find(" Полный запуск \r\n") != std::string::npos) return true;
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) pid_ = -1;
    return pid_ < 0;
  }, limit) && pid_ > 0;
}

int GatewayProcess::Stop(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int st = 0;
  if (!WaitFor([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, limit)) return -1;
  pid_ = -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string GatewayProcess::Log() const {
  std::string bytes;
  if (FILE* f = std::fopen((dir_ + "/log_service.txt").c_str(), "rb")) {
    char b[65536];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0) bytes.append(b, n);
    std::fclose(f);
  }
  return Cp1251ToUtf8(bytes);
}

}  // namespace tamrel::test
