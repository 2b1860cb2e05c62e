// The IEC 104 server bound to the rest of the system: the signal list and point table built
// from the project file, the pool and its parameters, the listening socket, the 60 ms and
// 200 ms steps, the initial values on a repeated start, and the point update that the change
// fan-out calls for every changed tag retransmitted to IEC 104.
//
// Threads: start and stop run their bodies on the main loop (they may be called from the
// service thread); the socket events, the reverse-link events and both steps run on the main
// loop; Write_IEC104_point runs on whatever thread stored the value and meets the sender only
// in the point mutex and the atomic masks.
#pragma once
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/consumers.h"
#include "iec104/arm_signals.h"
#include "iec104/prmn.h"
#include "iec104/server_pool.h"
#include "iec104/tag_signal.h"
#include "platform/loop.h"
#include "platform/stop_signal.h"
#include "platform/tcp_server.h"

namespace tamrel {

// What the server is given by its host.
struct Iec104SlaveEnv {
  platform::Loop* loop = nullptr;                // the main loop
  platform::TcpServerSocket* socket = nullptr;   // the listening socket (events routed here)
  std::function<void(bool)> enable_timers;       // TimerShow and TimerCommand on/off
  std::string bind_address = "0.0.0.0";
  std::function<bool()> service_ready;           // default: Service_ready
  std::function<bool()> save_log;                // default: SaveLogFlag
  TArmClients* clients = nullptr;                // default: the process's records
  TIecPUServ::CommandEntry command_entry;        // default: SetNewValueToPerem
  int resolve_wait_ms = 2000;                    // bound of a white-list name resolution
  const platform::StopSignal* stop = nullptr;    // the service's stop request ends that wait
};

// The outgoing IEC 104 link as the server sees it (main loop only).
struct T104LinkPort {
  std::function<bool()> connected;                 // Is_Connect of the link
  std::function<void(std::string_view)> write;     // appends to the link's pending text
  std::function<void()> drop;                      // drops the link's TCP connection
  std::function<std::string()> pending;            // the pending text not yet sent (debug trace)
};

class Iec104Slave final : public IIec104Points {
 public:
  explicit Iec104Slave(Iec104SlaveEnv env);
  ~Iec104Slave() override;
  Iec104Slave(const Iec104Slave&) = delete;
  Iec104Slave& operator=(const Iec104Slave&) = delete;

  void Start_IEC_104_Slave();
  void Stop_IEC_104_Slave();
  void ServerSocketListenOnOff(bool on);
  void TimerCommand_IEC_104();
  void TimerShow_IEC_104();
  void Write_IEC104_point(int n, const std::string& text) override;

  // Events of the listening socket (main loop).
  void ClientConnect(platform::ConnId id, const std::string& remote);
  void ClientDisconnect(platform::ConnId id);
  void ClientRead(platform::ConnId id, const std::string& bytes);
  // Events of the outgoing IEC 104 link (main loop).
  void LinkConnect(T104LinkPort port);
  void LinkDisconnect();
  void LinkRead(const std::string& bytes);

  // Read access for pages and tests (main loop).
  TIecPUServ* Pool() { return pool_.get(); }
  bool Created() const { return created_; }
  bool Running() const;
  TArmSignals* Signals() { return arm_.get(); }
  TTagSignalList* Points() { return points_.get(); }
  std::mutex& PointMutex() { return point_mu_; }
  const T104ServerSettings& Settings() const { return settings_; }

  // The command step marker shown by the log page: 1 entered, 2 executing, 3 done.
  std::atomic<int> IEC104_TU_step{0};

  class SocketCarrier;
  class LinkCarrier;

 private:
  void RunOnLoop(const std::function<void()>& fn);
  void StartBody(std::vector<uint32_t> white_list);
  void StopBody();
  void ReadElemCodeFile();
  void BuildTagSignalList();
  void BindTags();
  // Whether tag n may feed point idx, which it found; takes the point for it when no tag
  // feeds it yet. A tag refused here is logged once (under point_mu_).
  bool TakePoint(int n, int idx, const TTagSignal& pt);
  std::vector<uint32_t> ResolveWhiteList() const;
  void ApplySettings(std::vector<uint32_t> white_list);
  void QueueClose(platform::ConnId id);
  void ProcessCloses();
  bool ServiceReady() const;
  bool SaveLog() const;

  Iec104SlaveEnv env_;
  TArmClients* clients_;
  T104ServerSettings settings_;
  TPrmn Prmn104Slave;
  std::unique_ptr<TArmSignals> arm_;
  std::unique_ptr<TTagSignalList> points_;
  std::unique_ptr<TIecPUServ> pool_;
  bool created_ = false;  // IEC104_slave_created

  // The point mutex: point values, Ptg2 of every tag, the pair halves and running_.
  mutable std::mutex point_mu_;
  // Tags whose signal the table refused (an address out of range or already taken): they
  // bind to no point (guarded by point_mu_).
  std::set<std::string> refused_tags_;
  // The tag that feeds each point (by its position in the table; 0 none) and the tags that
  // found a point fed by another (guarded by point_mu_).
  std::vector<int> point_owner_;
  std::set<int> unbound_tags_;
  // The quality of each half (direct, inverse) of a double point of two tags, by its direct
  // tag: the point is invalid while either half is, and a half is invalid until it has a
  // value (guarded by point_mu_).
  std::map<int, std::array<int, 2>> pair_quality_;
  std::array<int, 2>& Halves(int direct);
  bool running_ = false;
  int station_address_ = 0;

  std::map<platform::ConnId, std::shared_ptr<SocketCarrier>> carriers_;
  std::vector<platform::ConnId> to_close_;
  std::shared_ptr<LinkCarrier> link_;
};

// The facade the service host starts and stops the IEC 104 server through.
namespace host {
struct Facades;
}
// Plugs the IEC 104 server into the host's registry (before the service module is built).
void PlugIec104Facade(host::Facades& facades);

}  // namespace tamrel
