// Shared by the OPC UA stand-ins: their node-opcua program run as a child process. The child
// gets one end of a socket pair as its file descriptor 3 (stdin and stdout on /dev/null,
// stderr inherited, signals at their defaults) and no other descriptor of the gateway: a
// listening socket it inherited would keep the gateway's port bound after the gateway ends.
// The library keeps the other end.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/standins/journal.h"

extern char** environ;

namespace standin {
namespace {

// The Node.js binary: TAMREL_NODE when set, else "node" from the PATH.
inline std::string NodeBinary() {
  if (const char* p = std::getenv("TAMREL_NODE"); p && *p) return p;
  return "node";
}

// The program beside the library's sources, unless the environment variable names another.
inline std::string ProgramPath(const char* env, const std::string& beside_sources) {
  if (const char* p = std::getenv(env); p && *p) return p;
  return beside_sources;
}

struct Child {
  pid_t pid = -1;
  int fd = -1;  // the library's end of the socket pair
};

// Starts node with the program; false with the reason in *why when it cannot.
inline bool SpawnNodeProgram(const std::string& js, Child& out, std::string* why) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    if (why) *why = std::string("socketpair: ") + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 3);
  posix_spawn_file_actions_addclosefrom_np(&fa, 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dfl;
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  sigaddset(&dfl, SIGTERM);
  sigaddset(&dfl, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const std::string node = NodeBinary();
  std::vector<char*> argv{const_cast<char*>(node.c_str()), const_cast<char*>(js.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, node.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    if (why) *why = "cannot start " + node + ": " + std::strerror(rc);
    return false;
  }
  out.pid = pid;
  out.fd = sv[0];
  return true;
}

// Asks the child to end, kills it when it has not ended within 2 s, and reaps it.
inline void EndNodeProgram(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Hands each line the program writes on fd to on_line, until the program is gone or `stop`
// is set (the wake pipe makes a stop seen at once).
template <class F>
void ReadProgramLines(int fd, WakePipe& wake, const std::atomic<bool>& stop, F&& on_line) {
  std::string buf;
  char chunk[65536];
  while (!stop.load()) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    const int r = ::poll(p, wake.fd() >= 0 ? 2 : 1, 200);
    if (r < 0 && errno != EINTR) return;
    if (p[1].revents & POLLIN) wake.Drain();
    if (r <= 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return;  // the program is gone
    buf.append(chunk, static_cast<size_t>(got));
    size_t start = 0, nl;
    while ((nl = buf.find('\n', start)) != std::string::npos) {
      on_line(buf.substr(start, nl - start));
      start = nl + 1;
    }
    buf.erase(0, start);
  }
}

}  // namespace
}  // namespace standin
