// The process as a systemd service: command-line switches, the unit file written by
// /INSTALL and removed by /UNINSTALL, readiness and status reports (sd_notify), syslog in
// place of the event log, and the stop signals.
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace tamrel::platform {

inline constexpr const char* kServiceName = "Tamrel_convertor";
inline constexpr const char* kServiceDisplayName = "Tamrel Convertor";
inline constexpr const char* kUnitFileName = "Tamrel_convertor.service";
inline constexpr const char* kDefaultUnitDir = "/etc/systemd/system";

struct CommandLine {
  bool install = false;
  bool uninstall = false;
  bool silent = false;
  std::string dir;                      // --dir DIR
  std::string unit_dir = kDefaultUnitDir;  // --unit-dir DIR
  std::string error;                    // non-empty for an unknown or incomplete switch
};
// Switches are case-insensitive and may start with '/' or '-' (/INSTALL, -install).
CommandLine ParseCommandLine(int argc, const char* const* argv);

// The unit text; ExecStart runs exe with --dir dir, WorkingDirectory is dir; the service is
// started again 5 s after a failure and after 30 s without WATCHDOG=1. False, with the
// reason, for a path systemd cannot take: not absolute or not normalised, not UTF-8, a
// control character, or a blank in the folder (WorkingDirectory= is taken unquoted).
bool BuildUnitText(const std::string& exe, const std::string& dir, std::string& out,
                   std::string* error = nullptr);
bool InstallUnit(const std::string& unit_dir, const std::string& exe, const std::string& dir,
                 std::string* error = nullptr);
bool UninstallUnit(const std::string& unit_dir, std::string* error = nullptr);

// Raises the soft limit of open descriptors to the hard one (systemd gives services a soft
// limit of 1024): the day archive keeps one descriptor per tag file open. Nothing in the
// process uses select(), which the soft limit protects.
void RaiseDescriptorLimit();

// sd_notify reports (no-ops outside systemd).
void NotifyReady();
void NotifyStatus(std::string_view status);
void NotifyStopping();

// WATCHDOG=1 for the watchdog of the service manager (WatchdogSec= of the unit): Pass(),
// called by a loop on each of its passes, sends it when half the interval the service
// manager gave has gone by since the last; nothing when no watchdog is set.
class WatchdogKeepAlive {
 public:
  WatchdogKeepAlive();
  void Pass();

 private:
  std::chrono::steady_clock::duration every_{};
  std::chrono::steady_clock::time_point last_{};
  bool enabled_ = false;
};

// syslog(3) with ident "Tamrel_convertor"; texts go out as UTF-8.
void SysLogInfo(std::string_view text);
void SysLogError(std::string_view text);

// SIGTERM and SIGINT ask for the stop. Block() must run before any other thread starts;
// Watch() then starts a thread that calls on_stop once per signal.
class StopSignals {
 public:
  StopSignals() = default;
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  static void Block();
  void Watch(std::function<void()> on_stop);
  // Ends the watching thread.
  void Close();

 private:
  std::thread thread_;
  int wake_fd_ = -1;
};

}  // namespace tamrel::platform
