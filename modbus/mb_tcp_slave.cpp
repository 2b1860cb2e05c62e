/*
 * Runs one Modbus slave server over a table of connection slots. Slot 1 is always the outgoing
 * link (id 0) and is never removed; accepted connections follow it. OnConnect, OnRead and
 * OnDisconnect change or feed the table under table_mu_, and Feed appends the bytes to the slot's
 * MBAP or RTU framer under that slot's own lock. TimerStep, on the main thread, pops at most one
 * request per slot and hands it to Answer. Answer processes it in RTU form and sends the reply to
 * the link for slot 1 and to the connection otherwise. Server 1 also closes connections that have
 * been idle for over a minute.
 */
#include "modbus/mb_tcp_slave.h"

#include "core/log.h"
#include "core/tag.h"

namespace tamrel {

// Read by LogOn at each event, so switching it takes effect on the next event without a restart.
std::atomic<bool> Save_obmen_MB_slave_flag{false};

namespace {

// Text of the form address:port, used only in log lines; the rate-limit key uses the address
// alone.
std::string Peer(const TSocket_DEV& s) { return s.RemoteAddress + ":" + std::to_string(s.RemotePort); }

// Both clocks move together: Date_time is for display, while date_mono drives the stale and idle
// rules, so a change of wall time does not trip them.
void Stamp(TSocket_DEV& s) {
  s.Date_time.store(Now(), std::memory_order_relaxed);
  s.date_mono.store(MonoMs(), std::memory_order_relaxed);
}

}  // namespace

MbTcpSlaveServer::MbTcpSlaveServer(Settings s, MbProcessEnv env, IMbTcpIo& io, MbSlaveFlags flags)
    : set_(s), env_(std::move(env)), io_(io), flags_(std::move(flags)) {
  Reset();
}

void MbTcpSlaveServer::Reset() {
  // The link's slot has received nothing yet: no time of a last reception until a request
  // is taken from it.
  auto link = std::make_shared<TSocket_DEV>();
  // Slot 1 keeps id 0 and port 0; only its name tells the two servers apart.
  link->RemoteAddress = set_.server == 1 ? "ClientMB1" : "ClientMB2";
  std::lock_guard<std::mutex> g(table_mu_);
  slots_.clear();
  slots_.push_back(std::move(link));
}

// Example: stem "mb_tcp_slave_on" with slot 3 gives "mb_tcp_slave_on3.txt".
std::string MbTcpSlaveServer::SlotLogFile(const char* stem, int n) const {
  return std::string(stem) + std::to_string(n) + ".txt";
}

int MbTcpSlaveServer::SlotCount() const {
  std::lock_guard<std::mutex> g(table_mu_);
  return static_cast<int>(slots_.size());
}

std::vector<MbSlotInfo> MbTcpSlaveServer::Slots() const {
  std::lock_guard<std::mutex> g(table_mu_);
  std::vector<MbSlotInfo> out;
  for (size_t i = 0; i < slots_.size(); ++i) {
    TSocket_DEV& s = *slots_[i];
    MbSlotInfo info;
    info.slot = static_cast<int>(i + 1);
    info.RemoteAddress = s.RemoteAddress;
    info.RemotePort = s.RemotePort;
    info.Date_time = s.Date_time.load(std::memory_order_relaxed);
    // A probe that never waits: a held section is reported, not entered.
    std::unique_lock<std::mutex> lk(s.crit_sect_Read, std::try_to_lock);
    if (lk.owns_lock()) info.Read_Packet = set_.rtu ? s.rtu.Buffer() : s.mbap.Buffer();
    else info.read_entered = true;
    out.push_back(std::move(info));
  }
  return out;
}

void MbTcpSlaveServer::OnConnect(MbConnId id, const std::string& address, int port) {
  // A refused address is closed before the table lock is taken; it gets no slot and no log line.
  if (set_.white_list && !set_.white_list->Admits(address)) {
    io_.Close(id);
    return;
  }
  std::vector<MbConnId> to_close;
  int slot_no = 0;
  {
    std::lock_guard<std::mutex> g(table_mu_);
    // The limit of 120 counts slot 1, so at most 119 connections are held; a connection over the
    // limit is closed with no slot.
    if (static_cast<int>(slots_.size()) >= kMbSlotsPerServer) {
      to_close.push_back(id);
    } else {
      auto s = std::make_shared<TSocket_DEV>();
      s->id = id;
      s->RemoteAddress = address;
      s->RemotePort = port;
      Stamp(*s);
      slots_.push_back(std::move(s));
      // The new slot's number is its 1-based position, which equals the table size just after the
      // push.
      slot_no = static_cast<int>(slots_.size());
      // Stale peers: a connection whose address has a slot idle for four whole minutes or
      // more is closed, the new one included.
      const int64_t now = MonoMs();
      for (const auto& c : slots_) {
        // Slot 1 (id 0) is never a candidate for closing, though it can still be compared against
        // as t.
        if (c->id == 0) continue;
        for (const auto& t : slots_) {
          if (t->RemoteAddress != c->RemoteAddress) continue;
          // Integer minutes: 239999 ms gives 3 and the peer is kept, while 240000 ms gives 4 and
          // it is closed. The new slot was just stamped, so it is closed only when another slot of
          // the same address is stale.
          if ((now - t->date_mono.load(std::memory_order_relaxed)) / 60000 > 3) {
            to_close.push_back(c->id);
            break;
          }
        }
      }
    }
  }
  if (slot_no && set_.server == 1 && LogOn())
    Write_log(" connect " + address + ":" + std::to_string(port), SlotLogFile("mb_tcp_slave_on", slot_no));
  // Closing happens after table_mu_ is released: a disconnect event that follows at once re-enters
  // OnDisconnect, which takes that lock.
  for (MbConnId c : to_close) io_.Close(c);
}

void MbTcpSlaveServer::OnDisconnect(MbConnId id) {
  if (id == 0) return;
  std::string peer;
  int slot_no = 0;
  {
    std::lock_guard<std::mutex> g(table_mu_);
    // The search starts at index 1, so slot 1 is never removed.
    for (size_t i = 1; i < slots_.size(); ++i) {
      if (slots_[i]->id != id) continue;
      peer = Peer(*slots_[i]);
      slot_no = static_cast<int>(i + 1);
      // Removal is unordered: with slots 1..5, removing slot 3 makes the former slot 5 into slot
      // 3, so its later log lines go to the file of slot 3.
      slots_[i] = slots_.back();  // the last slot moves into the hole
      slots_.pop_back();
      break;
    }
  }
  if (slot_no && set_.server == 1 && LogOn())
    Write_log(" Disconnect " + peer, SlotLogFile("mb_tcp_slave_on", slot_no));
}

void MbTcpSlaveServer::OnRead(MbConnId id, std::string_view bytes) {
  SlotPtr s;
  int slot_no = 0;
  {
    std::lock_guard<std::mutex> g(table_mu_);
    // The search runs from the back and stops above index 0, since the link's bytes come only
    // through OnLinkRead.
    for (size_t i = slots_.size(); i-- > 1;) {
      if (slots_[i]->id == id) {
        s = slots_[i];
        slot_no = static_cast<int>(i + 1);
        break;
      }
    }
  }
  // Bytes from a connection already removed are dropped.
  if (!s) return;
  // Feed runs outside the table lock; the shared pointer keeps the slot alive even if a disconnect
  // removes it meanwhile.
  Feed(*s, slot_no, bytes);
}

void MbTcpSlaveServer::OnLinkRead(std::string_view bytes) {
  SlotPtr s;
  {
    std::lock_guard<std::mutex> g(table_mu_);
    // The table always holds slot 1, since Reset puts it there and OnDisconnect never removes it.
    s = slots_.front();
  }
  Feed(*s, 1, bytes);
}

void MbTcpSlaveServer::Feed(TSocket_DEV& s, int slot_no, std::string_view bytes) {
  // Bytes that arrive before the start has finished are discarded, not kept for later.
  if (flags_.full_start_done && !flags_.full_start_done()) return;
  const bool log = LogOn();
  const std::string file1 = SlotLogFile("mb_tcp_slave_on", slot_no);
  const char* file2 = "mb_tcp_slave2.txt";
  std::string buf_dump;
  std::vector<std::string> frames_dump;
  int dropped_full = 0;
  bool bad_length = false;
  int dropped_protocol = 0;
  {
    std::lock_guard<std::mutex> g(s.crit_sect_Read);
    if (log) {
      // The dump shows the unframed bytes already held followed by the new ones, taken before
      // framing consumes them.
      std::string all = set_.rtu ? s.rtu.Buffer() : s.mbap.Buffer();
      all.append(bytes);
      buf_dump = HexDumpStr(all);
    }
    if (!set_.rtu) {
      auto r = s.mbap.Feed(bytes, set_.station_address);
      dropped_full = r.dropped_full;
      bad_length = r.bad_length;
      dropped_protocol = r.dropped_protocol;
    } else {
      auto r = s.rtu.Feed(bytes, set_.station_address);
      dropped_full = r.dropped_full;
      if (log) {
        // The requests just framed are the last ones in the queue.
        const auto& q = s.rtu.Queue();
        // The newly framed requests are the last r.framed entries. Example: a queue of 5 with 2
        // framed dumps entries 3 and 4.
        for (size_t i = q.size() - static_cast<size_t>(r.framed); i < q.size(); ++i)
          frames_dump.push_back(HexDumpStr(q[i]));
      }
    }
  }
  if (log) {
    if (set_.server == 1) Write_log(buf_dump + " -Read_t_Temp ", file1);
    else Write_log(buf_dump + " -Read_t_Temp ", file2);
    if (!set_.rtu) {
      // On server 2 the MBAP dump is repeated only when its text is longer than 24 characters.
      if (set_.server == 2 && buf_dump.size() > 8 * 3) Write_log(buf_dump + " -Read_Packet_Temp 222", file2);
    } else {
      if (set_.server == 1) Write_log(buf_dump + " -Read_Packet_Temp 111 ", file1);
      else Write_log(buf_dump + " -Read_Packet_Temp 333", file2);
      for (const std::string& d : frames_dump) {
        if (set_.server == 1) Write_log(d + " -Socket_DEV_m[tek_sock].Read_Packet ", file1);
        else Write_log(d + " -Read_Packet1 ", file2);
      }
    }
  }
  // A full queue is logged even with the exchange log off; the length and protocol faults are
  // logged only when it is on.
  if (dropped_full > 0 || bad_length || dropped_protocol > 0) {
    // A peer repeats these at will: each of its faults at most once a second.
    const std::string peer = Peer(s);
    const std::string file = set_.server == 1 ? file1 : std::string(file2);
    // The key combines server, remote address and fault kind, so all connections from one address
    // share a single limit per fault kind.
    const std::string key = "mb tcp " + std::to_string(set_.server) + "|" + s.RemoteAddress + "|";
    if (dropped_full > 0)
      Write_log_limited(log_rate_, key + "full",
                        peer + " Modbus TCP: очередь запросов полна, отброшено запросов: " + std::to_string(dropped_full),
                        file);
    if (bad_length && log)
      Write_log_limited(log_rate_, key + "length", peer + " Modbus TCP: неверная длина MBAP, буфер очищен", file);
    if (dropped_protocol > 0 && log)
      Write_log_limited(log_rate_, key + "protocol", peer + " Modbus TCP: идентификатор протокола не 0, запрос отброшен", file);
  }
}

void MbTcpSlaveServer::Answer(TSocket_DEV& s, int slot_no, const std::string& request) {
  // The stamp is made before processing, so a request counts as activity even when no reply is
  // sent.
  Stamp(s);
  // MBAP requests are processed in RTU form. The reply is wrapped again with the request's first
  // two octets, the MBAP transaction identifier, so the client can match it.
  const std::string rtu_req = set_.rtu ? request : MbapToRtu(request);
  const std::string reply = ProcessModbusRequest(env_, rtu_req);
  if (reply.size() <= 4) return;  // nothing to send; the request is taken out all the same
  const std::string frame = set_.rtu ? reply : RtuReplyToMbap(request.substr(0, 2), reply);
  const bool log = LogOn();
  const std::string line = Peer(s) + " Запрос " + HexDumpStr(request) + " ответ - " + HexDumpStr(frame);
  if (set_.server == 2 && log) Write_log(line, SlotLogFile("mb_tcp_slave_second", slot_no));
  // Slot 1's reply is appended to the outgoing link's text rather than sent on a connection.
  if (slot_no == 1) {
    io_.WriteToLink(frame);
    if (set_.server == 1 && flags_.save_log && flags_.save_log())
      Write_log(HexDumpStr(frame) + " - Write to thread", "mb_tcp_slave.txt");
    return;
  }
  if (set_.server == 1 && log) Write_log(line, SlotLogFile("mb_tcp_slave", slot_no));
  io_.Send(s.id, frame);
  if (set_.server == 1 && log)
    Write_log(Peer(s) + " ответ - " + HexDumpStr(frame), SlotLogFile("mb_tcp_slave", slot_no));
}

void MbTcpSlaveServer::TimerStep() {
  // The step runs on the main loop: the writes of all its requests together wait for held
  // tag locks no longer than one write may.
  TagLockWaitScope wait_bound;
  std::vector<SlotPtr> slots;
  {
    std::lock_guard<std::mutex> g(table_mu_);
    // The loop works on a copy of the pointers so that no table lock is held while requests are
    // processed; a slot removed meanwhile is still served once.
    slots = slots_;
  }
  const bool log = LogOn();
  for (size_t i = 0; i < slots.size(); ++i) {
    TSocket_DEV& s = *slots[i];
    const int slot_no = static_cast<int>(i + 1);
    // The periodic line is written at most once a minute per slot, and at once the first time
    // because last_log_mono starts at -1.
    if (set_.server == 1 && log && (s.last_log_mono < 0 || MonoMs() - s.last_log_mono > 60000)) {
      s.last_log_mono = MonoMs();
      s.last_log_time = Now();
      Write_log(Peer(s) + " " + DateTimeToStr(s.last_log_time) + " Периодический лог",
                SlotLogFile("mb_tcp_slave", slot_no));
    }
    std::string request;
    bool have;
    {
      std::lock_guard<std::mutex> g(s.crit_sect_Read);
      // One request per slot per step: at 80 ms steps a slot is answered at most about 12 times a
      // second.
      have = set_.rtu ? s.rtu.Pop(request) : s.mbap.Pop(request);
    }
    if (!have) continue;
    try {
      Answer(s, slot_no, request);
    } catch (...) {
      // A failing request is dropped; the slot stays and the next request is served.
    }
  }
  if (set_.server != 1) return;
  DateTimeParts p;
  // This block runs only during seconds :00 and :30. An 80 ms step passes through that second
  // about 12 times, so the block can run several times within it.
  if (!DecodeDateTime(Now(), p) || (p.second != 0 && p.second != 30)) return;
  if (log) {
    for (size_t i = 1; i < slots.size(); ++i)
      Write_log(std::to_string(i - 1) + ". " + Peer(*slots[i]), "mb_tcp_slave_connections0.txt");
  }
  std::vector<MbConnId> to_close;
  const int64_t now = MonoMs();
  for (size_t i = 1; i < slots.size(); ++i) {
    TSocket_DEV& s = *slots[i];
    if (log) Write_log(std::to_string(i - 1) + ". " + Peer(s), "mb_tcp_slave_on0.txt");
    // The stamp resets the idle time, so the repeated runs within the same :00 or :30 second do
    // not log or close the slot again.
    if (now - s.date_mono.load(std::memory_order_relaxed) > 60000) {
      Stamp(s);
      if (log) Write_log(" Disconnect " + Peer(s), SlotLogFile("mb_tcp_slave_on", static_cast<int>(i + 1)));
      to_close.push_back(s.id);
    }
  }
  for (MbConnId id : to_close) io_.Close(id);
}

}  // namespace tamrel
