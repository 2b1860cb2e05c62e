#include "iec104/server_pool.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/log_rate.h"
#include "core/numfmt.h"
#include "core/tag.h"
#include "core/utils.h"
#include "core/value_path.h"

namespace tamrel {

namespace {

constexpr size_t kMaxControlWaiting = 512;  // confirmations waiting per slot

bool ParseIpv4(const std::string& text, uint32_t& out) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  out = ntohl(a.s_addr);
  return true;
}

}  // namespace

// ---- master records ----

void TArmClient::Init1(std::string AName, std::string AIpAddress, bool AAccess, bool AAccessTu) {
  Name = std::move(AName);
  IpAddress = std::move(AIpAddress);
  FAccess = AAccess;
  FAccessTu = AAccess && AAccessTu;
  Last_date_time = Now();
}

TArmClient* TArmClients::FindArmClient(std::string_view address) {
  for (int i = 0; i < Count; ++i)
    if (List[static_cast<size_t>(i)].IpAddress == address) return &List[static_cast<size_t>(i)];
  return nullptr;
}

TArmClient* TArmClients::AddArmClient(std::string name, std::string address, bool access,
                                      bool access_tu) {
  if (Count >= kIec104MasterRecords) return nullptr;
  TArmClient& r = List[static_cast<size_t>(Count++)];
  r.Init1(std::move(name), std::move(address), access, access_tu);
  return &r;
}

TArmClients& ArmClients() {
  static TArmClients* clients = new TArmClients();
  return *clients;
}

bool TServerTU::Add(const TArmRec& rec, int on, bool setpoint, double value) {
  if (nTU >= kCapacity) return false;
  const size_t i = static_cast<size_t>(nTU++);
  name[i] = rec.FDispName;
  onoff[i] = on;
  float_val[i] = value;
  priznak_op[i] = setpoint ? 1 : 0;
  return true;
}

// ---- pool ----

TIecPUServ::TIecPUServ(int n, const TPrmn& p, TArmClients& clients, const T104ServerSettings* settings)
    : prm(p), clients_(clients), settings_(settings), rng_(std::random_device{}()) {
  ResizeMasks(n);
  for (auto& s : ListServ104) s = std::make_unique<T104Server>(prm, settings_);
  command_entry_ = [](const std::string& name, const std::string& value) {
    SetNewValueToPerem(name, value);
  };
}

void TIecPUServ::ResizeMasks(int n) {
  n = std::max(n, 0);
  if (FlSignal && n <= nSignal) return;
  auto ch = std::make_unique<std::atomic<uint32_t>[]>(static_cast<size_t>(n));
  auto gi = std::make_unique<std::atomic<uint32_t>[]>(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const bool old = FlSignal && i < nSignal;
    ch[static_cast<size_t>(i)].store(old ? FlSignal[static_cast<size_t>(i)].load() : 0u);
    gi[static_cast<size_t>(i)].store(old ? FlSignal_station_int[static_cast<size_t>(i)].load() : 0u);
  }
  FlSignal = std::move(ch);
  FlSignal_station_int = std::move(gi);
  nSignal = n;
}

void TIecPUServ::Attach(TArmSignals* arm, TTagSignalList* points, std::mutex* point_mutex) {
  std::unique_lock<std::mutex> lk;
  if (point_mutex) lk = std::unique_lock<std::mutex>(*point_mutex);
  arm_ = arm;
  points_ = points;
  point_mutex_ = point_mutex;
  if (arm) ResizeMasks(arm->Count());
}

void TIecPUServ::LogConn(const I104Carrier& c, const std::string& text) const {
  if (c.IsReverseLink() || !settings_) return;
  if (!settings_->connection_log && !settings_->exchange_log) return;
  Write_log(text, "IEC_104_serv_" + c.RemoteAddress() + ".txt");
}

bool TIecPUServ::WhiteListed(const std::string& address) const {
  uint32_t a;
  if (!ParseIpv4(address, a)) return false;
  for (uint32_t w : settings_->white_list)
    if (w == a) return true;
  return false;
}

int TIecPUServ::SlotOf(const I104Carrier* carrier, bool reverse) const {
  if (reverse) return reverse_slot_;
  if (!carrier) return -1;
  for (int i = 0; i < kIec104Slots; ++i)
    if (ListServ104[static_cast<size_t>(i)]->socketRemote().get() == carrier) return i;
  return -1;
}

void TIecPUServ::EndInterrogation(int slot) {
  const uint32_t keep = ~(1u << slot);
  for (int i = 0; i < nSignal; ++i) FlSignal_station_int[static_cast<size_t>(i)].fetch_and(keep);
  gi_term_[static_cast<size_t>(slot)].clear();
  gi_active_[static_cast<size_t>(slot)] = false;
}

void TIecPUServ::ClearSlotInterrogation(int slot) {
  EndInterrogation(slot);
  control_[static_cast<size_t>(slot)].clear();
}

void TIecPUServ::IEC_104ClientConnect(const std::shared_ptr<I104Carrier>& carrier, bool reverse) {
  if (!carrier) return;
  const bool save_log = settings_ && settings_->save_log;
  if (save_log) Write_log(std::string(" IEC_104ClientConnect ") + (reverse ? kReverseLinkName : ""), "stt.txt");
  const std::string addr = reverse ? std::string(kReverseLinkName) : carrier->RemoteAddress();
  // A refused connection writes nothing to the connection log: the refusal line says it.
  if (!reverse && settings_ && settings_->white_list_enabled && !WhiteListed(addr)) {
    Write_log_limited(log_rate_, "white list|" + addr, "IEC 104: connection from " + addr + " refused by the white list",
                      "iec104_log.txt");
    carrier->Close();
    return;
  }
  // A master that has a record keeps it; a new one gets its record with its first valid frame
  // (a bare connect, as a port scan makes, takes none).
  TArmClient* rec = clients_.FindArmClient(addr);
  if (rec && !rec->FAccess) rec = nullptr;  // listed unserved: served from its first frame
  if (reverse && !rec) {
    rec = RecordFor(kReverseLinkName);
    if (rec && save_log) {
      Write_log(std::string(" Попытка добавления ") + kReverseLinkName, "stt.txt");
      Write_log(std::string(" Добавлен клиент ") + kReverseLinkName, "stt.txt");
    }
  }
  if (ConnectSocket(carrier, rec, reverse) < 0) {
    Write_log_limited(log_rate_, "slots|" + addr, "IEC 104: every connection slot is bound, connection from " + addr + " closed",
                      "iec104_log.txt");
    carrier->Close();
    return;
  }
  if (!reverse) LogConn(*carrier, "Connect " + addr + ":" + std::to_string(carrier->RemotePort()));
}

void TIecPUServ::ReserveReverseSlot() {
  for (int i = 0; i < kIec104Slots && reverse_slot_ < 0; ++i) {
    const auto& s = ListServ104[static_cast<size_t>(i)];
    if (!s->socketRemote() && !s->link()) reverse_slot_ = i;
  }
}

int TIecPUServ::ConnectSocket(const std::shared_ptr<I104Carrier>& carrier, TArmClient* rec, bool reverse) {
  int slot = -1;
  if (reverse) {
    // The outgoing link keeps one slot of its own for the life of the process.
    ReserveReverseSlot();
    if (reverse_slot_ < 0) return -1;
    slot = reverse_slot_;
    ListServ104[static_cast<size_t>(slot)]->SetLink(carrier);
    ListServ104[static_cast<size_t>(slot)]->FIpPort = FormatIpPort(kReverseLinkName, 0);
    ListServ104[static_cast<size_t>(slot)]->FPeerAddress = kReverseLinkName;
  } else {
    for (int i = 0; i < kIec104Slots && slot < 0; ++i) {
      const auto& s = ListServ104[static_cast<size_t>(i)];
      if (!s->socketRemote() && !s->link() && i != reverse_slot_) slot = i;
    }
    if (slot < 0) return -1;
    ListServ104[static_cast<size_t>(slot)]->SetSocket(carrier);
  }
  T104Server& s = *ListServ104[static_cast<size_t>(slot)];
  s.DoOnConnect();
  parcls[static_cast<size_t>(slot)] = rec;
  if (rec) rec->last_used_ms = MonoMs();
  ClearSlotInterrogation(slot);
  change_summary_.fetch_or(1u << slot);  // the slot's change bits stay owed
  return slot;
}

void TIecPUServ::IEC_104ClientDisconnect(const I104Carrier* carrier, bool reverse) {
  // Only a connection that was bound to a slot has its lines in the connection log.
  if (!reverse && carrier && SlotOf(carrier, false) >= 0)
    LogConn(*carrier, "Disonnect " + carrier->RemoteAddress() + ":" + std::to_string(carrier->RemotePort()));
  DisconnectSocket(carrier, reverse);
}

void TIecPUServ::DisconnectSocket(const I104Carrier* carrier, bool reverse) {
  const int slot = SlotOf(carrier, reverse);
  if (slot < 0) return;
  T104Server& s = *ListServ104[static_cast<size_t>(slot)];
  if (!reverse) s.SetSocket(nullptr);
  s.flag.Op(FSet, bsb_CallDoDisconnect);
  s.DoOnDisconnect();
  if (TArmClient* rec = parcls[static_cast<size_t>(slot)]) rec->last_used_ms = MonoMs();
  parcls[static_cast<size_t>(slot)] = nullptr;
  control_[static_cast<size_t>(slot)].clear();
  gi_term_[static_cast<size_t>(slot)].clear();
  gi_active_[static_cast<size_t>(slot)] = false;
  // The events were this master's: the next one on the slot starts from its interrogation.
  TrackEvents(slot, false);
}

TArmClient* TIecPUServ::IEC_104ClientRead(const I104Carrier* carrier, bool reverse, std::string_view bytes) {
  TArmClient* result = nullptr;
  // Debug trace of the outgoing link's reads; the octets as hex so that a CR or LF among them
  // cannot split the line.
  const bool trace = reverse && settings_ && settings_->save_log;
  if (trace) Write_log(" ClientRead " + BufToHexStr(bytes), "clent1.txt");
  if (trace) Write_log(" ClientRead before " + BufToHexStr(bytes), "clent1.txt");
  const int slot = SlotOf(carrier, reverse);
  if (slot >= 0) {
    TArmClient* rec = parcls[static_cast<size_t>(slot)];
    if (!rec || rec->FAccess) {
      T104Server& s = *ListServ104[static_cast<size_t>(slot)];
      try {
        const int queued = s.Queued();
        const uint64_t frames = s.FramesReceived();
        s.Receive(bytes, [&](std::unique_ptr<TIEC_ASDUt> asdu) { WorkServerReceive(slot, *asdu); });
        if (!rec && s.FramesReceived() > frames && s.isConnect()) {
          rec = RecordFor(reverse ? std::string(kReverseLinkName) : carrier->RemoteAddress());
          parcls[static_cast<size_t>(slot)] = rec;
        }
        if (rec) rec->last_used_ms = MonoMs();
        // An acknowledgement that freed room in the window lets the slot's owed frames go at
        // once instead of at the next step.
        if (s.Queued() < queued) ServeSlot(slot);
        else {
          FlushControl(slot);
          s.SendQueued();
        }
        result = rec;
      } catch (const std::exception& e) {
        if (settings_ && settings_->save_log) Write_log(std::string("Ошибка Receive ") + e.what(), "iec104_log.txt");
        result = nullptr;
      }
    }
  }
  if (trace) Write_log(" ClientRead after " + BufToHexStr(bytes), "clent1.txt");
  // A reader that got no record (an exception in its read, or no free slot): its address is
  // listed unserved.
  if (!result && (slot < 0 || parcls[static_cast<size_t>(slot)])) {
    if (!reverse && carrier) {
      const std::string addr = carrier->RemoteAddress();
      if (!clients_.FindArmClient(addr)) clients_.AddArmClient("???????", addr, false, false);
    } else if (reverse && !clients_.FindArmClient(kReverseLinkName)) {
      clients_.AddArmClient("???????", kReverseLinkName, false, false);
    }
  }
  return result;
}

TArmClient* TIecPUServ::RecordFor(const std::string& address) {
  if (TArmClient* rec = clients_.FindArmClient(address)) {
    if (!rec->FAccess) rec->Init1(rec->Name, address, true, false);
    return rec;
  }
  const bool reverse = address == kReverseLinkName;
  std::uniform_int_distribution<int> d(0, 1499);
  std::string name = reverse ? std::string(kReverseLinkName) : "Name" + std::to_string(d(rng_));
  if (TArmClient* rec = clients_.AddArmClient(name, address, true, false)) {
    rec->last_used_ms = MonoMs();
    if (!reverse && settings_ && settings_->save_log) Write_log(" Добавлен клиент " + address, "stt.txt");
    return rec;
  }
  TArmClient* oldest = nullptr;
  for (TArmClient& r : clients_.List) {
    bool bound = false;
    for (TArmClient* p : parcls) bound = bound || p == &r;
    if (!bound && (!oldest || r.last_used_ms < oldest->last_used_ms)) oldest = &r;
  }
  if (!oldest) return nullptr;
  Write_log("IEC 104: master record " + oldest->ToStringFrm() + " unused longest, taken for " + address,
            "iec104_log.txt");
  oldest->Init1(std::move(name), address, true, false);
  oldest->last_used_ms = MonoMs();
  return oldest;
}

std::unique_ptr<TIEC_ASDUt> TIecPUServ::Reply(const TIEC_ASDUt& rx, int cause, int slot) const {
  const TPrmn& p = ListServ104[static_cast<size_t>(slot)]->prm;
  const int ioa_w = AsduIoaWidth(p);
  const int len = std::max(rx.lenData - ioa_w, 0);
  const uint8_t* data = rx.Data1.size() > static_cast<size_t>(ioa_w) ? rx.Data1.data() + ioa_w : nullptr;
  static const uint8_t kNone[1] = {0};
  // The reply mirrors the test bit and goes to the originator of the command it answers.
  auto reply = std::make_unique<TIEC_ASDUt>(rx.TypeCode, rx.SeqNumb1, cause | (rx.COT & 0x80),
                                            rx.ASDUAddress, rx.ObjAddress, data ? len : 0, data ? data : kNone, &p);
  reply->OriginatorAddress = rx.OriginatorAddress;
  reply->TypeCode = rx.TypeCode;  // a type without a row is mirrored as it came
  return reply;
}

void TIecPUServ::QueueControl(int slot, std::unique_ptr<TIEC_ASDUt> asdu) {
  auto& q = control_[static_cast<size_t>(slot)];
  if (q.size() >= kMaxControlWaiting) {
    // A master that sends commands and acknowledges nothing: its oldest waiting replies go.
    const T104Server& s = *ListServ104[static_cast<size_t>(slot)];
    Write_log_limited(log_rate_, "confirmations|" + s.FPeerAddress,
                      "IEC 104: confirmations waiting beyond " + std::to_string(kMaxControlWaiting) +
                          ", oldest dropped" + s.FIpPort,
                      "iec104_log.txt");
    q.pop_front();
  }
  q.push_back(std::move(asdu));
}

bool TIecPUServ::FlushControl(int slot) {
  auto& q = control_[static_cast<size_t>(slot)];
  T104Server& s = *ListServ104[static_cast<size_t>(slot)];
  while (!q.empty()) {
    if (s.SendQueueFull()) return false;
    s.SendBufPutASDU(*q.front());  // a reply that cannot be built is dropped
    q.pop_front();
  }
  return true;
}

namespace {

// Types of the control direction (process information, system information, parameters).
bool ControlDirection(int code) { return (code >= 45 && code <= 69) || (code >= 100 && code <= 255); }

// All ones in the width of the common address: every station.
int BroadcastAddress(const TPrmn& p) { return AsduCaWidth(p) >= 2 ? 0xFFFF : 0xFF; }

// A command carries exactly one object, addressed on its own (SQ 0, number 1).
bool OneObject(const TIEC_ASDUt& asdu) { return asdu.SeqNumb1 == 1; }

// A set-point's 32-bit float as its tag's text: the fewest significant digits that read back
// as the same float, in the general number format ("21.3", "0.00001", "1E-7").
std::string SetpointText(float f) {
  char buf[32];
  for (int digits = 1; digits <= 9; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, static_cast<double>(f));
    const double back = std::strtod(buf, nullptr);
    if (static_cast<float>(back) == f) return FormatNumber(back);
  }
  return FormatNumber(static_cast<double>(f));
}

// The confirmation cause of a command's cause: 7 for an activation, 9 for a deactivation.
int ConfirmationOf(int cause) { return cause == 8 ? 9 : 7; }

}  // namespace

void TIecPUServ::WorkServerReceive(int slot, const TIEC_ASDUt& asdu) {
  // A type without a row of the type table is no type this server handles.
  const NameTypeIdent type = asdu.ptid ? asdu.ptid->Name : NameTypeIdent::M_EMPTY;
  const int cause = asdu.COT & 0x3F;
  // A command marked as a test is confirmed and not executed.
  const bool test = (asdu.COT & 0x80) != 0;
  const TPrmn& p = ListServ104[static_cast<size_t>(slot)]->prm;
  const int ioa_w = AsduIoaWidth(p);
  const uint8_t* el = asdu.Data1.size() > static_cast<size_t>(ioa_w) ? asdu.Data1.data() + ioa_w : nullptr;
  const size_t el_len = el ? asdu.Data1.size() - static_cast<size_t>(ioa_w) : 0;

  switch (type) {
    case NameTypeIdent::C_SC_NA:
    case NameTypeIdent::C_DC_NA:
    case NameTypeIdent::C_SE_NC: {
      if (cause != 6 && cause != 8) {
        QueueControl(slot, Reply(asdu, 0x40 | 45, slot));
        return;
      }
      // A command to another station, or to every station at once, executes nothing.
      if (asdu.ASDUAddress != StationAddress()) {
        QueueControl(slot, Reply(asdu, 0x40 | 46, slot));
        return;
      }
      if (!OneObject(asdu)) {
        QueueControl(slot, Reply(asdu, 0x40 | ConfirmationOf(cause), slot));
        return;
      }
      const size_t need = type == NameTypeIdent::C_SE_NC ? 5 : 1;
      if (el_len < need) return;
      // An invalid double command state is refused whatever its record.
      if (type == NameTypeIdent::C_DC_NA && cause == 6 && ((el[0] & 3) == 0 || (el[0] & 3) == 3)) {
        QueueControl(slot, Reply(asdu, 0x40 | 7, slot));
        return;
      }
      const TArmRec* rec = arm_ ? arm_->FindRec(asdu.ASDUAddress, asdu.ObjAddress) : nullptr;
      if (!rec || !rec->PrTU()) {
        QueueControl(slot, Reply(asdu, 0x6F, slot));
        return;
      }
      if (cause == 8) {
        QueueControl(slot, Reply(asdu, 9, slot));
        return;
      }
      const uint8_t qual = type == NameTypeIdent::C_SE_NC ? el[4] : el[0];
      const bool select = (qual & 0x80) != 0;
      int state = 0;
      double value = 0;
      if (type == NameTypeIdent::C_SC_NA) {
        state = el[0] & 1;
      } else if (type == NameTypeIdent::C_DC_NA) {
        state = (el[0] & 3) == 2 ? 1 : 0;
      } else {
        float f;
        const uint32_t bits = static_cast<uint32_t>(el[0]) | (static_cast<uint32_t>(el[1]) << 8) |
                              (static_cast<uint32_t>(el[2]) << 16) | (static_cast<uint32_t>(el[3]) << 24);
        std::memcpy(&f, &bits, 4);
        value = static_cast<double>(f);
        // Only a finite number may reach the command entry.
        if (!std::isfinite(f)) {
          Write_log("IEC 104: уставка " + rec->FDispName + " отклонена: значение " + FormatNumber(value) +
                        " не число",
                    "log_service.txt");
          QueueControl(slot, Reply(asdu, 0x40 | 7, slot));
          return;
        }
      }
      if (select || test) {
        QueueControl(slot, Reply(asdu, 7, slot));
      } else if (ServerTU.Add(*rec, state, type == NameTypeIdent::C_SE_NC, value)) {
        QueueControl(slot, Reply(asdu, 7, slot));
      } else {
        QueueControl(slot, Reply(asdu, 0x40 | 7, slot));
      }
      return;
    }
    case NameTypeIdent::C_IC_NA: {
      const int own = StationAddress();
      const bool broadcast = asdu.ASDUAddress == BroadcastAddress(p);
      // Replies to a broadcast interrogation carry this station's common address.
      auto reply = [&](int c) {
        auto r = Reply(asdu, c, slot);
        r->ASDUAddress = own;
        return r;
      };
      const int qoi = el_len >= 1 ? el[0] : 0;
      if (cause != 6 && cause != 8) {
        QueueControl(slot, reply(0x40 | 45));
      } else if (asdu.ASDUAddress != own && !broadcast) {
        QueueControl(slot, Reply(asdu, 0x40 | 46, slot));
      } else if (!OneObject(asdu)) {
        QueueControl(slot, reply(0x40 | ConfirmationOf(cause)));
      } else if (asdu.ObjAddress != 0) {
        QueueControl(slot, reply(0x40 | 47));
      } else if (qoi >= 21 && qoi <= 36) {
        // No groups are configured: a group interrogation is refused and gets no data.
        QueueControl(slot, reply(0x40 | ConfirmationOf(cause)));
      } else if (cause == 8) {
        // A deactivation ends this master's interrogation: nothing more is owed to it.
        QueueControl(slot, reply(9));
        if (!test) EndInterrogation(slot);
      } else if (test) {
        // A test interrogation is confirmed and terminated, with no data.
        QueueControl(slot, reply(7));
        QueueControl(slot, reply(10));
      } else {
        QueueControl(slot, reply(7));
        gi_originator_[static_cast<size_t>(slot)] = asdu.OriginatorAddress;
        PrepareOpros(slot);
        gi_term_[static_cast<size_t>(slot)].push_back(reply(10));
      }
      return;
    }
    default:
      // A control-direction type this server does not handle (a read, a private type):
      // unknown type identification, whatever its cause.
      if (ControlDirection(asdu.TypeCode)) QueueControl(slot, Reply(asdu, 0x40 | 44, slot));
      return;
  }
}

void TIecPUServ::ConnectService() {
  for (int i = 0; i < kIec104Slots; ++i) {
    T104Server& s = *ListServ104[static_cast<size_t>(i)];
    try {
      if (s.isConnect()) s.ConnectService();
    } catch (...) {
    }
    if (s.Must_disconnect && s.socketRemote()) {
      LogConn(*s.socketRemote(), "Вышел таймаут. Необходимо разорвать соединение ");
      s.Must_disconnect = false;
      try {
        s.socketRemote()->Close();
      } catch (...) {
      }
    }
  }
}

void TIecPUServ::StopConnect() {
  for (auto& s : ListServ104)
    if (s->carrier()) s->StopConnect();
}

void TIecPUServ::ExecServerTU() {
  TServerTU q = ServerTU;  // commands entering while these run wait for the next step
  ServerTU.Clear();
  // The step runs on the main loop: its commands together wait for held tag locks no longer
  // than one command may.
  TagLockWaitScope wait_bound;
  for (int i = 0; i < q.nTU; ++i) {
    const size_t j = static_cast<size_t>(i);
    const std::string value =
        q.priznak_op[j] == 1 ? SetpointText(static_cast<float>(q.float_val[j])) : (q.onoff[j] ? "1" : "0");
    try {
      if (command_entry_) command_entry_(q.name[j], value);
    } catch (...) {
    }
  }
}

}  // namespace tamrel
