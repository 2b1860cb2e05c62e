// Stand-in of the IEC 61850 MMS server library "digsubst133": the functions the IEC 61850
// server bridge calls. No MMS stack is packaged here, so the library keeps the model and its
// values in memory and serves a small text protocol on 127.0.0.1:<port>, one line a request:
//   model                 -> "IED <name>", one "DO <LD>/<LN>.<DO> <kind> <tag> <d> <l> <k>"
//                            line per data object, "END"
//   get <LD>/<LN>.<DO>    -> "VAL <ref> <value> <bool> <quality> <ms since 1970 UTC>"
//   operate <ref> <value> -> the control callback (on the library's own thread), then "OK";
//                            "ERR bad value ..." and no control when the value is missing,
//                            not an integer or outside the 32-bit range
//   watch                 -> "OK", then a VAL line for every change
//   quit
// Pushes never wait: they are kept per data object (the newest wins) and applied by the
// server's thread. Neither does the server thread wait for a client: replies wait in the
// client's own output, and a client that lets more than kMaxClientOutput wait unread is
// dropped. DIGSUBST133_FAULT=run_fails makes the run call fail at once (tests).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/standins/journal.h"

// Gives every exported function C linkage and default visibility, so its name stays unmangled and
// exported even when the build hides symbols by default.
#define DIGSUBST_API extern "C" __attribute__((visibility("default")))

namespace {

using standin::Journal;
using standin::JsonText;

// One data object of the model. Its value, boolean, quality and time change only when the server
// thread applies a push. Only kind 2 is accepted by "operate", and tag is what the control
// callback receives.
struct Data {
  std::string name;
  int32_t kind = 0;
  int32_t tag = 0;
  float value = 0;
  bool boolean = false;
  int32_t quality = 2;
  int64_t time = 0;
};
// The model has three levels, and the indexes d, l and k used everywhere are positions in these
// vectors.
struct Node {
  std::string name;
  std::vector<Data> datas;
};
struct Device {
  std::string name;
  std::vector<Node> nodes;
};
// A value held in pending_ until the server thread copies it into the matching Data.
struct Pushed {
  float value;
  bool boolean;
  int32_t quality;
  int64_t time;
};
using Key = std::tuple<int32_t, int32_t, int32_t>;

// One connection. `in` holds bytes up to the next newline, and `watch` is set by the "watch"
// request so the client gets VAL lines for changes.
struct Client {
  int fd;
  std::string in;
  std::string out;  // replies and changes not yet taken by the client
  bool watch = false;
};

// What may wait unread for one client before it is dropped.
constexpr size_t kMaxClientOutput = 1u << 20;

// A control value: an integer within the 32-bit range, nothing else.
bool ParseControlValue(const std::string& text, int32_t& out) {
  // i skips one leading sign. A sign alone or an empty text is rejected because no digit follows.
  size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  if (i == text.size()) return false;
  long long v = 0;
  for (size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return false;
    v = v * 10 + (text[k] - '0');
    // Stopping once v passes 2^31 keeps v from overflowing on long digit strings. 2147483648
    // itself is let through so that "-2147483648" can reach INT32_MIN.
    if (v > 2147483648LL) return false;
  }
  if (text[0] == '-') v = -v;
  // Catches "2147483648" and "+2147483648", which passed the loop but are one above INT32_MAX.
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

std::string Fmt(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.9g", v);
  return b;
}

class Server {
 public:
  // A negative count gives an empty model. Pending pushes are dropped because their indexes refer
  // to the old model. stop_ is cleared only when no Run is active, so a running server still sees
  // a stop request.
  void CreateDevs(int32_t n) {
    std::lock_guard<std::mutex> g(mu_);
    devs_.assign(static_cast<size_t>(n > 0 ? n : 0), Device{});
    pending_.clear();
    // This lets Run start again after an earlier stop.
    if (!in_run_) stop_ = false;
  }
  void CreateNodes(int32_t d, int32_t n) {
    std::lock_guard<std::mutex> g(mu_);
    if (ValidDev(d)) devs_[static_cast<size_t>(d)].nodes.assign(static_cast<size_t>(n > 0 ? n : 0), Node{});
  }
  void CreateDatas(int32_t d, int32_t l, int32_t n) {
    std::lock_guard<std::mutex> g(mu_);
    if (ValidNode(d, l))
      devs_[static_cast<size_t>(d)].nodes[static_cast<size_t>(l)].datas.assign(static_cast<size_t>(n > 0 ? n : 0), Data{});
  }
  void NameDev(int32_t d, std::string s) {
    std::lock_guard<std::mutex> g(mu_);
    if (ValidDev(d)) devs_[static_cast<size_t>(d)].name = std::move(s);
  }
  void NameNode(int32_t d, int32_t l, std::string s) {
    std::lock_guard<std::mutex> g(mu_);
    if (ValidNode(d, l)) devs_[static_cast<size_t>(d)].nodes[static_cast<size_t>(l)].name = std::move(s);
  }
  void NameData(int32_t d, int32_t l, int32_t k, int32_t kind, int32_t tag, std::string s) {
    std::lock_guard<std::mutex> g(mu_);
    if (!ValidData(d, l, k)) return;
    Data& x = At(d, l, k);
    x.name = std::move(s);
    x.kind = kind;
    x.tag = tag;
  }

  // A second push to the same object before the server thread runs replaces the first, so only the
  // newest value reaches the model and the watchers. Pushes with out-of-range indexes are ignored.
  void Push(int32_t d, int32_t l, int32_t k, const Pushed& p) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!ValidData(d, l, k)) return;
      pending_[Key{d, l, k}] = p;
    }
    // The wake happens after the lock is released, so the server thread can take mu_ right away.
    Wake();
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    Wake();
  }

  // Returns 3 when a Run is already active, and 0 at once when Stop came first. Otherwise it
  // blocks in Serve, which runs without mu_ held, and returns Serve's result.
  int32_t Run(void (*cb)(int32_t, int32_t), int32_t port, std::string ied) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (in_run_) return 3;
      if (stop_) return 0;  // stopped before it ran
      in_run_ = true;
      ied_ = std::move(ied);
    }
    int32_t rc = Serve(cb, port);
    std::lock_guard<std::mutex> g(mu_);
    in_run_ = false;
    return rc;
  }

 private:
  bool ValidDev(int32_t d) const { return d >= 0 && static_cast<size_t>(d) < devs_.size(); }
  bool ValidNode(int32_t d, int32_t l) const {
    return ValidDev(d) && l >= 0 && static_cast<size_t>(l) < devs_[static_cast<size_t>(d)].nodes.size();
  }
  bool ValidData(int32_t d, int32_t l, int32_t k) const {
    return ValidNode(d, l) && k >= 0 &&
           static_cast<size_t>(k) < devs_[static_cast<size_t>(d)].nodes[static_cast<size_t>(l)].datas.size();
  }
  Data& At(int32_t d, int32_t l, int32_t k) {
    return devs_[static_cast<size_t>(d)].nodes[static_cast<size_t>(l)].datas[static_cast<size_t>(k)];
  }
  void Wake() { wake_.Wake(); }
  // The text form "<LD>/<LN>.<DO>" that "get" and "operate" match against.
  std::string Ref(int32_t d, int32_t l, int32_t k) {
    return devs_[static_cast<size_t>(d)].name + "/" + devs_[static_cast<size_t>(d)].nodes[static_cast<size_t>(l)].name + "." +
           At(d, l, k).name;
  }
  std::string ValLine(int32_t d, int32_t l, int32_t k) {
    const Data& x = At(d, l, k);
    return "VAL " + Ref(d, l, k) + " " + Fmt(x.value) + " " + (x.boolean ? "1" : "0") + " " +
           std::to_string(x.quality) + " " + std::to_string(x.time) + "\n";
  }
  // Linear search over the whole model. When two objects share a reference, the first in d, l, k
  // order wins.
  bool Find(const std::string& ref, int32_t& d, int32_t& l, int32_t& k) {
    for (d = 0; static_cast<size_t>(d) < devs_.size(); ++d)
      for (l = 0; static_cast<size_t>(l) < devs_[static_cast<size_t>(d)].nodes.size(); ++l)
        for (k = 0; static_cast<size_t>(k) < devs_[static_cast<size_t>(d)].nodes[static_cast<size_t>(l)].datas.size(); ++k)
          if (Ref(d, l, k) == ref) return true;
    return false;
  }

  // Sends what the client's socket takes now; false when the client is gone.
  static bool Flush(Client& c) {
    while (!c.out.empty()) {
      // MSG_DONTWAIT keeps the server thread from waiting on a slow client, and MSG_NOSIGNAL turns
      // a closed peer into an error instead of SIGPIPE.
      const ssize_t w = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        c.out.erase(0, static_cast<size_t>(w));
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      // A full socket (EAGAIN) keeps the rest for a later POLLOUT and counts as alive. A zero
      // write or any other error means the client is gone.
      return w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
  }
  // Queues text for the client; false when the client lets too much wait unread.
  static bool Queue(Client& c, const std::string& text) {
    c.out += text;
    if (!Flush(c)) return false;
    // Only what the socket could not take counts toward kMaxClientOutput, because Flush has
    // already sent the rest.
    if (c.out.size() > kMaxClientOutput) {
      Journal::Get().Line("client dropped: " + std::to_string(c.out.size()) + " bytes unread");
      return false;
    }
    return true;
  }

  // One request line; the reply is written by the caller. A control is returned in
  // *control so that the callback runs with no lock held.
  std::string Handle(Client& c, const std::string& line, int32_t* control_tag, int32_t* control_value) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::lock_guard<std::mutex> g(mu_);
    if (cmd == "model") {
      std::string out = "IED " + ied_ + "\n";
      for (int32_t d = 0; static_cast<size_t>(d) < devs_.size(); ++d)
        for (int32_t l = 0; static_cast<size_t>(l) < devs_[static_cast<size_t>(d)].nodes.size(); ++l)
          for (int32_t k = 0; static_cast<size_t>(k) < devs_[static_cast<size_t>(d)].nodes[static_cast<size_t>(l)].datas.size(); ++k) {
            const Data& x = At(d, l, k);
            out += "DO " + Ref(d, l, k) + " " + std::to_string(x.kind) + " " + std::to_string(x.tag) + " " +
                   std::to_string(d) + " " + std::to_string(l) + " " + std::to_string(k) + "\n";
          }
      return out + "END\n";
    }
    if (cmd == "get") {
      std::string ref;
      in >> ref;
      int32_t d, l, k;
      if (!Find(ref, d, l, k)) return "ERR unknown " + ref + "\n";
      return ValLine(d, l, k);
    }
    if (cmd == "operate") {
      std::string ref, value;
      in >> ref;
      // The value is the whole rest of the line with trailing blanks trimmed, so "operate X 5 6"
      // gives "5 6", which ParseControlValue rejects.
      std::getline(in >> std::ws, value);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      int32_t d, l, k;
      if (!Find(ref, d, l, k)) return "ERR unknown " + ref + "\n";
      if (At(d, l, k).kind != 2) return "ERR not a control " + ref + "\n";
      int32_t v = 0;
      if (!ParseControlValue(value, v)) return "ERR bad value \"" + value + "\" for " + ref + "\n";
      *control_tag = At(d, l, k).tag;
      *control_value = v;
      return "OK\n";
    }
    if (cmd == "watch") {
      c.watch = true;
      return "OK\n";
    }
    if (cmd == "quit") return {};
    return "ERR unknown command\n";
  }

  // Returns 1 when the socket cannot be made, 2 when bind or listen fails, and 0 when it ends on a
  // stop request or a poll error. It listens on loopback only.
  int32_t Serve(void (*cb)(int32_t, int32_t), int32_t port) {
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0) return 1;
    int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 16) != 0) {
      Journal::Get().Line(std::string("listen failed: ") + std::strerror(errno));
      ::close(lfd);
      return 2;
    }
    Journal::Get().Line("listening port=" + std::to_string(port));
    std::vector<Client> clients;
    while (true) {
      std::vector<pollfd> p;
      // The poll array is laid out as wake pipe, then listener, then clients[i] at index i + 2.
      p.push_back({wake_.fd(), POLLIN, 0});
      p.push_back({lfd, POLLIN, 0});
      for (const Client& c : clients) p.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
      // The 500 ms time-out makes the loop pass at least twice a second even when no wake comes.
      const int r = ::poll(p.data(), p.size(), 500);
      if (r < 0 && errno != EINTR) break;
      if (p[0].revents & POLLIN) wake_.Drain();
      // Pushes into the model, and to the watchers.
      std::string changes;
      {
        std::lock_guard<std::mutex> g(mu_);
        // The stop request is checked after each poll, so Stop takes effect within one pass.
        if (stop_) break;
        for (const auto& [key, v] : pending_) {
          const auto [d, l, k] = key;
          Data& x = At(d, l, k);
          x.value = v.value;
          x.boolean = v.boolean;
          x.quality = v.quality;
          x.time = v.time;
          // pending_ is a std::map, so the change lines go out in d, l, k order.
          changes += ValLine(d, l, k);
        }
        pending_.clear();
      }
      // Which poll entry is which client is settled before anything is dropped.
      std::vector<short> events(clients.size(), 0);
      for (size_t i = 0; i < clients.size(); ++i)
        if (i + 2 < p.size() && p[i + 2].fd == clients[i].fd) events[i] = p[i + 2].revents;
      std::vector<bool> drops(clients.size(), false);
      for (size_t i = 0; i < clients.size(); ++i) {
        // Every watcher gets the same changes text. A client that goes over the limit or has gone
        // away is only marked here and removed in the loop below.
        if (!changes.empty() && clients[i].watch && !Queue(clients[i], changes)) drops[i] = true;
        if (!drops[i] && (events[i] & POLLOUT) && !Flush(clients[i])) drops[i] = true;
      }
      if (p[1].revents & POLLIN) {
        const int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (cfd >= 0) {
          // A new client gets no events this pass, so it is first read after the next poll.
          clients.push_back({cfd, {}, {}, false});
          events.push_back(0);
          drops.push_back(false);
        }
      }
      // clients, events and drops are erased together so that index i keeps pointing at the same
      // client in all three.
      for (size_t i = 0; i < clients.size();) {
        const short ev = events[i];
        bool drop = drops[i];
        // POLLHUP and POLLERR also lead to recv, whose 0 or -1 result then drops the client.
        if (!drop && (ev & (POLLIN | POLLHUP | POLLERR))) {
          char buf[4096];
          const ssize_t got = ::recv(clients[i].fd, buf, sizeof buf, 0);
          if (got <= 0) {
            drop = true;
          } else {
            clients[i].in.append(buf, static_cast<size_t>(got));
            size_t nl;
            while (!drop && (nl = clients[i].in.find('\n')) != std::string::npos) {
              std::string line = clients[i].in.substr(0, nl);
              clients[i].in.erase(0, nl + 1);
              if (!line.empty() && line.back() == '\r') line.pop_back();
              int32_t tag = 0, value = 0;
              const std::string reply = Handle(clients[i], line, &tag, &value);
              if (reply.empty()) {
                drop = true;
                break;
              }
              if (tag != 0) {
                Journal::Get().Line("control tag=" + std::to_string(tag) + " value=" + std::to_string(value));
                // Handle has already released mu_ here, so the callback can call back into the
                // library, e.g. to push a value, without deadlocking.
                if (cb) cb(tag, value);  // the library's own thread, no lock held
              }
              if (!Queue(clients[i], reply)) drop = true;
            }
            // A client that sends more than 64 KiB without a newline is dropped.
            if (clients[i].in.size() > 65536) drop = true;
          }
        }
        if (drop) {
          ::close(clients[i].fd);
          clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
          events.erase(events.begin() + static_cast<std::ptrdiff_t>(i));
          drops.erase(drops.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
    }
    // Once the loop ends, every client and the listener are closed before Run clears in_run_.
    for (const Client& c : clients) ::close(c.fd);
    ::close(lfd);
    Journal::Get().Line("server ended");
    return 0;
  }

  std::mutex mu_;
  std::vector<Device> devs_;
  std::map<Key, Pushed> pending_;
  bool stop_ = false;
  bool in_run_ = false;
  std::string ied_;
  standin::WakePipe wake_;
};

// A plain static object: its memory goes with the library when it is unloaded.
Server& S() {
  // A function-local static, built on the first call with thread-safe initialisation.
  static Server s;
  return s;
}

// Turns an argument into text for the journal lines.
std::string I(int64_t v) { return std::to_string(v); }

}  // namespace

DIGSUBST_API void iec_61850_create_devs_array(int32_t n) {
  Journal::Get().Line("create_devs_array(" + I(n) + ")");
  S().CreateDevs(n);
}
DIGSUBST_API void iec_61850_create_nodes_array(int32_t d, int32_t n) {
  Journal::Get().Line("create_nodes_array(" + I(d) + "," + I(n) + ")");
  S().CreateNodes(d, n);
}
DIGSUBST_API void iec_61850_create_datas_array(int32_t d, int32_t l, int32_t n) {
  Journal::Get().Line("create_datas_array(" + I(d) + "," + I(l) + "," + I(n) + ")");
  S().CreateDatas(d, l, n);
}
// The name is taken through standin::CopyText from buf, len and size. z only appears in the
// journal.
DIGSUBST_API void iec_61850_set_name_to_device(int32_t d, int32_t z, int32_t len, const char* buf, int32_t size) {
  std::string s = standin::CopyText(buf, len, size);
  Journal::Get().Line("set_name_to_device(" + I(d) + "," + I(z) + "," + I(len) + "," + JsonText(s) + "," + I(size) + ")");
  S().NameDev(d, std::move(s));
}
DIGSUBST_API void iec_61850_set_name_to_node(int32_t d, int32_t l, int32_t z, int32_t len, const char* buf, int32_t size) {
  std::string s = standin::CopyText(buf, len, size);
  Journal::Get().Line("set_name_to_node(" + I(d) + "," + I(l) + "," + I(z) + "," + I(len) + "," + JsonText(s) + "," +
                      I(size) + ")");
  S().NameNode(d, l, std::move(s));
}
// kind and tag are stored with the name. kind 2 makes the object operable, and tag is what the
// callback gets.
DIGSUBST_API void iec_61850_set_name_to_data(int32_t d, int32_t l, int32_t k, int32_t kind, int32_t tag, int32_t z,
                                             int32_t len, const char* buf, int32_t size) {
  std::string s = standin::CopyText(buf, len, size);
  Journal::Get().Line("set_name_to_data(" + I(d) + "," + I(l) + "," + I(k) + "," + I(kind) + "," + I(tag) + "," + I(z) +
                      "," + I(len) + "," + JsonText(s) + "," + I(size) + ")");
  S().NameData(d, l, k, kind, tag, std::move(s));
}
// Blocks on the calling thread in the serving loop until stop_server is called or poll fails. cb
// runs on this same thread. Only port and the IED name are used; p2, p3, z1 and z2 only appear in
// the journal.
DIGSUBST_API int32_t iec_61850_create_and_start_ied_model(void (*cb)(int32_t, int32_t), int32_t port, int32_t p2,
                                                         int32_t p3, int32_t z1, int32_t z2, int32_t len,
                                                         const char* buf, int32_t size) {
  std::string ied = standin::CopyText(buf, len, size);
  Journal::Get().Line("create_and_start_ied_model(" + I(port) + "," + I(p2) + "," + I(p3) + "," + I(z1) + "," + I(z2) +
                      "," + I(len) + "," + JsonText(ied) + "," + I(size) + ")");
  // With DIGSUBST133_FAULT=run_fails it returns 1 without touching the model or the server state.
  const char* fault = std::getenv("DIGSUBST133_FAULT");
  if (fault && std::strcmp(fault, "run_fails") == 0) {
    Journal::Get().Line("create_and_start_ied_model=1");
    return 1;
  }
  const int32_t rc = S().Run(cb, port, std::move(ied));
  Journal::Get().Line("create_and_start_ied_model=" + I(rc));
  return rc;
}
DIGSUBST_API void iec_61850_set_new_value_to_data_with_time(int32_t d, int32_t l, int32_t k, float value, bool b,
                                                            int32_t quality, int64_t time) {
  // Builds the journal text only when the journal is on; the other entry points always build it.
  if (Journal::Get().On())
    Journal::Get().Line("set_new_value_to_data_with_time(" + I(d) + "," + I(l) + "," + I(k) + "," + Fmt(value) + "," +
                        (b ? "1" : "0") + "," + I(quality) + "," + I(time) + ")");
  // Never waits on the server thread. The value goes to pending_ and is applied on the next pass.
  S().Push(d, l, k, Pushed{value, b, quality, time});
}
// Can be called from any thread. The running create_and_start_ied_model call then returns 0.
// Called before the server starts, it makes that start return 0 at once, unless create_devs_array
// clears the request first.
DIGSUBST_API void iec_61850_stop_server(int32_t z) {
  Journal::Get().Line("stop_server(" + I(z) + ")");
  S().Stop();
}
