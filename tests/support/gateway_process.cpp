#include "tests/support/gateway_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/codepage.h"
#include "core/ini.h"

namespace tamrel::test {

GatewayProcess::GatewayProcess(std::string binary, std::string program_dir, bool bind_loopback)
    : bin_(std::move(binary)), dir_(std::move(program_dir)), loopback_(bind_loopback) {}

GatewayProcess::~GatewayProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

std::string GatewayProcess::ServiceLog() const {
  std::string bytes;
  ReadWholeFile(dir_ + "/log_service.txt", bytes);
  return Cp1251ToUtf8(bytes);
}

bool GatewayProcess::Start(int timeout_s) {
  pid_ = ::fork();
  if (pid_ == 0) {
    if (loopback_) ::setenv("TAMREL_TEST_BIND_ADDRESS", "127.0.0.1", 1);
    ::execl(bin_.c_str(), bin_.c_str(), "--dir", dir_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid_ < 0) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (std::chrono::steady_clock::now() < end) {
    if (ServiceLog().find(" Полный запуск \r\n") != std::string::npos) return true;
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int GatewayProcess::Stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace tamrel::test
