#include "platform/service_host.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/codepage.h"
#include "core/ini.h"

namespace tamrel::platform {

namespace {

std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// A path as one quoted word of ExecStart: backslash and quote escaped, '%' and '$' doubled
// so that systemd takes them literally.
std::string QuoteExecWord(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else if (c == '$') {
      out += "$$";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// A path as WorkingDirectory= takes it: as it stands (systemd does not unquote it), with
// '%' doubled (specifiers are expanded there).
std::string PlainPathValue(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

// Why systemd cannot take a path as it stands ("" when it can): it needs an absolute,
// normalised path of valid UTF-8 without control characters; a value that is not quoted
// (WorkingDirectory=) cannot hold a blank either.
std::string UnitPathProblem(const std::string& path, bool blank_ok) {
  const std::string shown = "\"" + path + "\"";
  if (path.empty() || path[0] != '/') return "the path " + shown + " is not absolute";
  if (!IsUtf8(path)) return "the path " + shown + " is not valid UTF-8";
  for (char c : path) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return "the path " + shown + " holds a control character";
    if (c == ' ' && !blank_ok) return "the path " + shown + " holds a blank";
  }
  // systemd takes normalised paths only: no empty, "." or ".." components.
  if (path.size() > 1) {
    size_t pos = 1;
    for (;;) {
      const size_t e = path.find('/', pos);
      const std::string comp = path.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
      if (comp.empty() || comp == "." || comp == "..") return "the path " + shown + " is not normalised";
      if (e == std::string::npos) break;
      pos = e + 1;
    }
  }
  return {};
}

std::string UnitPath(const std::string& unit_dir) {
  std::string d = unit_dir.empty() ? kDefaultUnitDir : unit_dir;
  if (d.back() != '/') d += '/';
  return d + kUnitFileName;
}

void OpenSysLog() {
  static bool opened = [] {
    openlog(kServiceName, LOG_PID, LOG_DAEMON);
    return true;
  }();
  (void)opened;
}

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine cl;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string l = Lower(a);
    if (l == "/install" || l == "-install") {
      cl.install = true;
    } else if (l == "/uninstall" || l == "-uninstall") {
      cl.uninstall = true;
    } else if (l == "/silent" || l == "-silent") {
      cl.silent = true;
    } else if (l == "--dir" || l == "--unit-dir") {
      if (i + 1 >= argc) {
        cl.error = a + " needs a folder";
        return cl;
      }
      (l == "--dir" ? cl.dir : cl.unit_dir) = argv[++i];
    } else {
      cl.error = "unknown switch " + a;
      return cl;
    }
  }
  if (cl.install && cl.uninstall) cl.error = "/INSTALL and /UNINSTALL together";
  return cl;
}

bool BuildUnitText(const std::string& exe, const std::string& dir, std::string& out, std::string* error) {
  std::string why = UnitPathProblem(exe, true);
  if (why.empty()) why = UnitPathProblem(dir, false);
  if (!why.empty()) {
    if (error) *error = why + ", which a systemd unit cannot take";
    return false;
  }
  out = "[Unit]\n";
  out += "Description=" + std::string(kServiceDisplayName) + "\n";
  out += "After=network.target\n\n";
  out += "[Service]\n";
  out += "Type=notify\n";
  out += "ExecStart=" + QuoteExecWord(exe) + " --dir " + QuoteExecWord(dir) + "\n";
  out += "WorkingDirectory=" + PlainPathValue(dir) + "\n";
  out += "KillSignal=SIGTERM\n";
  // The stop signal goes to the service alone, which ends its helper programs itself; what
  // is left when the stop time is up is killed.
  out += "KillMode=mixed\n";
  out += "TimeoutStopSec=120\n";
  // A crash, an abort, an OOM kill, a failed start or a service loop that no longer reports
  // (WATCHDOG=1, sent while it passes) is followed by a new start; a stop by the service
  // manager is not.
  out += "Restart=on-failure\n";
  out += "RestartSec=5\n";
  out += "WatchdogSec=30\n\n";
  out += "[Install]\n";
  out += "WantedBy=multi-user.target\n";
  return true;
}

bool InstallUnit(const std::string& unit_dir, const std::string& exe, const std::string& dir,
                 std::string* error) {
  std::string text;
  if (!BuildUnitText(exe, dir, text, error)) return false;
  const std::string path = UnitPath(unit_dir);
  if (!WriteFileAtomic(path, text)) {
    if (error) *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool UninstallUnit(const std::string& unit_dir, std::string* error) {
  const std::string path = UnitPath(unit_dir);
  std::error_code ec;
  if (!std::filesystem::remove(path, ec)) {
    if (error) *error = ec ? "cannot remove " + path + ": " + ec.message() : path + " is not installed";
    return false;
  }
  return true;
}

void RaiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

void NotifyReady() { sd_notify(0, "READY=1"); }

void NotifyStatus(std::string_view status) {
  std::string s = "STATUS=" + std::string(status);
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  sd_notify(0, s.c_str());
}

void NotifyStopping() { sd_notify(0, "STOPPING=1"); }

WatchdogKeepAlive::WatchdogKeepAlive() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    enabled_ = true;
    every_ = std::chrono::microseconds(usec / 2);
  }
}

void WatchdogKeepAlive::Pass() {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (last_ != std::chrono::steady_clock::time_point{} && now - last_ < every_) return;
  last_ = now;
  sd_notify(0, "WATCHDOG=1");
}

void SysLogInfo(std::string_view text) {
  OpenSysLog();
  std::string t(text);
  syslog(LOG_INFO, "%s", t.c_str());
}

void SysLogError(std::string_view text) {
  OpenSysLog();
  std::string t(text);
  syslog(LOG_ERR, "%s", t.c_str());
}

void StopSignals::Block() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::~StopSignals() { Close(); }

void StopSignals::Watch(std::function<void()> on_stop) {
  Close();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  int wfd = wake_fd_;
  thread_ = std::thread([sfd, wfd, on_stop = std::move(on_stop)] {
    for (;;) {
      pollfd p[2] = {{sfd, POLLIN, 0}, {wfd, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (p[1].revents & POLLIN)) break;
      if (p[0].revents & POLLIN) {
        signalfd_siginfo si;
        ssize_t n = ::read(sfd, &si, sizeof si);
        if (n == static_cast<ssize_t>(sizeof si) && on_stop) on_stop();
      }
    }
    if (sfd >= 0) ::close(sfd);
  });
}

void StopSignals::Close() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    ssize_t r = ::write(wake_fd_, &one, sizeof one);
    (void)r;
    thread_.join();
  }
  if (wake_fd_ >= 0) {
    ::close(wake_fd_);
    wake_fd_ = -1;
  }
}

}  // namespace tamrel::platform
