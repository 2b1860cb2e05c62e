#include "platform/fatal_signal_log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

#include "core/codepage.h"
#include "core/datetime.h"
#include "platform/service_host.h"

namespace tamrel::platform {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE};

// A text prepared at install, in the encoding of where it goes.
struct Piece {
  char bytes[96] = {};
  size_t size = 0;
  void Set(const std::string& s) {
    size = s.size() < sizeof bytes ? s.size() : sizeof bytes;
    for (size_t i = 0; i < size; ++i) bytes[i] = s[i];
  }
};
struct Texts {
  Piece lead, address, sender;
};

Texts g_log_texts;     // windows-1251
Texts g_syslog_texts;  // UTF-8
char g_log_path[PATH_MAX] = {};
sockaddr_un g_syslog{};
std::atomic<long> g_utc_offset_s{0};
std::atomic<bool> g_written{false};

// One line in a fixed buffer; what does not fit is cut.
class Line {
 public:
  void Put(const char* s, size_t n) {
    for (size_t i = 0; i < n && size_ < sizeof buf_; ++i) buf_[size_++] = s[i];
  }
  void Put(const Piece& p) { Put(p.bytes, p.size); }
  void Put(const char* s) {
    size_t n = 0;
    while (s[n]) ++n;
    Put(s, n);
  }
  void PutDec(unsigned long long v, int width = 1) {
    char d[24];
    int n = 0;
    do {
      d[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0 || n < width);
    while (n > 0) Put(&d[--n], 1);
  }
  void PutHex(uintptr_t v) {
    char d[2 * sizeof v];
    int n = 0;
    do {
      d[n++] = "0123456789abcdef"[v & 0xF];
      v >>= 4;
    } while (v > 0);
    while (n > 0) Put(&d[--n], 1);
  }
  const char* data() const { return buf_; }
  size_t size() const { return size_; }

 private:
  char buf_[512];
  size_t size_ = 0;
};

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    default: return "?";
  }
}

// "Аварийное завершение: сигнал SIGSEGV (11), адрес 0x0" for a fault; a signal that a process
// sent (the service manager's watchdog, kill, abort) names that process instead.
void PutWhat(Line& l, const Texts& t, int sig, const siginfo_t* si) {
  l.Put(t.lead);
  l.Put(SignalName(sig));
  l.Put(" (");
  l.PutDec(static_cast<unsigned>(sig));
  l.Put(")");
  if (!si) return;
  if (si->si_code > 0) {
    l.Put(t.address);
    l.PutHex(reinterpret_cast<uintptr_t>(si->si_addr));
  } else {
    l.Put(t.sender);
    l.PutDec(static_cast<unsigned long long>(si->si_pid));
  }
}

// "a<sep>b<sep>c " with two digits each (c: `c_width`), as "dd.mm.yyyy " and "hh:nn:ss ".
void PutThree(Line& l, int a, int b, int c, const char* sep, int c_width = 2) {
  l.PutDec(static_cast<unsigned>(a), 2);
  l.Put(sep);
  l.PutDec(static_cast<unsigned>(b), 2);
  l.Put(sep);
  l.PutDec(static_cast<unsigned>(c), c_width);
  l.Put(" ");
}

void WriteLines(int sig, const siginfo_t* si) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  DateTimeParts p;
  const double local_days = static_cast<double>(ts.tv_sec + g_utc_offset_s.load()) / 86400.0 + 25569.0;
  if (!DecodeDateTime(local_days, p)) p = DateTimeParts{};

  if (g_log_path[0]) {
    // As every line of the log: "dd.mm.yyyy hh:nn:ss text", CR LF.
    Line l;
    PutThree(l, p.day, p.month, p.year, ".", 4);
    PutThree(l, p.hour, p.minute, p.second, ":");
    PutWhat(l, g_log_texts, sig, si);
    l.Put("\r\n");
    const int fd = ::open(g_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ssize_t r = ::write(fd, l.data(), l.size());
      (void)r;
      ::close(fd);
    }
  }

  if (g_syslog.sun_path[0]) {
    // What syslog(3) sends: "<facility*8+severity>Mmm dd hh:mm:ss ident[pid]: text".
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    Line l;
    l.Put("<");
    l.PutDec(LOG_DAEMON | LOG_CRIT);
    l.Put(">");
    l.Put(p.month >= 1 && p.month <= 12 ? kMonths[p.month - 1] : "Jan");
    l.Put(p.day < 10 ? "  " : " ");
    l.PutDec(static_cast<unsigned>(p.day));
    l.Put(" ");
    PutThree(l, p.hour, p.minute, p.second, ":");
    l.Put(kServiceName);
    l.Put("[");
    l.PutDec(static_cast<unsigned long long>(::getpid()));
    l.Put("]: ");
    PutWhat(l, g_syslog_texts, sig, si);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      ssize_t r = ::sendto(fd, l.data(), l.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&g_syslog),
                           sizeof g_syslog);
      (void)r;
      ::close(fd);
    }
  }
}

void OnFatalSignal(int sig, siginfo_t* si, void*) {
  const int saved_errno = errno;
  if (!g_written.exchange(true)) WriteLines(sig, si);
  errno = saved_errno;
  // The disposition is the default one again (SA_RESETHAND): the signal, sent once more,
  // ends the process as soon as the handler returns (for a fault, with the registers of the
  // faulting instruction).
  ::raise(sig);
}

}  // namespace

void RefreshFatalSignalClock() {
  const time_t now = ::time(nullptr);
  tm lt{};
  if (::localtime_r(&now, &lt)) g_utc_offset_s.store(lt.tm_gmtoff);
}

void InstallFatalSignalLog(const std::string& log_path, const std::string& syslog_socket) {
  g_log_path[0] = 0;
  if (log_path.size() < sizeof g_log_path) {
    for (size_t i = 0; i < log_path.size(); ++i) g_log_path[i] = log_path[i];
    g_log_path[log_path.size()] = 0;
  }
  g_syslog = sockaddr_un{};
  g_syslog.sun_family = AF_UNIX;
  if (syslog_socket.size() < sizeof g_syslog.sun_path)
    for (size_t i = 0; i < syslog_socket.size(); ++i) g_syslog.sun_path[i] = syslog_socket[i];
  const std::string lead = "Аварийное завершение: сигнал ", address = ", адрес 0x", sender = " от процесса ";
  g_syslog_texts.lead.Set(lead);
  g_syslog_texts.address.Set(address);
  g_syslog_texts.sender.Set(sender);
  g_log_texts.lead.Set(Utf8ToCp1251(lead));
  g_log_texts.address.Set(Utf8ToCp1251(address));
  g_log_texts.sender.Set(Utf8ToCp1251(sender));
  RefreshFatalSignalClock();
  g_written.store(false);
  struct sigaction sa {};
  sa.sa_sigaction = OnFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
}

}  // namespace tamrel::platform
