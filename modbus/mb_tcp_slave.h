// One Modbus TCP slave server: its table of connection slots (slot 1 is the outgoing link
// that feeds it, slots 2.. the accepted connections), the white list, the stale-peer and idle
// rules, the framing of the received bytes and the 80 ms timer step that answers one request
// per slot.
//
// Threads: connect, read and disconnect events arrive on the loop of the listening socket
// (the service thread); the timer step and the link deliveries run on the main thread. The
// slot table is changed and walked under the server's lock; each slot's framer has its own
// lock. No lock is held while a connection is closed or a request is processed.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/datetime.h"
#include "core/log_rate.h"
#include "modbus/mb_frame.h"
#include "modbus/mb_process.h"
#include "modbus/mb_whitelist.h"

namespace tamrel {

using MbConnId = uint64_t;

constexpr int kMbSlotsPerServer = 120;

// What the server does to its connections and to its outgoing link.
class IMbTcpIo {
 public:
  virtual ~IMbTcpIo() = default;
  virtual bool Send(MbConnId id, std::string_view bytes) = 0;
  // Closes a connection; its disconnect event may follow at once or later.
  virtual void Close(MbConnId id) = 0;
  // Appends slot 1's reply to the text the outgoing link has not sent yet.
  virtual void WriteToLink(std::string bytes) = 0;
};

// Switches read at each event.
struct MbSlaveFlags {
  std::function<bool()> full_start_done;  // nothing is taken before the start has finished
  std::function<bool()> save_log;  // SaveLogFlag
};

// Save_obmen_MB_slave_flag: the exchange-log switch of the web log page.
extern std::atomic<bool> Save_obmen_MB_slave_flag;

// One connection slot.
struct TSocket_DEV {
  MbConnId id = 0;  // 0 for slot 1 (the outgoing link)
  std::string RemoteAddress;
  int RemotePort = 0;
  std::atomic<TDateTime> Date_time{0};  // connection or last request taken (display)
  std::atomic<int64_t> date_mono{0};  // the same moment on the monotonic clock (the rules)
  TDateTime last_log_time = 0;  // main thread only
  int64_t last_log_mono = -1;  // -1: never logged
  std::mutex crit_sect_Read;  // guards both framers
  MbapFramer mbap;
  RtuFramer rtu;
};

// What the web page of the Modbus clients shows of a slot.
struct MbSlotInfo {
  int slot = 0;
  std::string RemoteAddress;
  int RemotePort = 0;
  TDateTime Date_time = 0;
  std::string Read_Packet;    // received octets not framed yet
  bool read_entered = false;  // crit_sect_Read was held by another thread: no Read_Packet
};

class MbTcpSlaveServer {
 public:
  struct Settings {
    int server = 1;  // 1 or 2: the numbering of the logs and the rules only server 1 has
    bool rtu = false;  // RTU frames over TCP instead of the MBAP header
    int station_address = 0;
    const MbWhiteList* white_list = nullptr;  // nullptr or disabled: every address admitted
  };

  MbTcpSlaveServer(Settings s, MbProcessEnv env, IMbTcpIo& io, MbSlaveFlags flags);
  MbTcpSlaveServer(const MbTcpSlaveServer&) = delete;
  MbTcpSlaveServer& operator=(const MbTcpSlaveServer&) = delete;

  // Empties the table down to slot 1 ("ClientMB1"/"ClientMB2").
  void Reset();

  void OnConnect(MbConnId id, const std::string& address, int port);
  void OnDisconnect(MbConnId id);
  void OnRead(MbConnId id, std::string_view bytes);
  // Bytes the outgoing link received from its peer: slot 1.
  void OnLinkRead(std::string_view bytes);
  // The 80 ms step.
  void TimerStep();

  int SlotCount() const;
  std::vector<MbSlotInfo> Slots() const;

 private:
  using SlotPtr = std::shared_ptr<TSocket_DEV>;
  void Feed(TSocket_DEV& s, int slot_no, std::string_view bytes);
  void Answer(TSocket_DEV& s, int slot_no, const std::string& request);
  std::string SlotLogFile(const char* stem, int n) const;
  bool LogOn() const { return Save_obmen_MB_slave_flag.load(std::memory_order_relaxed); }

  Settings set_;
  MbProcessEnv env_;
  IMbTcpIo& io_;
  MbSlaveFlags flags_;
  mutable std::mutex table_mu_;
  std::vector<SlotPtr> slots_;  // slots_[0] is slot 1
  LogRateLimit log_rate_;       // a peer's repeated faults: a line a second each
};

}  // namespace tamrel
