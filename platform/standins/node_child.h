// Shared by the OPC UA stand-ins: their node-opcua program run as a child process. The child
// gets one end of a socket pair as its file descriptor 3 (stdin and stdout on /dev/null,
// stderr inherited, signals at their defaults) and no other descriptor of the gateway: a
// listening socket it inherited would keep the gateway's port bound after the gateway ends.
// The library keeps the other end, writes to it through one thread that hands over whole
// lines only, and reports in the gateway's service log when its program cannot run and when
// it runs again.
#pragma once
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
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

// The folder of the file `f` is part of (links resolved); "" when not known.
inline std::string FolderOfCode(const void* f) {
  Dl_info info{};
  if (::dladdr(f, &info) == 0 || !info.dli_fname) return {};
  char real[PATH_MAX];
  if (!::realpath(info.dli_fname, real)) return {};
  std::string p = real;
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

// The library's program `rel` ("opc_ua4/server.js"), unless the environment variable names
// another: below "standins/" beside the library (where the build and the installed tree put
// it, node-opcua in standins/node_modules), else beside the executable (a copy of the library
// in the program folder). Nothing of the source tree is needed once the tree is installed.
inline std::string ProgramPath(const char* env, const std::string& rel) {
  if (const char* p = std::getenv(env); p && *p) return p;
  const std::string beside_library = FolderOfCode(reinterpret_cast<const void*>(&FolderOfCode)) + "/standins/" + rel;
  if (::access(beside_library.c_str(), F_OK) == 0) return beside_library;
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    std::string beside_exe(exe, static_cast<size_t>(n));
    beside_exe = beside_exe.substr(0, beside_exe.rfind('/') + 1) + "standins/" + rel;
    if (::access(beside_exe.c_str(), F_OK) == 0) return beside_exe;
  }
  return beside_library;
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
  // A process group of its own: a signal to the gateway's group (Ctrl-C at its terminal) does
  // not end the program behind the library, which ends it itself.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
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

// Asks the child to end, kills it when it has not ended within 2 s, and reaps it; a child
// that has closed its end of the pair (`closed`) is first given a second to end by itself.
// The text of how it ended by itself ("exit code 1", "signal 9"), "" when it was asked to.
inline std::string EndNodeProgram(pid_t pid, bool closed = false) {
  if (pid <= 0) return {};
  int st = 0;
  bool gone = ::waitpid(pid, &st, WNOHANG) == pid;
  for (int i = 0; closed && i < 100 && !gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    gone = ::waitpid(pid, &st, WNOHANG) == pid;
  }
  const bool ended_by_itself = gone;
  if (!gone) ::kill(pid, SIGTERM);
  for (int i = 0; i < 200 && !gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    gone = ::waitpid(pid, &st, WNOHANG) == pid;
  }
  if (!gone) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
  if (!ended_by_itself) return {};
  if (WIFEXITED(st)) return "exit code " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return "signal " + std::to_string(WTERMSIG(st));
  return "ended";
}

// One line in the service log of the gateway that loaded the library: "log_service.txt" in the
// program folder the gateway names in TAMREL_PROGRAM_DIR, as the gateway's own lines are
// written (date and time, a blank, the text, CR LF, one write); on stderr when the variable is
// not set. The text is kept to ASCII (the log is an 8-bit file).
inline void ServiceLogLine(const std::string& text) {
  std::string clean = text;
  for (char& c : clean) {
    if (c == '\r' || c == '\n') c = ' ';
    else if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  }
  Journal::Get().Line("service log " + JsonText(clean));
  const char* dir = std::getenv("TAMREL_PROGRAM_DIR");
  if (!dir || !*dir) {
    std::fprintf(stderr, "%s\n", clean.c_str());
    return;
  }
  const time_t now = ::time(nullptr);
  tm lt{};
  ::localtime_r(&now, &lt);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%02d.%02d.%04d %02d:%02d:%02d ", lt.tm_mday, lt.tm_mon + 1, lt.tm_year + 1900,
                lt.tm_hour, lt.tm_min, lt.tm_sec);
  const std::string line = stamp + clean + "\r\n";
  const std::string path = std::string(dir) + "/log_service.txt";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// Lines that a peer can repeat at will (a client's refused writes, a master's commands to a node
// that refuses them) come from a program with a key, the fault they report: the lines of one
// key reach the service log at most once a second, each with the count of those left out
// since the one before. The keys are the programs' own (faults by kind, tag or variable).
class KeyedLines {
 public:
  // The line to write now for `text` under `key`; "" when the key had its line within the
  // second. A line without a key always passes.
  std::string Pass(const std::string& key, const std::string& text) {
    if (key.empty()) return text;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> g(mu_);
    const auto [it, fresh] = keys_.try_emplace(key);
    Seen& seen = it->second;
    if (!fresh && now - seen.last < std::chrono::seconds(1)) {
      ++seen.left_out;
      return {};
    }
    const size_t left_out = seen.left_out;
    seen = Seen{now, 0};
    return left_out ? text + " (lines left out: " + std::to_string(left_out) + ")" : text;
  }

 private:
  struct Seen {
    std::chrono::steady_clock::time_point last{};
    size_t left_out = 0;
  };
  std::mutex mu_;
  std::map<std::string, Seen> keys_;
};

// Whether a library's program runs, for the service log: the first failure of an outage (it
// cannot be started, or it ended) is one line, and so is the recovery; the pause before the
// next start grows from 1 s to a minute while it keeps failing. Not locked: one thread of the
// library starts its program.
class ProgramHealth {
 public:
  ProgramHealth(std::string library, std::string program) : library_(std::move(library)), program_(std::move(program)) {}
  // A start failed or the program ended (why); returns the pause before the next start.
  int Failed(const std::string& why) {
    if (!down_) {
      down_ = true;
      ServiceLogLine(library_ + ": " + program_ + " cannot run (" + why +
                     "); it is started again after pauses growing to a minute");
    }
    const int pause = pause_ms_;
    pause_ms_ = std::min(pause_ms_ * 2, kMaxPauseMs);
    next_start_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(pause);
    return pause;
  }
  // The program has started and answers.
  void Ready() {
    if (down_) ServiceLogLine(library_ + ": " + program_ + " runs again");
    down_ = false;
    pause_ms_ = kFirstPauseMs;
  }
  // False while the pause after a failure lasts.
  bool MayStart() const { return std::chrono::steady_clock::now() >= next_start_; }

 private:
  static constexpr int kFirstPauseMs = 1000;
  static constexpr int kMaxPauseMs = 60000;
  std::string library_, program_;
  bool down_ = false;
  int pause_ms_ = kFirstPauseMs;
  std::chrono::steady_clock::time_point next_start_{};
};

// Lines to a program, whole and in order: any thread queues a line, one thread of the writer
// writes them. A line that cannot be handed over (no program, or more than kMaxQueuedBytes
// waiting for one that does not read) is refused, never cut.
class LineWriter {
 public:
  static constexpr size_t kMaxQueuedBytes = 64u << 20;

  LineWriter() : thread_([this] { Run(); }) {}
  ~LineWriter() {
    {
      std::lock_guard<std::mutex> g(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    wake_.Wake();
    thread_.join();
  }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes to fd from now on (a new program); lines queued for the one before are dropped.
  void Attach(int fd) {
    std::lock_guard<std::mutex> g(mu_);
    fd_ = fd;
    queue_.clear();
    queued_ = 0;
    cv_.notify_all();
  }
  // Stops writing to the program; returns once the thread has left its descriptor.
  void Detach() {
    std::unique_lock<std::mutex> lk(mu_);
    fd_ = -1;
    queue_.clear();
    queued_ = 0;
    wake_.Wake();
    cv_.wait(lk, [this] { return !writing_; });
  }
  // Queues one line (its '\n' is added); false when it cannot be handed over.
  bool Queue(std::string line) {
    line += '\n';
    {
      std::lock_guard<std::mutex> g(mu_);
      if (fd_ < 0 || queued_ + line.size() > kMaxQueuedBytes) return false;
      queued_ += line.size();
      queue_.push_back(std::move(line));
    }
    cv_.notify_all();
    return true;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lk(mu_);
    while (true) {
      cv_.wait(lk, [this] { return quit_ || (fd_ >= 0 && !queue_.empty()); });
      if (quit_) return;
      const int fd = fd_;
      std::string line = std::move(queue_.front());
      queue_.pop_front();
      queued_ -= line.size();
      writing_ = true;
      lk.unlock();
      size_t off = 0;
      bool gone = false;
      while (off < line.size() && !gone) {
        const ssize_t w = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
          off += static_cast<size_t>(w);
          continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          gone = true;
          break;
        }
        // The program reads slowly: wait for room, or for a detach or the end.
        pollfd p[2] = {{fd, POLLOUT, 0}, {wake_.fd(), POLLIN, 0}};
        ::poll(p, 2, 500);
        if (p[1].revents & POLLIN) wake_.Drain();
        std::lock_guard<std::mutex> g(mu_);
        if (quit_ || fd_ != fd) gone = true;
      }
      lk.lock();
      writing_ = false;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  size_t queued_ = 0;
  int fd_ = -1;
  bool writing_ = false;
  bool quit_ = false;
  WakePipe wake_;
  std::thread thread_;
};

// A program that has spoken once and then says nothing for this long hangs: our programs
// send a line ("beat") every second whatever else they do.
constexpr int kProgramSilenceMs = 5000;

// Hands each line the program writes on fd to on_line, until the program is gone, `stop`
// is set (the wake pipe makes a stop seen at once), or the program hangs: once it has written
// anything, it is silent for kProgramSilenceMs, or, with start_ms above 0, it has said nothing
// at all within start_ms of its start. True when it hangs.
template <class F>
bool ReadProgramLines(int fd, WakePipe& wake, const std::atomic<bool>& stop, F&& on_line, int start_ms = 0) {
  std::string buf;
  char chunk[65536];
  bool spoke = false;
  auto last = std::chrono::steady_clock::now();
  while (!stop.load()) {
    const auto silent = std::chrono::steady_clock::now() - last;
    if (spoke && silent >= std::chrono::milliseconds(kProgramSilenceMs)) return true;
    if (!spoke && start_ms > 0 && silent >= std::chrono::milliseconds(start_ms)) return true;
    pollfd p[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    const int r = ::poll(p, wake.fd() >= 0 ? 2 : 1, 200);
    if (r < 0 && errno != EINTR) return false;
    if (p[1].revents & POLLIN) wake.Drain();
    if (r <= 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;  // the program is gone
    spoke = true;
    last = std::chrono::steady_clock::now();
    buf.append(chunk, static_cast<size_t>(got));
    size_t start = 0, nl;
    while ((nl = buf.find('\n', start)) != std::string::npos) {
      on_line(buf.substr(start, nl - start));
      start = nl + 1;
    }
    buf.erase(0, start);
  }
  return false;
}

// The line of the service log for a program that hangs: it is killed, and so ends. One that
// never spoke hung at its start, within start_ms.
inline std::string HungProgram(pid_t pid, bool spoke = true, int start_ms = 0) {
  if (pid > 0) ::kill(pid, SIGKILL);
  if (!spoke) return "it said nothing within " + std::to_string(start_ms / 1000) + " s of its start and was killed as hung";
  return "it said nothing for " + std::to_string(kProgramSilenceMs / 1000) + " s and was killed as hung";
}

}  // namespace
}  // namespace standin
