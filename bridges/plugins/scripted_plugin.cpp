// A plug-in built in the tree (as plg_universal.so and plg_iec104.so): its tags and what it
// does are scripted by its configuration text, so the demo project and the tests can drive
// the plug-in host without outside equipment. Statements are separated by ';', words by
// blanks:
//   tag <device> <name> <type> [<value> [<quality> [<timestamp>]]]
//                        a tag (numbered in order from 0); type is the data type code, value
//                        the first value, quality 1 unless given, timestamp (a date-time
//                        number) what _GetValByNumber reports, 0 unless given
//   period <ms>          how often the plug-in's own thread wakes (100 unless given)
//   live <name> [<step>] the tag is reported on every wake, its value raised by step first
//   echo on|off          a written value becomes the tag's value and is reported from the
//                        plug-in's thread at its next wake (on unless given)
//   count <n>            what _PrapareTagsBeforeStartPolling answers (the number of tags
//                        unless given)
//   startpolling <code>  what _StartPolling answers (0 unless given)
//   version <text...>    the text of _GetVersionAndComment
//   worktimer_fault <n>  the n-th call of _WorkTimer raises an exception
//   worktimer_crash <n> segv|abort|bus|fpe
//                        the n-th call of _WorkTimer faults as a broken plug-in does: writes
//                        through a null pointer, aborts, reads a mapped page past the end of
//                        its file, divides an integer by zero
//   worktimer_hang <n> [<file>]
//                        the n-th call of _WorkTimer does not return (until <file> exists,
//                        when a file is named)
//   write_hang <n> [<file>]
//                        the n-th call of _WriteToTag does not return (until <file> exists,
//                        when a file is named)
//   storm <n>            every wake reports tag 0 n times
// Reports carry the current local time. Every call but _WorkTimer is written to the call
// journal named by TAMREL_STANDIN_JOURNAL (looked up at each line: the library stays loaded
// while the journal moves from test to test), the first _WorkTimer once.
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridges/plugin_api.h"

#define PLG_API extern "C" __attribute__((visibility("default")))

namespace {

std::mutex journal_mu;

void J(const std::string& line) {
  std::lock_guard<std::mutex> g(journal_mu);
  const char* path = std::getenv("TAMREL_STANDIN_JOURNAL");
  if (!path || !*path) return;
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fputc('\n', f);
    std::fclose(f);
  }
}

std::string Utf8(const TPlgChar* s) {
  std::string out;
  if (!s) return out;
  for (; *s; ++s) {
    char32_t c = *s;
    if (c >= 0xD800 && c <= 0xDBFF && s[1] >= 0xDC00 && s[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[1] - 0xDC00);
      ++s;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string Utf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    char32_t c;
    int len;
    if (b < 0x80) {
      c = b;
      len = 1;
    } else if ((b >> 5) == 6) {
      c = b & 0x1F;
      len = 2;
    } else if ((b >> 4) == 14) {
      c = b & 0x0F;
      len = 3;
    } else {
      c = b & 0x07;
      len = 4;
    }
    for (int k = 1; k < len && i + static_cast<size_t>(k) < s.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3F);
    i += static_cast<size_t>(len);
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

// Into a lent buffer, with its terminator.
void CopyOut(TPlgChar** slot, const std::string& utf8) {
  if (!slot || !*slot) return;
  const std::u16string u = Utf16(utf8);
  for (size_t i = 0; i < u.size(); ++i) (*slot)[i] = u[i];
  (*slot)[u.size()] = 0;
}

long long DaysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

struct Stamp {
  double dt = 0;
  uint32_t hour = 0, min = 0, sec = 0, msec = 0, year = 0, month = 0, day = 0;
};

Stamp NowLocal() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm lt{};
  ::localtime_r(&ts.tv_sec, &lt);
  Stamp s;
  s.year = static_cast<uint32_t>(lt.tm_year + 1900);
  s.month = static_cast<uint32_t>(lt.tm_mon + 1);
  s.day = static_cast<uint32_t>(lt.tm_mday);
  s.hour = static_cast<uint32_t>(lt.tm_hour);
  s.min = static_cast<uint32_t>(lt.tm_min);
  s.sec = static_cast<uint32_t>(lt.tm_sec);
  s.msec = static_cast<uint32_t>(ts.tv_nsec / 1000000);
  const long long days = DaysFromCivil(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday) - DaysFromCivil(1899, 12, 30);
  s.dt = static_cast<double>(days) + (lt.tm_hour * 3600.0 + lt.tm_min * 60.0 + lt.tm_sec + s.msec / 1000.0) / 86400.0;
  return s;
}

std::string Num(double v) {
  std::ostringstream o;
  o.precision(15);
  o << v;
  return o.str();
}

// The faults of worktimer_crash, made by the processor (not raised), as a broken plug-in
// makes them; the sanitizers are kept out of the way.
__attribute__((no_sanitize("undefined"))) void Crash(const std::string& kind) {
  J("_WorkTimer crashes: " + kind);
  if (kind == "abort") std::abort();
  if (kind == "bus") {
    std::FILE* f = std::tmpfile();
    const auto* page = static_cast<volatile const char*>(::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fileno(f), 0));
    if (page != MAP_FAILED) (void)page[0];
  }
  // Every operand is read at run time, so that the compiler makes the very instruction.
  if (kind == "fpe") {
    volatile int one = 1, zero = 0;
    volatile int q = one / zero;
    (void)q;
  }
  volatile int* volatile null = nullptr;
  *null = 1;
}

struct Tag {
  std::string device, name;
  int32_t type = 10;
  double value = 0;
  int32_t quality = 1;
  double timestamp = 0;
  bool live = false;
  double step = 0;
};

struct Report {
  int32_t nom_t;
  int32_t ival;
  double fval;
  int32_t quality;
};

int32_t IntOf(const Tag& t) {
  const double v = std::trunc(t.value);
  return v >= 2147483647.0 ? 2147483647 : v <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(v);
}

class Plugin {
 public:
  ~Plugin() { StopThread(); }

  void Reset() {
    StopThread();
    std::lock_guard<std::mutex> g(mu_);
    tags_.clear();
    echoes_.clear();
    period_ms_ = 100;
    echo_ = true;
    count_ = 0;
    count_set_ = false;
    start_result_ = 0;
    version_ = "Scripted test plug-in 1.0";
    worktimer_fault_ = 0;
    worktimer_hang_ = 0;
    worktimer_crash_ = 0;
    crash_kind_.clear();
    hang_release_.clear();
    write_hang_ = 0;
    write_release_.clear();
    worktimer_calls_ = 0;
    write_calls_ = 0;
    storm_ = 0;
    callback_ = nullptr;
  }

  void Load(const std::string& conf) {
    std::lock_guard<std::mutex> g(mu_);
    std::string stmt;
    std::istringstream all(conf);
    while (std::getline(all, stmt, ';')) {
      std::istringstream in(stmt);
      std::string word;
      if (!(in >> word)) continue;
      if (word == "tag") {
        Tag t;
        in >> t.device >> t.name >> t.type;
        if (!(in >> t.value)) t.value = 0;
        if (!(in >> t.quality)) t.quality = 1;
        if (!(in >> t.timestamp)) t.timestamp = 0;
        tags_.push_back(t);
      } else if (word == "period") {
        in >> period_ms_;
      } else if (word == "live") {
        std::string name;
        double step = 0;
        in >> name >> step;
        for (Tag& t : tags_)
          if (t.name == name) t.live = true, t.step = step;
      } else if (word == "echo") {
        std::string on;
        in >> on;
        echo_ = on != "off";
      } else if (word == "count") {
        count_set_ = static_cast<bool>(in >> count_);
      } else if (word == "startpolling") {
        in >> start_result_;
      } else if (word == "version") {
        std::getline(in >> std::ws, version_);
      } else if (word == "worktimer_fault") {
        in >> worktimer_fault_;
      } else if (word == "worktimer_crash") {
        in >> worktimer_crash_ >> crash_kind_;
      } else if (word == "worktimer_hang") {
        in >> worktimer_hang_ >> hang_release_;
      } else if (word == "write_hang") {
        in >> write_hang_ >> write_release_;
      } else if (word == "storm") {
        in >> storm_;
      }
    }
  }

  std::string Version() {
    std::lock_guard<std::mutex> g(mu_);
    return version_;
  }
  int32_t Count() {
    std::lock_guard<std::mutex> g(mu_);
    return count_set_ ? count_ : static_cast<int32_t>(tags_.size());
  }
  bool TagOf(int32_t i, Tag& out) {
    std::lock_guard<std::mutex> g(mu_);
    if (i < 0 || static_cast<size_t>(i) >= tags_.size()) return false;
    out = tags_[static_cast<size_t>(i)];
    return true;
  }
  void SetCallback(TCallbackNewValuePlg cb) { callback_.store(cb); }

  int32_t StartPolling() {
    StopThread();
    stop_ = false;
    worker_ = std::thread([this] { Worker(); });
    std::lock_guard<std::mutex> g(mu_);
    return start_result_;
  }

  void WorkTimer() {
    int n;
    std::string release;
    bool hang;
    std::string crash;
    {
      std::lock_guard<std::mutex> g(mu_);
      n = ++worktimer_calls_;
      if (n == 1) J("_WorkTimer first");
      hang = worktimer_hang_ > 0 && n == worktimer_hang_;
      release = hang_release_;
      if (worktimer_crash_ > 0 && n == worktimer_crash_) crash = crash_kind_;
    }
    if (!crash.empty()) Crash(crash);
    if (worktimer_fault_ > 0 && n == worktimer_fault_) throw std::runtime_error("worktimer fault");
    if (hang) Hang("_WorkTimer", release);
  }

  void Write(int32_t nom_t, int32_t ival, double fval) {
    int n;
    std::string release;
    {
      std::lock_guard<std::mutex> g(mu_);
      n = ++write_calls_;
      release = write_release_;
    }
    if (write_hang_ > 0 && n == write_hang_) Hang("_WriteToTag", release);
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!echo_ || nom_t < 0 || static_cast<size_t>(nom_t) >= tags_.size()) return;
      Tag& t = tags_[static_cast<size_t>(nom_t)];
      t.value = t.type == kPlgTypeDouble ? fval : ival;
      t.quality = 1;
      echoes_.push_back(nom_t);
    }
    cv_.notify_all();
  }

  // Does not return until the release file exists (never without one). Touches nothing but
  // the file system, so that a process may end while it waits.
  static void Hang(const std::string& call, const std::string& release) {
    J(call + " hangs");
    struct stat st {};
    while (release.empty() || ::stat(release.c_str(), &st) != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    J(call + " released");
  }

  void StopThread() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

 private:
  // Reports are collected under the lock and made after it.
  void Worker() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!stop_) {
      cv_.wait_for(lk, std::chrono::milliseconds(period_ms_ > 0 ? period_ms_ : 100),
                   [this] { return stop_ || !echoes_.empty(); });
      if (stop_) break;
      std::vector<Report> out;
      for (int32_t i : echoes_) out.push_back(ReportOf(i));
      echoes_.clear();
      for (size_t i = 0; i < tags_.size(); ++i) {
        Tag& t = tags_[i];
        if (!t.live) continue;
        t.value += t.step;
        out.push_back(ReportOf(static_cast<int32_t>(i)));
      }
      for (int k = 0; k < storm_ && !tags_.empty(); ++k) out.push_back(ReportOf(0));
      lk.unlock();
      const TCallbackNewValuePlg cb = callback_.load();
      for (const Report& r : out) {
        const Stamp s = NowLocal();
        if (cb) cb(r.nom_t, r.ival, r.fval, r.quality, s.dt, s.hour, s.min, s.sec, s.msec, s.year, s.month, s.day);
      }
      lk.lock();
    }
  }

  Report ReportOf(int32_t i) const {
    const Tag& t = tags_[static_cast<size_t>(i)];
    return {i, IntOf(t), t.value, t.quality};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Tag> tags_;
  std::deque<int32_t> echoes_;
  int period_ms_ = 100;
  bool echo_ = true;
  int32_t count_ = 0;
  bool count_set_ = false;
  int32_t start_result_ = 0;
  std::string version_ = "Scripted test plug-in 1.0";
  int worktimer_fault_ = 0;
  int worktimer_hang_ = 0;
  int worktimer_crash_ = 0;
  std::string crash_kind_;
  std::string hang_release_;
  int worktimer_calls_ = 0;
  int write_hang_ = 0;
  std::string write_release_;
  int write_calls_ = 0;
  int storm_ = 0;
  std::atomic<TCallbackNewValuePlg> callback_{nullptr};
  bool stop_ = true;
  std::thread worker_;
};

Plugin& P() {
  static Plugin p;
  return p;
}

}  // namespace

#ifndef PLG_WITHOUT_EXE_NAME
PLG_API int32_t _SetApplicationExeName(const TPlgChar* exe_name) {
  J("_SetApplicationExeName(" + Utf8(exe_name) + ")");
  return 0;
}
#endif

PLG_API int32_t _Initdll(const TPlgChar* folder) {
  P().Reset();
  J("_Initdll(" + Utf8(folder) + ")");
  return 0;
}

PLG_API int32_t _LoadConfigFromStr(const TPlgChar* conf) {
  const std::string text = Utf8(conf);
  J("_LoadConfigFromStr(" + text + ")");
  P().Load(text);
  return 0;
}

PLG_API int32_t _GetVersionAndComment(TPlgChar** dev_name1, int32_t* vers_inf) {
  J("_GetVersionAndComment");
  CopyOut(dev_name1, P().Version());
  if (vers_inf) *vers_inf = 1;
  return 0;
}

PLG_API int32_t _PrapareTagsBeforeStartPolling() {
  const int32_t n = P().Count();
  J("_PrapareTagsBeforeStartPolling=" + std::to_string(n));
  return n;
}

PLG_API int32_t _GetNameTagByNumber(int32_t i, int32_t* data_type, TPlgChar** name_tag, TPlgChar** name_dev,
                                    int32_t* nomer_dev) {
  Tag t;
  const bool known = P().TagOf(i, t);
  if (i < 8) J("_GetNameTagByNumber(" + std::to_string(i) + ")");
  if (data_type) *data_type = known ? t.type : 0;
  CopyOut(name_tag, known ? t.name : "");
  CopyOut(name_dev, known ? t.device : "");
  if (nomer_dev) *nomer_dev = 0;
  return 0;
}

PLG_API int32_t _RegisterCallbackNewValuePlg(TCallbackNewValuePlg cb) {
  J("_RegisterCallbackNewValuePlg");
  P().SetCallback(cb);
  return 0;
}

PLG_API int32_t _StartPolling(const TPlgChar* log_path) {
  const int32_t r = P().StartPolling();
  J("_StartPolling(" + Utf8(log_path) + ")=" + std::to_string(r));
  return r;
}

PLG_API int32_t _StopPolling() {
  P().StopThread();
  J("_StopPolling");
  return 0;
}

PLG_API int32_t _WorkTimer() {
  P().WorkTimer();
  return 0;
}

PLG_API int32_t _GetValByNumber(int32_t i, int32_t* ival, double* fval, int32_t* quality, TPlgDateTime* timestamp,
                                TPlgWord* hour, TPlgWord* min, TPlgWord* sec, TPlgWord* msec, TPlgWord* year,
                                TPlgWord* month, TPlgWord* day) {
  J("_GetValByNumber(" + std::to_string(i) + ")");
  Tag t;
  if (!P().TagOf(i, t)) return 0;
  *ival = IntOf(t);
  *fval = t.value;
  *quality = t.quality;
  *timestamp = t.timestamp;
  *hour = *min = *sec = *msec = *year = *month = *day = 0;
  return 0;
}

PLG_API int32_t _WriteToTag(int32_t nom_t, int32_t ival, double fval, int32_t quality) {
  J("_WriteToTag(" + std::to_string(nom_t) + "," + std::to_string(ival) + "," + Num(fval) + "," +
    std::to_string(quality) + ")");
  P().Write(nom_t, ival, fval);
  return 0;
}

PLG_API int32_t _StartSaveLog(const TPlgChar* folder) {
  J("_StartSaveLog(" + Utf8(folder) + ")");
  return 0;
}

PLG_API int32_t _StopSaveLog() {
  J("_StopSaveLog");
  return 0;
}

// The device management and configuration export that the gateway never calls.
PLG_API int32_t _SaveConfigToString(TPlgChar** conf) {
  CopyOut(conf, "");
  return 0;
}
PLG_API int32_t _ChangeDev(int32_t) { return 0; }
PLG_API int32_t _DeleteDev(int32_t) { return 0; }
PLG_API int32_t _GetDevicesCount() { return 1; }
PLG_API int32_t _GetDeviceName(int32_t, TPlgChar** name, TPlgChar** port) {
  CopyOut(name, "scripted");
  CopyOut(port, "");
  return 0;
}
PLG_API int32_t _AddDev() { return 0; }
PLG_API int32_t _GetTagsCountInDev(int32_t) { return P().Count(); }
PLG_API int32_t _GetTagProp(int32_t, int32_t i, int32_t* data_type, TPlgChar** name_tag, int32_t* read_write1) {
  Tag t;
  const bool known = P().TagOf(i, t);
  if (data_type) *data_type = known ? t.type : 0;
  CopyOut(name_tag, known ? t.name : "");
  if (read_write1) *read_write1 = 1;
  return 0;
}
PLG_API int32_t _GetTagsCountThrough() { return P().Count(); }
PLG_API int32_t _CopyDev(int32_t) { return 0; }
