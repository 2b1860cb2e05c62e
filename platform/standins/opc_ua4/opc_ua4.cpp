// Stand-in of the OPC UA server library "opc_ua4": the functions the OPC UA server bridge
// calls, serving real OPC UA through a small node-opcua program of ours (server.js beside
// this file) run as a child process. One socket pair carries one JSON line per message.
//
// The address space is kept here as declared; the run call starts the child, hands it the
// address space and every value known so far, then reads the child's lines on the caller's
// thread (the library's own thread), which is where client writes are called back. Pushes
// never wait: each is stored per tag (the newest wins) and a drain thread of the library, the
// one writer to the child, writes the pending ones. A child that cannot run or dies is
// reported in the service log (once until it runs again) and restarted with the whole state
// after a pause growing from 1 s to a minute; the stop kills and reaps it.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/standins/journal.h"
#include "platform/standins/node_child.h"

#define OPC_UA4_API extern "C" __attribute__((visibility("default")))

namespace {

using standin::Journal;
using standin::JsonText;

struct Folder {
  int32_t id = 0;
  std::string name;
};
struct Var {
  int32_t n = 0;
  std::string name;
  int32_t type = 10;
  int32_t folder = 0;
};
// The newest state of one variable, as pushed.
struct State {
  bool known = false;
  bool dirty = false;
  bool value = false;  // false: quality-only push
  int32_t type = 10;
  int32_t i = 0;
  double d = 0;
  uint32_t status = 0;
  int64_t src = 0, srv = 0;
};
struct Written {
  int32_t i = 0;
  double d = 0;
  bool b = false;
};

using standin::JsonNumber;

std::string JsDir() {
  return standin::ProgramPath("TAMREL_OPC_UA4_JS", "opc_ua4/server.js");
}

void Log(const std::string& text) { standin::ServiceLogLine("opc_ua4: " + text); }

class Server {
 public:
  // A new address space: the server counts as running from here until it is stopped.
  void CreateArrays(int32_t vars, int32_t folders) {
    std::lock_guard<std::mutex> g(mu_);
    if (!in_run_) {
      stop_.store(false);
      running_.store(true);
    }
    var_cap_ = vars > 0 ? vars : 0;
    folder_cap_ = folders > 0 ? folders : 0;
    folders_.clear();
    vars_.clear();
  }
  bool AddFolder(int32_t id, std::string name) {
    std::lock_guard<std::mutex> g(mu_);
    if (static_cast<int32_t>(folders_.size()) >= folder_cap_) return false;
    folders_.push_back({id, std::move(name)});
    return true;
  }
  bool AddVar(int32_t n, std::string name, int32_t type, int32_t folder) {
    std::lock_guard<std::mutex> g(mu_);
    if (static_cast<int32_t>(vars_.size()) >= var_cap_ || n <= 0) return false;
    vars_.push_back({n, std::move(name), type, folder});
    if (states_.size() <= static_cast<size_t>(n)) states_.resize(static_cast<size_t>(n) + 1);
    return true;
  }

  void Push(int32_t n, const State& s) {
    if (n <= 0) return;
    bool wake = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (states_.size() <= static_cast<size_t>(n)) return;  // no such variable
      State& st = states_[static_cast<size_t>(n)];
      const bool was_dirty = st.dirty;
      st = s;
      st.known = true;
      st.dirty = true;
      if (!was_dirty) {
        // The drain thread sleeps only while nothing is pending: only the first push wakes it.
        wake = dirty_.empty();
        dirty_.push_back(n);
      }
    }
    if (wake) cv_.notify_one();
  }

  bool TakeWritten(int32_t n, Written& w) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = written_.find(n);
    if (it == written_.end()) return false;
    w = it->second;
    return true;
  }

  bool Running() const { return running_.load(); }
  void RequestStop() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_.store(true);
      if (!in_run_) running_.store(false);
    }
    cv_.notify_all();
    wake_.Wake();
  }

  void Run(int32_t port, std::string app_name, void (*callback)(int32_t)) {
    {
      // A stop asked for before the call ends it at once.
      std::lock_guard<std::mutex> g(mu_);
      if (in_run_ || stop_.load()) {
        if (!in_run_) running_.store(false);
        return;
      }
      in_run_ = true;
      running_.store(true);
    }
    port_ = port;
    app_name_ = std::move(app_name);
    std::thread drain([this] { DrainLoop(); });
    standin::ProgramHealth health("opc_ua4", "the OPC UA server program");
    health_ = &health;
    while (!stop_.load()) {
      std::string why;
      if (StartChild(&why)) {
        const bool hung = ReadLoop(callback);
        why = EndChild(!stop_.load(), hung);
        if (stop_.load()) break;
        std::lock_guard<std::mutex> g(mu_);
        if (!fatal_.empty()) why = fatal_;
        fatal_.clear();
      }
      if (WaitStop(health.Failed(why.empty() ? "it ended" : why))) break;
    }
    health_ = nullptr;
    stop_.store(true);
    cv_.notify_all();
    drain.join();
    EndChild();
    std::lock_guard<std::mutex> g(mu_);
    in_run_ = false;
    running_.store(false);
  }

 private:
  bool WaitStop(int ms) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
  }

  bool StartChild(std::string* why) {
    standin::Child ch;
    Journal::Get().Line("program start");
    if (!standin::SpawnNodeProgram(JsDir(), ch, why)) return false;
    const pid_t pid = ch.pid;
    {
      std::lock_guard<std::mutex> g(mu_);
      child_ = pid;
      fd_ = ch.fd;
      need_init_ = true;
      // The new program gets every value known so far.
      for (size_t n = 1; n < states_.size(); ++n) {
        State& st = states_[n];
        if (st.known && !st.dirty) {
          st.dirty = true;
          dirty_.push_back(static_cast<int32_t>(n));
        }
      }
    }
    cv_.notify_one();
    Journal::Get().Line("child started pid=" + std::to_string(pid));
    return true;
  }

  // How the child ended ("" when it was asked to); `closed`: it has closed the channel;
  // `hung`: it fell silent, and is killed.
  std::string EndChild(bool closed = false, bool hung = false) {
    pid_t pid;
    int fd;
    {
      std::lock_guard<std::mutex> g(mu_);
      pid = child_;
      fd = fd_;
      child_ = -1;
      fd_ = -1;
      ++generation_;
    }
    cv_.notify_all();
    // The drain thread may be inside a send on fd: shutting the socket down ends that send
    // at once; the descriptor is closed only after the drain thread left it.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [this] { return !sending_; });
    }
    if (fd >= 0) ::close(fd);
    if (hung) {
      const std::string why = standin::HungProgram(pid);
      standin::EndNodeProgram(pid);
      return why;
    }
    return standin::EndNodeProgram(pid, closed);
  }

  // Lines from the child, on the library's thread; writes are called back from here. True
  // when the child fell silent (it hangs).
  bool ReadLoop(void (*callback)(int32_t)) {
    int fd;
    {
      std::lock_guard<std::mutex> g(mu_);
      fd = fd_;
    }
    return standin::ReadProgramLines(fd, wake_, stop_, [&](const std::string& line) { HandleLine(line, callback); });
  }

  void HandleLine(const std::string& line, void (*callback)(int32_t)) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) return;
    const std::string t = j.value("t", "");
    if (t == "w") {
      const int32_t n = j.value("n", 0);
      Written w;
      w.i = j.value("i", 0);
      w.d = j["d"].is_number() ? j["d"].get<double>() : NAN;
      w.b = j.value("b", false);
      {
        std::lock_guard<std::mutex> g(mu_);
        written_[n] = w;
      }
      if (Journal::Get().On())
        Journal::Get().Line("write n=" + std::to_string(n) + " i=" + std::to_string(w.i) +
                            " d=" + JsonNumber(w.d) + " b=" + (w.b ? "1" : "0"));
      if (callback) callback(n);  // no lock of ours is held here
    } else if (t == "ready") {
      Journal::Get().Line("ready port=" + std::to_string(j.value("port", 0)));
      if (health_) health_->Ready();
    } else if (t == "fatal") {
      std::lock_guard<std::mutex> g(mu_);
      fatal_ = j.value("msg", "");
    } else if (t == "log") {
      const std::string text = lines_.Pass(j.value("key", ""), j.value("msg", ""));
      if (!text.empty()) Log(text);
    }
  }

  std::string InitLine() {
    std::string s = "{\"t\":\"init\",\"port\":" + std::to_string(port_) + ",\"name\":" +
                    JsonText(app_name_) + ",\"folders\":[";
    for (size_t i = 0; i < folders_.size(); ++i) {
      if (i) s += ',';
      s += "[" + std::to_string(folders_[i].id) + "," + JsonText(folders_[i].name) + "]";
    }
    s += "],\"vars\":[";
    for (size_t i = 0; i < vars_.size(); ++i) {
      const Var& v = vars_[i];
      if (i) s += ',';
      s += "[" + std::to_string(v.n) + "," + JsonText(v.name) + "," + std::to_string(v.type) + "," +
           std::to_string(v.folder) + "]";
    }
    s += "]}\n";
    return s;
  }

  static std::string StateLine(int32_t n, const State& s) {
    if (s.value)
      return "{\"t\":\"v\",\"n\":" + std::to_string(n) + ",\"k\":" + std::to_string(s.type) +
             ",\"i\":" + std::to_string(s.i) + ",\"d\":" + JsonNumber(s.d) + ",\"s\":" +
             std::to_string(s.status) + ",\"src\":\"" + std::to_string(s.src) + "\",\"srv\":\"" +
             std::to_string(s.srv) + "\"}\n";
    return "{\"t\":\"q\",\"n\":" + std::to_string(n) + ",\"s\":" + std::to_string(s.status) +
           ",\"src\":\"" + std::to_string(s.src) + "\",\"srv\":\"" + std::to_string(s.srv) + "\"}\n";
  }

  // Writes the address space (after a child start) and then the pending values, in batches.
  void DrainLoop() {
    std::unique_lock<std::mutex> lk(mu_);
    while (true) {
      cv_.wait(lk, [this] { return stop_.load() || (fd_ >= 0 && (need_init_ || !dirty_.empty())); });
      if (stop_.load()) break;
      const int fd = fd_;
      const uint64_t gen = generation_;
      std::string out;
      if (need_init_) {
        out = InitLine();
        need_init_ = false;
      }
      // The states are copied under the lock and formatted after it, so that a push never
      // waits for the formatting or the sending.
      std::vector<int32_t> batch;
      batch.swap(dirty_);
      const size_t take = std::min<size_t>(batch.size(), 20000);
      std::vector<std::pair<int32_t, State>> copy;
      copy.reserve(take);
      for (size_t k = 0; k < take; ++k) {
        State& st = states_[static_cast<size_t>(batch[k])];
        st.dirty = false;
        copy.emplace_back(batch[k], st);
      }
      // Whatever was not taken goes out in the next round.
      dirty_.insert(dirty_.begin(), batch.begin() + static_cast<std::ptrdiff_t>(take), batch.end());
      sending_ = true;
      lk.unlock();
      for (const auto& [n, st] : copy) out += StateLine(n, st);
      size_t off = 0;
      bool failed = false;
      while (off < out.size()) {
        const ssize_t w = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          failed = true;
          break;
        }
        off += static_cast<size_t>(w);
      }
      lk.lock();
      sending_ = false;
      cv_.notify_all();
      if (failed && gen == generation_) {
        // The child is going away; the reader notices and restarts it with the whole state.
        cv_.wait_for(lk, std::chrono::milliseconds(50));
      }
    }
    sending_ = false;
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int32_t var_cap_ = 0, folder_cap_ = 0;
  std::vector<Folder> folders_;
  std::vector<Var> vars_;
  std::vector<State> states_;  // by tag number
  std::vector<int32_t> dirty_;
  std::map<int32_t, Written> written_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  bool in_run_ = false;
  bool need_init_ = false;
  bool sending_ = false;
  uint64_t generation_ = 0;
  int fd_ = -1;
  pid_t child_ = -1;
  standin::WakePipe wake_;
  int32_t port_ = 0;
  std::string app_name_;
  // Only the library's thread (Run and the lines it reads) touches the health.
  standin::ProgramHealth* health_ = nullptr;
  std::string fatal_;  // why the program said it cannot run
  standin::KeyedLines lines_;  // the program's lines that clients can repeat
};

// A plain static object: its memory goes with the library when it is unloaded.
Server& S() {
  static Server s;
  return s;
}

}  // namespace

OPC_UA4_API void create_din_arrays(int32_t vars, int32_t folders) {
  Journal::Get().Line("create_din_arrays(" + std::to_string(vars) + "," + std::to_string(folders) + ")");
  S().CreateArrays(vars, folders);
}

OPC_UA4_API void add_new_group(int32_t length, int32_t id, const char* buf, int32_t size) {
  std::string name = standin::CopyText(buf, length, size);
  Journal::Get().Line("add_new_group(" + std::to_string(length) + "," + std::to_string(id) + "," +
                      JsonText(name) + "," + std::to_string(size) + ")");
  if (!S().AddFolder(id, std::move(name))) Journal::Get().Line("refused folder " + std::to_string(id));
}

OPC_UA4_API void Add_new_perem(int32_t length, int32_t n, int32_t type, int32_t folder, int32_t one,
                               int32_t var_flag, const char* buf, int32_t size) {
  std::string name = standin::CopyText(buf, length, size);
  if (Journal::Get().On())
    Journal::Get().Line("Add_new_perem(" + std::to_string(length) + "," + std::to_string(n) + "," +
                        std::to_string(type) + "," + std::to_string(folder) + "," +
                        std::to_string(one) + "," + std::to_string(var_flag) + "," +
                        JsonText(name) + "," + std::to_string(size) + ")");
  if (!S().AddVar(n, std::move(name), type, folder)) Journal::Get().Line("refused variable " + std::to_string(n));
}

OPC_UA4_API void UA_ServerNetworkLayerTCP_dll(int32_t port, int32_t run_flag, int32_t len1, int32_t len2,
                                              void (*callback)(int32_t), const char* buf, int32_t size) {
  const std::string all = standin::CopyText(buf, size, size);
  const std::string s1 = all.substr(0, static_cast<size_t>(len1 < 0 ? 0 : len1));
  const std::string s2 = all.size() > s1.size() ? all.substr(s1.size(), static_cast<size_t>(len2 < 0 ? 0 : len2)) : "";
  Journal::Get().Line("UA_ServerNetworkLayerTCP_dll(" + std::to_string(port) + "," + std::to_string(run_flag) +
                      "," + std::to_string(len1) + "," + std::to_string(len2) + "," + JsonText(s1) + "," +
                      JsonText(s2) + "," + std::to_string(size) + ")");
  // The first text names the server application.
  S().Run(port, s1, callback);
  Journal::Get().Line("UA_ServerNetworkLayerTCP_dll returned");
}

OPC_UA4_API int32_t get_int32_valwrite_by_index(int32_t n) {
  Written w;
  S().TakeWritten(n, w);
  return w.i;
}
OPC_UA4_API double get_double_valwrite_by_index(int32_t n) {
  Written w;
  S().TakeWritten(n, w);
  return w.d;
}
OPC_UA4_API bool get_bool_valwrite_by_index(int32_t n) {
  Written w;
  S().TakeWritten(n, w);
  return w.b;
}

OPC_UA4_API void Set_new_val_to_perem(int32_t type, int32_t n, int32_t i, double d, uint32_t status,
                                      int64_t src, int64_t srv) {
  if (Journal::Get().On())
    Journal::Get().Line("Set_new_val_to_perem(" + std::to_string(type) + "," + std::to_string(n) + "," +
                        std::to_string(i) + "," + JsonNumber(d) + "," + std::to_string(status) + "," +
                        std::to_string(src) + "," + std::to_string(srv) + ")");
  State s;
  s.value = true;
  s.type = type;
  s.i = i;
  s.d = d;
  s.status = status;
  s.src = src;
  s.srv = srv;
  S().Push(n, s);
}

OPC_UA4_API void Set_new_quality_to_perem(int32_t n, uint32_t status, int64_t src, int64_t srv) {
  if (Journal::Get().On())
    Journal::Get().Line("Set_new_quality_to_perem(" + std::to_string(n) + "," + std::to_string(status) + "," +
                        std::to_string(src) + "," + std::to_string(srv) + ")");
  State s;
  s.value = false;
  s.status = status;
  s.src = src;
  s.srv = srv;
  S().Push(n, s);
}

OPC_UA4_API bool getrunning_bool(int32_t one) {
  const bool r = S().Running();
  Journal::Get().Line("getrunning_bool(" + std::to_string(one) + ")=" + (r ? "1" : "0"));
  return r;
}

#ifndef OPC_UA4_WITHOUT_SETRUNNING
OPC_UA4_API void setrunning_bool(int32_t v) {
  Journal::Get().Line("setrunning_bool(" + std::to_string(v) + ")");
  if (v == 0) S().RequestStop();
}
#endif
