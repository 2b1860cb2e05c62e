/*
 * Runs a Node.js script as a child that exchanges line-delimited JSON over its stdin and stdout.
 * The constructor spawns node with NODE_PATH set to the modules folder and starts a reader thread;
 * the thread parses each output line and, under mu_, sorts it: the ready event sets ready_, a
 * "failed" event or the end of output sets failed_, other events go to events_ and objects without
 * "ev" to replies_. Request writes one object and takes the oldest reply; Ready, NextEvent and
 * Wait poll those fields. The destructor sends a quit message, reaps the child and joins the
 * thread.
 */
#include "tests/support/node_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace tamrel::test {

// TAMREL_SOURCE_DIR comes from the build, so the folder is found whatever the working directory.
std::string NodeModulesDir() { return std::string(TAMREL_SOURCE_DIR) + "/platform/standins/node_modules"; }

bool NodeOpcUaAvailable() {
  struct stat st {};
  // Both the installed package and a runnable node are required.
  return ::stat((NodeModulesDir() + "/node-opcua/package.json").c_str(), &st) == 0 &&
         std::system("node --version > /dev/null 2>&1") == 0;
}

NodeProgram::NodeProgram(const std::string& script, const std::vector<std::string>& args, std::string ready_event)
    : ready_event_(std::move(ready_event)) {
  // A program that ended must not end the test with its pipe.
  ::signal(SIGPIPE, SIG_IGN);
  // Both pipes are opened close-on-exec so their ends do not leak into other children; the dup2
  // actions below give the child its stdin and stdout without that flag.
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) {
    failed_ = true;
    return;
  }
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    failed_ = true;
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's stdin reads from to_child and its stdout writes into from_child; stderr is
  // inherited.
  posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
  const std::string path = std::string(TAMREL_SOURCE_DIR) + "/" + script;
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("NODE_PATH=", 0) != 0) env_s.emplace_back(*e);
  env_s.push_back("NODE_PATH=" + NodeModulesDir());
  std::vector<char*> env;
  // The pointers point into env_s, which must stay alive until the spawn.
  for (std::string& s : env_s) env.push_back(s.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_s{"node", path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  // posix_spawnp looks "node" up on PATH.
  const int rc = ::posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), env.data());
  // The child's ends are closed here so that, once node exits, the reader sees end of file rather
  // than blocking on a write end still open in this process.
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
  // The thread starts only after both descriptors are stored, since it reads out_fd_.
  reader_ = std::thread([this] { ReaderLoop(); });
}

NodeProgram::~NodeProgram() {
  if (in_fd_ >= 0) {
    // The quit message is followed by closing stdin, so the child also sees end of input.
    const std::string quit = "{\"op\":\"quit\"}\n";
    (void)!::write(in_fd_, quit.data(), quit.size());
    ::close(in_fd_);
    in_fd_ = -1;
  }
  // Reaping, with SIGKILL after 3 s, comes before the join: the child's exit closes the pipe's
  // write end, and that end of file lets ReaderLoop return.
  Reap(3000);
  if (reader_.joinable()) reader_.join();
  // Closed only after the join, so the reader thread never reads a closed descriptor.
  if (out_fd_ >= 0) ::close(out_fd_);
}

void NodeProgram::Reap(int wait_ms) {
  if (pid_ <= 0) return;
  bool gone = false;
  // wait_ms / 10 checks 10 ms apart: 3000 ms gives 300 checks.
  for (int i = 0; i < wait_ms / 10 && !gone; ++i) {
    gone = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
    if (!gone) ::usleep(10000);
  }
  if (!gone) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // pid_ set to -1 makes a second Reap, as from Kill and then the destructor, do nothing.
  pid_ = -1;
}

void NodeProgram::Kill() {
  // Unlike the destructor, no quit message is sent; stdin is simply closed before SIGKILL.
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  Reap(3000);
}

void NodeProgram::ReaderLoop() {
  std::string buf;
  char chunk[65536];
  while (true) {
    const ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
    // End of file or an error ends the loop, and failed_ is then set below.
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      // Parsing without exceptions yields a discarded value for a malformed line, which the object
      // check then skips.
      nlohmann::json j = nlohmann::json::parse(buf.substr(0, nl), nullptr, false);
      buf.erase(0, nl + 1);
      if (!j.is_object()) continue;
      std::lock_guard<std::mutex> g(mu_);
      // A missing "ev" reads as "", which routes the object to replies_.
      const std::string ev = j.value("ev", "");
      if (ev == ready_event_) ready_ = true;
      else if (ev == "failed") failed_ = true;
      else if (!ev.empty()) events_.push_back(std::move(j));
      else replies_.push_back(std::move(j));
    }
  }
  std::lock_guard<std::mutex> g(mu_);
  // Once output ends, Ready returns false and a wait for replies stops early.
  failed_ = true;
}

bool NodeProgram::Ready(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard<std::mutex> g(mu_);
      // ready_ is checked before failed_, so a program that became ready and later ended still
      // counts as ready.
      if (ready_) return true;
      if (failed_) return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

nlohmann::json NodeProgram::Wait(std::deque<nlohmann::json>& q, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!q.empty()) {
        nlohmann::json j = std::move(q.front());
        q.pop_front();
        return j;
      }
      // Only a wait for replies ends early on failure; events already queued are still handed out,
      // and an event wait runs to its limit.
      if (failed_ && &q == &replies_) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return nullptr;
}

nlohmann::json NodeProgram::Request(const nlohmann::json& req, std::chrono::milliseconds limit) {
  // No stdin after Kill or a failed start.
  if (in_fd_ < 0) return {{"ok", false}, {"error", "no program"}};
  const std::string line = req.dump() + "\n";
  // A partial write counts as a failure as well.
  if (::write(in_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return {{"ok", false}, {"error", "write"}};
  nlohmann::json j = Wait(replies_, limit);
  // A null from Wait covers both an expired limit and a program that ended; both are reported as
  // "timeout".
  if (j.is_null()) return {{"ok", false}, {"error", "timeout"}};
  return j;
}

nlohmann::json NodeProgram::NextEvent(std::chrono::milliseconds limit) { return Wait(events_, limit); }

}  // namespace tamrel::test
