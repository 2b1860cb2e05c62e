#include "modbus/mb_poll_servers.h"

#include <chrono>

#include "core/log.h"
#include "modbus/mb_master_frame.h"

namespace tamrel {

namespace {

constexpr const char* kLogFile = "log_service.txt";
constexpr int kDevicePause = 50;
constexpr int kChannelPause = 40;
// A connection that has sent nothing for its read time-out is closed: its slot is free again
// for a device that reconnects after losing its link without a goodbye.
constexpr auto kChannelReadTimeout = std::chrono::milliseconds(600000);

// Tells when a connection has been silent for longer than its read time-out.
class SilenceWatch {
 public:
  explicit SilenceWatch(std::chrono::milliseconds limit) : limit_(limit) {}
  // False once the connection has been silent too long.
  bool Alive(bool received) {
    const auto now = std::chrono::steady_clock::now();
    if (received) last_ = now;
    return now - last_ <= limit_;
  }

 private:
  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// Every byte waiting on the connection, without waiting; throws when the peer has gone.
std::string ReadWaiting(platform::TcpClient& conn) {
  std::string out;
  char buf[kMbFrameCapacity];
  for (;;) {
    const size_t n = conn.read_some(buf, sizeof buf, 0);
    if (n == 0) break;
    out.append(buf, n);
    if (conn.buffered() == 0) break;
  }
  return out;
}

platform::ThreadedTcpServer::RefusedHandler LogRefused(std::string what, int port, int limit) {
  return [what = std::move(what), port, limit](const std::string& addr, int rport) {
    Write_log(what + ": соединение " + addr + ":" + std::to_string(rport) + " на порт " +
                  std::to_string(port) + " отклонено, соединений не более " + std::to_string(limit),
              kLogFile);
  };
}

}  // namespace

TMbRtuServers::~TMbRtuServers() { FreeMbRtuServers(); }

std::string TMbRtuServers::AddMbRtuServer(int thread, int port, std::shared_ptr<TDevClientBuffers> bufs) {
  Entry e;
  e.server = std::make_unique<platform::ThreadedTcpServer>();
  e.nom_thread = thread;
  e.PortTCP_t = port;
  e.bufs = bufs;
  platform::ThreadedTcpServer* srv = e.server.get();
  // MbServOnExecute: a device's connection; each request of the line goes out on the
  // connections it is for once, what a device sends is the line's answer.
  auto handler = [srv, bufs](platform::TcpClient& conn) {
    const int id = bufs->Attach();
    uint64_t seq = bufs->RequestSeq();
    const platform::StopSignal& stop = srv->stop_signal();
    std::string request;
    SilenceWatch watch(kDevClientReadTimeout);
    try {
      while (!stop.requested()) {
        const std::string burst = ReadWaiting(conn);
        if (!watch.Alive(!burst.empty())) break;
        bufs->AppendReceived(id, burst);
        if (bufs->NextRequest(id, seq, request) && !conn.write_all(request)) break;
        if (!stop.sleep_ms(kDevicePause)) break;
      }
    } catch (const platform::TcpError&) {
      // The device went away, or the stop.
    }
    bufs->Detach(id);
  };
  std::string err;
  // A server that cannot listen stays in the list, as the line's entry.
  const bool ok =
      e.server->start(port, kMaxConnections, handler, LogRefused("Опрос устройств", port, kMaxConnections), &err);
  {
    std::lock_guard<std::mutex> g(mu_);
    servers_.push_back(std::move(e));
  }
  if (!ok) return err + " port = " + std::to_string(port);
  return {};
}

// The list changes only on the service thread, which calls this: it is walked without the
// lock, so a page is never held up by the joins.
void TMbRtuServers::StopConnections() {
  for (Entry& e : servers_) e.server->stop();
}

void TMbRtuServers::FreeMbRtuServers() {
  std::vector<Entry> gone;
  {
    std::lock_guard<std::mutex> g(mu_);
    gone.swap(servers_);
  }
  for (Entry& e : gone) e.server->stop();
}

int TMbRtuServers::kol_mb_serv() const {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<int>(servers_.size());
}

int TMbRtuServers::LocalPort(int i) const {
  std::lock_guard<std::mutex> g(mu_);
  if (i < 1 || i > static_cast<int>(servers_.size())) return 0;
  return servers_[static_cast<size_t>(i - 1)].server->local_port();
}

int TMbRtuServers::ConnectionCount(int i) const {
  std::lock_guard<std::mutex> g(mu_);
  if (i < 1 || i > static_cast<int>(servers_.size())) return 0;
  return servers_[static_cast<size_t>(i - 1)].server->connection_count();
}

std::vector<DeviceServerView> TMbRtuServers::Views() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<DeviceServerView> out;
  for (const Entry& e : servers_) out.push_back({e.PortTCP_t, e.server->peers()});
  return out;
}

TProzrServers::~TProzrServers() { FreeProzrServers(); }

std::string TProzrServers::Open(int n, const TList_Of_Sootv& ch, std::shared_ptr<TProzrBuffers> bufs,
                                bool modbus_tcp_line) {
  auto server = std::make_unique<platform::ThreadedTcpServer>();
  platform::ThreadedTcpServer* srv = server.get();
  // ProzrOnExecute: the client's bytes wait for the line; what the line answered goes to the
  // client, all of it.
  auto handler = [srv, bufs, modbus_tcp_line](platform::TcpClient& conn) {
    const platform::StopSignal& stop = srv->stop_signal();
    SilenceWatch watch(kChannelReadTimeout);
    try {
      while (!stop.requested()) {
        const std::string burst = ReadWaiting(conn);
        if (!watch.Alive(!burst.empty())) return;
        bufs->ClientBurst(burst, modbus_tcp_line);
        const std::string out = bufs->TakeFromDev();
        if (out.empty()) {
          if (!stop.sleep_ms(kChannelPause)) return;
        } else if (!conn.write_all(out)) {
          return;
        }
      }
    } catch (const platform::TcpError&) {
      // The client went away, or the stop.
    }
  };
  std::string err;
  if (!server->start(ch.TCPPort_OUT, kMaxConnections, handler,
                     LogRefused("Прозрачный канал " + std::to_string(n), ch.TCPPort_OUT, kMaxConnections),
                     &err))
    return err + " port = " + std::to_string(ch.TCPPort_OUT);
  servers_.push_back({n, std::move(server), std::move(bufs)});
  return {};
}

void TProzrServers::FreeProzrServers() {
  for (Entry& e : servers_) e.server->stop();
  servers_.clear();
}

int TProzrServers::LocalPort(int n) const {
  for (const Entry& e : servers_)
    if (e.n == n) return e.server->local_port();
  return 0;
}

}  // namespace tamrel
