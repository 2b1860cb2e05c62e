#include "tests/support/gateway_process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// In a child about to exec: a mount namespace of its own with an empty read-only tmpfs over
// each folder, in the order given. False when the process may not.
bool HideInChild(const std::vector<std::string>& folders) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const std::string& d : folders)
    if (::mount("tmpfs", d.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "size=4k,mode=0555") != 0) return false;
  return true;
}

}  // namespace

void GatewayProcess::HideFolders(std::vector<std::string> folders) {
  // The inner ones first, so that an outer one still hides them.
  std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  hidden_ = std::move(folders);
}

bool GatewayProcess::CanHideFolders() {
  const std::string probe = (std::filesystem::temp_directory_path() / "tamrel-hide-XXXXXX").string();
  std::string dir = probe;
  if (!::mkdtemp(dir.data())) return false;
  const pid_t pid = fork();
  if (pid == 0) _exit(HideInChild({dir}) ? 0 : 1);
  int st = 0;
  const bool ok = pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  ::rmdir(dir.c_str());
  return ok;
}

GatewayProcess::~GatewayProcess() { Kill(); }

bool GatewayProcess::Start(std::chrono::milliseconds limit) {
  pid_ = fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // The program's listeners stay on the loopback address.
    if (loopback_) setenv("TAMREL_TEST_BIND_ADDRESS", "127.0.0.1", 1);
    if (!hidden_.empty() && !HideInChild(hidden_)) _exit(126);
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

int GatewayProcess::Stop(std::chrono::milliseconds limit, bool whole_group) {
  if (pid_ <= 0) return -1;
  kill(whole_group ? -pid_ : pid_, SIGTERM);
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

void GatewayProcess::StopCleanly(bool whole_group) {
  // A stop that hangs is caught all the same; a loaded machine may take seconds for the
  // children's stops (the OPC UA client program, plug-ins).
  EXPECT_EQ(Stop(std::chrono::seconds(15), whole_group), 0);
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
