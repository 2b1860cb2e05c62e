// Stand-in of the OPC UA client library "opc_ua_cli4": the functions the OPC UA client bridge
// calls, on real OPC UA connections made by a small node-opcua program of ours (client.js
// beside this file) run as a child process, one JSON line per message over a socket pair.
//
// Each connection is one session with one subscription and a monitored item per tag; the
// program's reader thread keeps the newest notification of every tag, and the bridge's poll
// calls read it: Get_is_changed_tag_dll takes a snapshot of the tag (and clears its flag)
// that the type, status, value and time calls then answer from, so one read sees one
// notification. A connect waits for the program's answer; writes and deletes do not. Lines
// go to the program whole, through one writer thread; one that cannot be handed over is
// logged. Every connect carries a generation number, so that nothing of a deleted connection
// counts any more. A program that cannot run, dies or hangs (silent for 5 s, or silent from
// its start past the start wait) is reported in the service log (once until it runs again),
// its connections count as lost, and it is started again by a later connect once a pause
// growing from 1 s to a minute has passed; the library's unload ends it. A connect waits for
// a program that is starting only while its connection has never been up: one that has been
// fails at once, so that the bridge's passes go on and turn its tags bad in time.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/standins/journal.h"
#include "platform/standins/node_child.h"

#define OPC_UA_CLI4_API extern "C" __attribute__((visibility("default")))

namespace {

using standin::Journal;
using standin::JsonText;

// Link states of Subscriptions_manuallySendPublishRequest_dll: 0 good; 2 connection lost,
// 3 session closed, 4 subscription ended or silent (from the program); 5 not connected.
constexpr int32_t kStateGood = 0;
constexpr int32_t kStateNotConnected = 5;
// A connect (session and subscription) takes the program up to 5 s; the library waits 2 s
// more. The program then reads the tags' types and monitors them, for which it has 5 s and
// 1 ms more per tag (25000 tags take seconds), and a failure there is a lost link.
constexpr int kConnectWaitMs = 7000;
constexpr int kMonitorBaseMs = 5000;
constexpr double kMonitorPerTagMs = 1.0;
// How long a new program may take to start (node-opcua loads in seconds on a busy machine).
constexpr int kProgramStartMs = 20000;

struct Value {
  bool changed = false;
  int32_t type = -1;  // unknown
  uint32_t status = 0;
  bool b = false;
  int32_t i = 0;
  double d = 0;
  int64_t src = 0, srv = 0;
};

struct Item {
  uint16_t ns = 0;
  int32_t kind = 0;
  int32_t numeric = 0;
  std::string text;  // kind 0: the identifier; kind 4: the GUID as text
  bool set = false;
};

struct Conn {
  std::vector<Item> items;
  std::vector<Value> now;   // the newest notification of each tag
  std::vector<Value> snap;  // what the last Get_is_changed_tag_dll took
  uint64_t gen = 0;
  int32_t state = kStateNotConnected;
  // The answer to the connect of generation `gen`.
  bool answered = false;
  bool connected = false;
  bool was_up = false;  // connected once: its tags may hold values
};

using standin::JsonNumber;

// The 16 bytes of a GUID (first group, second and third group most significant byte first,
// then the last eight bytes as written) as its text form.
std::string GuidText(const unsigned char* g) {
  char s[40];
  std::snprintf(s, sizeof s, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[0], g[1],
                g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return s;
}

int64_t ToInt64(const nlohmann::json& j) {
  if (j.is_string()) {
    try {
      return std::stoll(j.get<std::string>());
    } catch (...) {
      return 0;
    }
  }
  return j.is_number_integer() ? j.get<int64_t>() : 0;
}

class Client {
 public:
  ~Client() { EndProgram(); }

  void CreateConnections(int32_t n) {
    std::lock_guard<std::mutex> g(mu_);
    conns_.assign(static_cast<size_t>(n > 0 ? n : 0), Conn{});
  }

  void CreateTags(int32_t c, int32_t n) {
    std::lock_guard<std::mutex> g(mu_);
    Conn* x = At(c);
    if (!x) return;
    const size_t k = static_cast<size_t>(n > 0 ? n : 0);
    x->items.assign(k, Item{});
    x->now.assign(k, Value{});
    x->snap.assign(k, Value{});
  }

  void AddTag(int32_t c, int32_t t, Item item) {
    std::lock_guard<std::mutex> g(mu_);
    Conn* x = At(c);
    if (!x || t < 0 || static_cast<size_t>(t) >= x->items.size()) return;
    item.set = true;
    x->items[static_cast<size_t>(t)] = std::move(item);
  }

  // 0 connected; 1 refused or failed; 2 no answer in time; 3 the program cannot run.
  int32_t Connect(int32_t c, const std::string& endpoint, bool with_user, const std::string& user,
                  const std::string& password) {
    std::unique_lock<std::mutex> lk(mu_);
    Conn* x = At(c);
    if (!x) return 1;
    const uint64_t gen = ++gen_counter_;
    const bool wait_for_program = !x->was_up;
    x->gen = gen;
    x->state = kStateNotConnected;
    x->answered = false;
    x->connected = false;
    for (Value& v : x->now) v = Value{};
    for (Value& v : x->snap) v = Value{};
    nlohmann::json items = nlohmann::json::array();
    for (size_t t = 0; t < x->items.size(); ++t) {
      const Item& it = x->items[t];
      if (!it.set) continue;
      if (it.kind == 1)
        items.push_back({t, it.ns, 1, it.numeric});
      else
        items.push_back({t, it.ns, it.kind == 4 ? 4 : 0, Latin1(it.text)});
    }
    const int monitor_ms = kMonitorBaseMs + static_cast<int>(kMonitorPerTagMs * static_cast<double>(items.size()));
    nlohmann::json m = {{"t", "connect"}, {"c", c},           {"gen", gen},
                        {"endpoint", Latin1(endpoint)}, {"items", items}, {"timeout", monitor_ms}};
    if (with_user) {
      m["user"] = Latin1(user);
      m["password"] = Latin1(password);
    }
    lk.unlock();
    // A delete of the connection (the gateway stopping) ends the wait for a new program too.
    if (!EnsureProgram(wait_for_program, [&] {
          Conn* y = At(c);
          return !y || y->gen != gen;
        }))
      return 3;
    if (!Send(m.dump(), "connect of connection " + std::to_string(c + 1))) return 3;
    lk.lock();
    const bool got = cv_.wait_for(lk, std::chrono::milliseconds(kConnectWaitMs), [&] {
      Conn* y = At(c);
      return !y || y->gen != gen || y->answered;
    });
    Conn* y = At(c);
    if (!y || y->gen != gen) return 1;
    if (!got) {
      y->gen = ++gen_counter_;  // a late answer no longer counts
      lk.unlock();
      Send(nlohmann::json{{"t", "delete"}, {"c", c}, {"gen", gen}}.dump(), "delete of connection " + std::to_string(c + 1));
      return 2;
    }
    if (!y->connected) return 1;
    y->state = kStateGood;
    y->was_up = true;
    return 0;
  }

  int32_t State(int32_t c) {
    std::lock_guard<std::mutex> g(mu_);
    Conn* x = At(c);
    return x ? x->state : kStateNotConnected;
  }

  bool TakeChanged(int32_t c, int32_t t) {
    std::lock_guard<std::mutex> g(mu_);
    Conn* x = At(c);
    if (!x || t < 0 || static_cast<size_t>(t) >= x->now.size()) return false;
    Value& v = x->now[static_cast<size_t>(t)];
    const bool changed = v.changed;
    v.changed = false;
    x->snap[static_cast<size_t>(t)] = v;
    return changed;
  }

  Value Snapshot(int32_t c, int32_t t) {
    std::lock_guard<std::mutex> g(mu_);
    Conn* x = At(c);
    if (!x || t < 0 || static_cast<size_t>(t) >= x->snap.size()) return Value{};
    return x->snap[static_cast<size_t>(t)];
  }

  void Write(int32_t c, int32_t t, int32_t code, double d, int32_t i, bool b) {
    uint64_t gen;
    {
      std::lock_guard<std::mutex> g(mu_);
      Conn* x = At(c);
      if (!x) return;
      if (x->state != kStateGood) {
        // A master can repeat it at will: a line a second per connection.
        const std::string text = lines_.Pass("down " + std::to_string(c), "write of connection " + std::to_string(c + 1) +
                                                                               " tag " + std::to_string(t + 1) +
                                                                               " not handed over: the connection is not up");
        if (!text.empty()) Log(text);
        return;
      }
      gen = x->gen;
    }
    nlohmann::json m = {{"t", "write"}, {"c", c}, {"gen", gen}, {"tag", t}, {"code", code}, {"i", i}, {"b", b}};
    m["d"] = std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(0.0);
    Send(m.dump(), "write of connection " + std::to_string(c + 1) + " tag " + std::to_string(t + 1));
  }

  void Delete(int32_t c) {
    uint64_t gen;
    {
      std::lock_guard<std::mutex> g(mu_);
      Conn* x = At(c);
      if (!x) return;
      gen = x->gen;
      x->gen = ++gen_counter_;
      x->state = kStateNotConnected;
    }
    cv_.notify_all();
    if (fd_.load() < 0) return;  // no program: nothing of the connection is left there
    Send(nlohmann::json{{"t", "delete"}, {"c", c}, {"gen", gen}}.dump(), "delete of connection " + std::to_string(c + 1));
  }

 private:
  Conn* At(int32_t c) {
    if (c < 0 || static_cast<size_t>(c) >= conns_.size()) return nullptr;
    return &conns_[static_cast<size_t>(c)];
  }

  // The buffers carry one byte per character: each byte is one character of the text.
  static std::string Latin1(const std::string& bytes) {
    std::string out;
    for (unsigned char ch : bytes) {
      if (ch < 0x80) {
        out += static_cast<char>(ch);
      } else {
        out += static_cast<char>(0xC0 | (ch >> 6));
        out += static_cast<char>(0x80 | (ch & 0x3F));
      }
    }
    return out;
  }

  // A program that runs and has said so; false when it cannot be started now, or has not said
  // so yet and `wait` is false, or `cancelled` (asked under mu_) holds while it starts.
  template <class Cancelled>
  bool EnsureProgram(bool wait, Cancelled cancelled) {
    std::unique_lock<std::mutex> pg(prog_mu_);
    if (fd_.load() < 0) {
      if (reader_.joinable()) reader_.join();  // the reader of a program that ended
      if (!HealthMayStart()) return false;
      standin::Child ch;
      std::string why;
      const std::string js = standin::ProgramPath("TAMREL_OPC_UA_CLI4_JS", "opc_ua_cli4/client.js");
      Journal::Get().Line("program start");
      if (!standin::SpawnNodeProgram(js, ch, &why)) {
        std::lock_guard<std::mutex> h(health_mu_);
        health_.Failed(why);
        return false;
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        ready_ = false;
        fatal_.clear();
      }
      pid_ = ch.pid;
      fd_.store(ch.fd);
      writer_.Attach(ch.fd);
      Journal::Get().Line("child started pid=" + std::to_string(ch.pid));
      reader_ = std::thread([this, fd = ch.fd, pid = ch.pid] { ReadLoop(fd, pid); });
    }
    pg.unlock();
    // The program answers once node-opcua is loaded.
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(wait ? kProgramStartMs : 0),
                 [&] { return ready_ || fd_.load() < 0 || cancelled(); });
    return ready_ && fd_.load() >= 0 && !cancelled();
  }

  void EndProgram() {
    std::lock_guard<std::mutex> g(prog_mu_);
    stop_.store(true);
    wake_.Wake();
    if (reader_.joinable()) reader_.join();
  }

  bool HealthMayStart() {
    std::lock_guard<std::mutex> h(health_mu_);
    return health_.MayStart();
  }

  // Queues a whole line for the program; one that cannot be handed over is logged.
  bool Send(const std::string& line, const std::string& what) {
    if (writer_.Queue(line)) return true;
    Log(what + " not handed over: " + (fd_.load() < 0 ? "the program does not run" : "the program reads nothing"));
    return false;
  }

  void ReadLoop(int fd, pid_t pid) {
    // A program that says nothing within the start wait hangs too.
    const bool hung = standin::ReadProgramLines(
        fd, wake_, stop_, [this](const std::string& line) { HandleLine(line); }, kProgramStartMs);
    bool spoke;
    {
      std::lock_guard<std::mutex> g(mu_);
      spoke = ready_ || !fatal_.empty();
    }
    const std::string hung_why = hung ? standin::HungProgram(pid, spoke, kProgramStartMs) : "";
    writer_.Detach();
    fd_.store(-1);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    std::string why = standin::EndNodeProgram(pid, !stop_.load());
    if (hung) why = hung_why;
    bool was_ready;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!fatal_.empty()) why = fatal_;
      was_ready = ready_;
      ready_ = false;
      for (Conn& x : conns_) {
        if (x.state == kStateGood) x.state = 2;
        x.answered = true;
      }
    }
    cv_.notify_all();
    if (stop_.load()) return;
    std::lock_guard<std::mutex> h(health_mu_);
    health_.Failed((why.empty() ? "it ended" : why) + (was_ready ? "; its connections count as lost" : ""));
  }

  void HandleLine(const std::string& line) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) return;
    const std::string t = j.value("t", "");
    if (t == "log") {
      const std::string text = lines_.Pass(j.value("key", ""), j.value("msg", ""));
      if (!text.empty()) Log(text);
      return;
    }
    if (t == "ready" || t == "fatal") {
      {
        std::lock_guard<std::mutex> g(mu_);
        if (t == "ready") ready_ = true;
        else fatal_ = j.value("msg", "");
      }
      cv_.notify_all();
      if (t == "ready") {
        std::lock_guard<std::mutex> h(health_mu_);
        health_.Ready();
      }
      return;
    }
    const int32_t c = j.value("c", -1);
    const uint64_t gen = j.value("gen", uint64_t{0});
    const int32_t tag = j.value("tag", -1);
    std::lock_guard<std::mutex> g(mu_);
    Conn* x = At(c);
    if (!x || x->gen != gen) return;  // a deleted connection
    auto value = [&]() -> Value* {
      if (tag < 0 || static_cast<size_t>(tag) >= x->now.size()) return nullptr;
      return &x->now[static_cast<size_t>(tag)];
    };
    if (t == "connected") {
      x->answered = true;
      x->connected = j.value("ok", false);
      Journal::Get().Line("connected c=" + std::to_string(c) + " ok=" + (x->connected ? "1" : "0") +
                          (x->connected ? "" : " " + JsonText(j.value("error", ""))));
      cv_.notify_all();
    } else if (t == "state") {
      x->state = j.value("state", 2);
      Journal::Get().Line("state c=" + std::to_string(c) + " " + std::to_string(x->state));
    } else if (t == "type") {
      if (Value* v = value()) v->type = j.value("code", -1);
    } else if (t == "v") {
      Value* v = value();
      if (!v) return;
      v->changed = true;
      const int32_t code = j.value("code", -1);
      if (code >= 0) v->type = code;
      v->status = j.value("s", 0u);
      v->b = j.value("b", false);
      v->i = j.value("i", 0);
      v->d = j["d"].is_number() ? j["d"].get<double>() : 0.0;
      v->src = ToInt64(j["src"]);
      v->srv = ToInt64(j["srv"]);
    } else if (t == "written") {
      Journal::Get().Line("written c=" + std::to_string(c) + " tag=" + std::to_string(tag) +
                          " s=" + std::to_string(j.value("s", 0u)));
    }
  }

  static void Log(const std::string& text) { standin::ServiceLogLine("opc_ua_cli4: " + text); }

  std::mutex mu_;  // the connections
  std::condition_variable cv_;
  std::vector<Conn> conns_;
  uint64_t gen_counter_ = 0;

  std::mutex prog_mu_;  // starting and ending the program
  std::mutex health_mu_;  // taken alone, or inside prog_mu_
  standin::ProgramHealth health_{"opc_ua_cli4", "the OPC UA client program"};
  bool ready_ = false;   // under mu_: the program has said it runs
  std::string fatal_;    // under mu_: why it said it cannot run
  standin::LineWriter writer_;
  std::atomic<int> fd_{-1};
  pid_t pid_ = -1;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  standin::WakePipe wake_;
  standin::KeyedLines lines_;  // the program's lines that a peer can repeat
};

// A plain static object: its destructor ends the program when the library is unloaded.
Client& L() {
  static Client c;
  return c;
}

std::string Text(const char* buf, int32_t at, int32_t length, int32_t size) {
  if (!buf || at >= size) return {};
  return standin::CopyText(buf + at, length, size - at);
}

}  // namespace

OPC_UA_CLI4_API void create_din_arrays_cli(int32_t n) {
  Journal::Get().Line("create_din_arrays_cli(" + std::to_string(n) + ")");
  L().CreateConnections(n);
}

OPC_UA_CLI4_API void create_din_array_tag(int32_t c, int32_t n) {
  Journal::Get().Line("create_din_array_tag(" + std::to_string(c) + "," + std::to_string(n) + ")");
  L().CreateTags(c, n);
}

OPC_UA_CLI4_API void add_tag_to_cli_with_numeric_dll(int32_t c, int32_t t, uint16_t ns, int32_t kind, int32_t numeric,
                                                     int32_t length, const char* buf, int32_t size) {
  Item item;
  item.ns = ns;
  item.kind = kind;
  item.numeric = numeric;
  if (kind == 4) {
    if (buf && size >= 16) item.text = GuidText(reinterpret_cast<const unsigned char*>(buf));
  } else if (kind != 1) {
    item.text = standin::CopyText(buf, length, size);
  }
  Journal::Get().Line("add_tag_to_cli_with_numeric_dll(" + std::to_string(c) + "," + std::to_string(t) + "," +
                      std::to_string(ns) + "," + std::to_string(kind) + "," + std::to_string(numeric) + "," +
                      std::to_string(length) + "," + JsonText(item.text) + "," + std::to_string(size) + ")");
  L().AddTag(c, t, std::move(item));
}

OPC_UA_CLI4_API int32_t create_new_client_dll(int32_t is_pwd, int32_t c, int32_t a250, int32_t ulen, int32_t plen,
                                              int32_t elen, int32_t one, int32_t zero, const char* buf, int32_t size) {
  // The user name, the password and the endpoint one after the other, each cut as packed.
  auto clip = [&](int32_t at, int32_t len) { return std::max(0, std::min({len, size - 1, size - at})); };
  const int32_t u = clip(0, ulen);
  const int32_t p = clip(u, plen);
  const int32_t e = clip(u + p, elen);
  const std::string user = Text(buf, 0, u, size);
  const std::string password = Text(buf, u, p, size);
  const std::string endpoint = Text(buf, u + p, e, size);
  // The password never reaches the journal.
  Journal::Get().Line("create_new_client_dll(" + std::to_string(is_pwd) + "," + std::to_string(c) + "," +
                      std::to_string(a250) + "," + std::to_string(ulen) + "," + std::to_string(plen) + "," +
                      std::to_string(elen) + "," + std::to_string(one) + "," + std::to_string(zero) + "," +
                      JsonText(user) + "," + JsonText(endpoint) + "," + std::to_string(size) + ")");
  const int32_t r = L().Connect(c, endpoint, is_pwd != 0, user, password);
  Journal::Get().Line("create_new_client_dll=" + std::to_string(r));
  return r;
}

OPC_UA_CLI4_API int32_t Subscriptions_manuallySendPublishRequest_dll(int32_t c) { return L().State(c); }

OPC_UA_CLI4_API bool Get_is_changed_tag_dll(int32_t c, int32_t t) { return L().TakeChanged(c, t); }
OPC_UA_CLI4_API int32_t Get_type_tag_dll(int32_t c, int32_t t) { return L().Snapshot(c, t).type; }
OPC_UA_CLI4_API uint32_t Get_status_tag_dll(int32_t c, int32_t t) { return L().Snapshot(c, t).status; }
OPC_UA_CLI4_API bool Get_bool_val_tag_dll(int32_t c, int32_t t) { return L().Snapshot(c, t).b; }
OPC_UA_CLI4_API int32_t Get_int32_val_tag_dll(int32_t c, int32_t t) { return L().Snapshot(c, t).i; }
OPC_UA_CLI4_API double Get_double_val_tag_dll(int32_t c, int32_t t) { return L().Snapshot(c, t).d; }
OPC_UA_CLI4_API int64_t Get_source_timesamp_tag_dll(int32_t c, int32_t t) { return L().Snapshot(c, t).src; }
OPC_UA_CLI4_API int64_t Get_server_timesamp_tag_dll(int32_t c, int32_t t) { return L().Snapshot(c, t).srv; }

OPC_UA_CLI4_API void write_tag_dll(int32_t c, int32_t t, int32_t code, double d, int32_t i, bool b) {
  Journal::Get().Line("write_tag_dll(" + std::to_string(c) + "," + std::to_string(t) + "," + std::to_string(code) +
                      "," + JsonNumber(d) + "," + std::to_string(i) + "," + (b ? "1" : "0") + ")");
  L().Write(c, t, code, d, i, b);
}

OPC_UA_CLI4_API void Delete_server_dll(int32_t c) {
  Journal::Get().Line("Delete_server_dll(" + std::to_string(c) + ")");
  L().Delete(c);
}
