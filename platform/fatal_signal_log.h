// The last word of a process that a fatal signal ends (SIGSEGV, SIGABRT, SIGBUS, SIGFPE: a
// fault of its own or of a plug-in, an abort, the service manager's watchdog): one line in the
// service log and one syslog message, written by the signal handler with async-signal-safe
// calls only, after which the signal takes its default action (the process ends by it, with a
// core dump where they are kept), so the service manager sees the crash as it was.
#pragma once
#include <string>

namespace tamrel::platform {

inline constexpr const char* kSysLogSocket = "/dev/log";

// Installs the handlers. Everything they write is prepared here: the path of the service log
// (its lines in windows-1251, as every log line), the syslog socket's path and the texts; the
// handlers only format the time, the signal and the address. At most one line is written per
// process: a second fatal signal meanwhile takes its default action at once.
void InstallFatalSignalLog(const std::string& log_path, const std::string& syslog_socket = kSysLogSocket);

// The handlers cannot ask for the local time: they use the offset from UTC taken here (and at
// install). Called now and then, so that a change of summer time is followed.
void RefreshFatalSignalClock();

}  // namespace tamrel::platform
