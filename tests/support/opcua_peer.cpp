#include "tests/support/opcua_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

extern char** environ;

namespace tamrel::test {

std::string NodeModulesDir() { return std::string(TAMREL_SOURCE_DIR) + "/platform/standins/node_modules"; }

bool NodeOpcUaAvailable() {
  struct stat st {};
  return ::stat((NodeModulesDir() + "/node-opcua/package.json").c_str(), &st) == 0 &&
         std::system("node --version > /dev/null 2>&1") == 0;
}

OpcUaPeer::OpcUaPeer(int port) {
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) return;
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
  const std::string script = std::string(TAMREL_SOURCE_DIR) + "/tests/support/opcua_client.js";
  const std::string endpoint = "opc.tcp://127.0.0.1:" + std::to_string(port);
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("NODE_PATH=", 0) != 0) env_s.emplace_back(*e);
  env_s.push_back("NODE_PATH=" + NodeModulesDir());
  std::vector<char*> env;
  for (std::string& s : env_s) env.push_back(s.data());
  env.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>("node"), const_cast<char*>(script.c_str()),
                          const_cast<char*>(endpoint.c_str()), nullptr};
  const int rc = ::posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (rc != 0) {
    pid_ = -1;
    ::close(to_child[1]);
    ::close(from_child[0]);
    failed_ = true;
    return;
  }
  in_fd_ = to_child[1];
  out_fd_ = from_child[0];
  reader_ = std::thread([this] { ReaderLoop(); });
}

OpcUaPeer::~OpcUaPeer() {
  if (in_fd_ >= 0) {
    const std::string quit = "{\"op\":\"quit\"}\n";
    (void)!::write(in_fd_, quit.data(), quit.size());
    ::close(in_fd_);
  }
  if (pid_ > 0) {
    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i) {
      gone = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!gone) ::usleep(10000);
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
}

void OpcUaPeer::ReaderLoop() {
  std::string buf;
  char chunk[65536];
  while (true) {
    const ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      nlohmann::json j = nlohmann::json::parse(buf.substr(0, nl), nullptr, false);
      buf.erase(0, nl + 1);
      if (!j.is_object()) continue;
      std::lock_guard<std::mutex> g(mu_);
      const std::string ev = j.value("ev", "");
      if (ev == "connected") connected_ = true;
      else if (ev == "failed") failed_ = true;
      else if (!ev.empty()) events_.push_back(std::move(j));
      else replies_.push_back(std::move(j));
    }
  }
  std::lock_guard<std::mutex> g(mu_);
  failed_ = true;
}

bool OpcUaPeer::Connected(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (connected_) return true;
      if (failed_) return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

nlohmann::json OpcUaPeer::Wait(std::deque<nlohmann::json>& q, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!q.empty()) {
        nlohmann::json j = std::move(q.front());
        q.pop_front();
        return j;
      }
      if (failed_ && &q == &replies_) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return nullptr;
}

nlohmann::json OpcUaPeer::Request(const nlohmann::json& req, std::chrono::milliseconds limit) {
  if (in_fd_ < 0) return {{"ok", false}, {"error", "no client"}};
  const std::string line = req.dump() + "\n";
  if (::write(in_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return {{"ok", false}, {"error", "write"}};
  nlohmann::json j = Wait(replies_, limit);
  if (j.is_null()) return {{"ok", false}, {"error", "timeout"}};
  return j;
}

nlohmann::json OpcUaPeer::NextEvent(std::chrono::milliseconds limit) { return Wait(events_, limit); }

}  // namespace tamrel::test
