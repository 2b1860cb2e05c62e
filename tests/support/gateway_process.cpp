#include "tests/support/gateway_process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "core/codepage.h"

namespace tamrel::test {

namespace {

using namespace std::chrono_literals;

}  // namespace

GatewayProcess::~GatewayProcess() { Kill(); }

bool GatewayProcess::Start(std::chrono::milliseconds limit) {
  pid_ = fork();
  if (pid_ == 0) {
    // The program's listeners stay on the loopback address.
    if (loopback_) setenv("TAMREL_TEST_BIND_ADDRESS", "127.0.0.1", 1);
    execl(binary_.c_str(), binary_.c_str(), "--dir", dir_.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid_ < 0) return false;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (Log().find(" Полный запуск \r\n") != std::string::npos) return true;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

int GatewayProcess::Stop(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + limit;
  int st = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

void GatewayProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int st;
  waitpid(pid_, &st, 0);
  pid_ = -1;
}

void GatewayProcess::StopCleanly() {
  // A stop that hangs is caught all the same; a loaded machine may take seconds for the
  // children's stops (the OPC UA client program, plug-ins).
  EXPECT_EQ(Stop(std::chrono::seconds(15)), 0);
  const std::string log = Log();
  const std::string last = " Сервис остановлен\r\n";
  ASSERT_GE(log.size(), last.size());
  EXPECT_EQ(log.substr(log.size() - last.size()), last) << log;
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/error_s.log")) << Read("error_s.log");
}

std::string GatewayProcess::Log() const { return Cp1251ToUtf8(Read("log_service.txt")); }
std::string GatewayProcess::Iec104Log() const { return Cp1251ToUtf8(Read("iec104_log.txt")); }

std::string GatewayProcess::Read(const std::string& name) const {
  std::ifstream f(dir_ + "/" + name, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace tamrel::test
