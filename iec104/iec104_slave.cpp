/*
 * Runs the IEC 104 server side: a start builds the signal records and point table from the
 * project's TS and TIT tables, sets the link parameters, creates the pool once, opens the
 * listening socket, enables the timers and binds core tags to points; a stop undoes these in
 * reverse. Each socket connection and the reverse link are wrapped in a carrier that the pool
 * reads from and writes to; a carrier's close is queued and done by ProcessCloses after the pool
 * call returns. Write_IEC104_point turns a tag's text into the state and quality of its point,
 * combining the two tags of a double point, and tells the pool of the change. The point table,
 * ownership, refused and unbound sets, pair qualities and running_ are shared under point_mu_.
 */
#include "iec104/iec104_slave.h"


#include <chrono>
#include <cmath>

#include "core/config.h"
#include "core/log.h"
#include "core/numfmt.h"
#include "core/tag.h"
#include "core/utils.h"
#include "core/value_path.h"
#include "core/value_texts.h"
#include "platform/resolve.h"

namespace tamrel {

namespace {

constexpr const char* kLogService = "log_service.txt";
// Quality written for an invalid value, and the start quality of each half of a pair.
constexpr uint8_t kInvalid = 0x80;

}  // namespace

// ---- carriers ----

class Iec104Slave::SocketCarrier final : public I104Carrier {
 public:
  // A carrier is connected from creation until Close or Gone.
  SocketCarrier(Iec104Slave* owner, platform::ConnId id, std::string addr, int port)
      : owner_(owner), id_(id), addr_(std::move(addr)), port_(port) {}
  bool IsConnected() const override { return connected_; }
  bool Write(std::string_view bytes) override {
    // Fails after Close or Gone and when there is no socket; otherwise returns what send returns.
    if (!connected_ || !owner_->env_.socket) return false;
    return owner_->env_.socket->send(id_, bytes);
  }
  // The socket is not closed here: the id is queued so that ProcessCloses closes it once the pool
  // call that asked for it has returned. A second Close does nothing.
  void Close() override {
    if (!connected_) return;
    connected_ = false;
    owner_->QueueClose(id_);
  }
  std::string RemoteAddress() const override { return addr_; }
  int RemotePort() const override { return port_; }
  bool IsReverseLink() const override { return false; }
  // Marks the carrier dead on the disconnect event, so later writes from the pool fail.
  void Gone() { connected_ = false; }

 private:
  Iec104Slave* owner_;
  platform::ConnId id_;
  std::string addr_;
  int port_;
  bool connected_ = true;
};

// The reverse link's carrier forwards to the T104LinkPort callbacks; without a connected callback
// it counts as disconnected, and Write only appends to the link's pending output.
class Iec104Slave::LinkCarrier final : public I104Carrier {
 public:
  bool IsConnected() const override { return port.connected && port.connected(); }
  bool Write(std::string_view bytes) override {
    if (!IsConnected() || !port.write) return false;
    port.write(bytes);
    return true;
  }
  void Close() override {
    if (port.drop) port.drop();
  }
  std::string RemoteAddress() const override { return kReverseLinkName; }
  int RemotePort() const override { return 0; }
  bool IsReverseLink() const override { return true; }
  std::string PendingText() const override { return port.pending ? port.pending() : std::string(); }

  T104LinkPort port;
};

// ---- the server ----

Iec104Slave::Iec104Slave(Iec104SlaveEnv env)
    : env_(std::move(env)), clients_(env_.clients ? env_.clients : &ArmClients()) {}

// Unregisters only if the registered consumer is this object.
Iec104Slave::~Iec104Slave() {
  if (Consumers().iec104.IsSet() && &Consumers().iec104.Get() == this) Consumers().iec104.Set(nullptr);
}

void Iec104Slave::RunOnLoop(const std::function<void()>& fn) {
  // fn runs directly when there is no loop, when already on it, or when sync returns false;
  // otherwise sync handles it.
  if (!env_.loop || env_.loop->in_loop() || !env_.loop->sync(fn)) fn();
}

bool Iec104Slave::ServiceReady() const {
  // The env callbacks, when set, replace the core flags; SaveLog below does the same.
  return env_.service_ready ? env_.service_ready() : Core().Service_ready.load();
}

bool Iec104Slave::SaveLog() const { return env_.save_log ? env_.save_log() : Core().SaveLogFlag.load(); }

bool Iec104Slave::Running() const {
  // running_ is read under point_mu_ because Write_IEC104_point tests it under the same mutex.
  std::lock_guard<std::mutex> g(point_mu_);
  return running_;
}

std::vector<uint32_t> Iec104Slave::ResolveWhiteList() const {
  const TProjectConfig& c = Config();
  if (!c.IP_white_list_enabled) return {};
  // The table is 1-based with slot 0 unused: a count of 5 with a table of size 4 reads entries
  // 1..3.
  const int count = std::min<int>(c.IP_white_list_count, static_cast<int>(c.IP_white_list.size()) - 1);
  std::vector<std::string> entries;
  for (int i = 1; i <= count; ++i) entries.push_back(c.IP_white_list[static_cast<size_t>(i)].IP_);
  return platform::ResolveWhiteList(entries, env_.resolve_wait_ms, env_.stop, [](const std::string& e) {
    Write_log("IEC 104: white-list entry " + e + " could not be resolved", "iec104_log.txt");
  });
}

// The pool reads settings_ through the pointer it was given at creation; station_address_ is kept
// for the point lookups.
void Iec104Slave::ApplySettings(std::vector<uint32_t> white_list) {
  const TProjectConfig& c = Config();
  settings_.t0_seconds = c.IEC104_t0;
  settings_.exchange_log = c.IEC104_exchange_log;
  settings_.connection_log = c.IEC104_connection_log;
  settings_.TS_without_time = c.IEC104_TS_without_time;
  settings_.TIT_without_time = c.IEC104_TIT_without_time;
  settings_.save_log = SaveLog();
  settings_.station_address = c.StationAddress;
  settings_.white_list_enabled = c.IP_white_list_enabled;
  settings_.white_list = std::move(white_list);
  station_address_ = c.StationAddress;
}

void Iec104Slave::ReadElemCodeFile() {
  // Each load starts from an empty record set.
  arm_->Clear();
  const TProjectConfig& c = Config();
  int refused = 0;
  // An object address has three octets; one address serves one signal, the first listed.
  constexpr int kMaxIoa = 16777215;
  std::map<int, std::string> taken;
  std::set<std::string> refused_tags;
  // Walks a 1-based table, skipping entries marked not for 104, with no positive address, or with
  // no name.
  auto add = [&](const std::vector<TMBConnections>& table, int count, SignalType st) {
    count = std::min<int>(count, static_cast<int>(table.size()) - 1);
    for (int i = 1; i <= count; ++i) {
      const TMBConnections& e = table[static_cast<size_t>(i)];
      if (e.Not_USE_104 || e.Nomer_Reg <= 0 || e.Name_Perem.empty()) continue;
      const std::string ioa = std::to_string(e.Nomer_Reg);
      if (e.Nomer_Reg > kMaxIoa) {
        Write_log("IEC 104: signal " + e.Name_Perem + ": address " + ioa + " outside 1..16777215, refused",
                  kLogService);
        refused_tags.insert(e.Name_Perem);
        continue;
      }
      // A repeat of the same tag at its address is skipped silently; another tag at a taken
      // address is refused and recorded, so binding never looks it up.
      if (const auto it = taken.find(e.Nomer_Reg); it != taken.end()) {
        if (e.Name_Perem == it->second) continue;  // the same tag listed again
        Write_log("IEC 104: signal " + e.Name_Perem + ": address " + ioa + " already taken by " + it->second +
                      ", refused",
                  kLogService);
        refused_tags.insert(e.Name_Perem);
        continue;
      }
      taken.emplace(e.Nomer_Reg, e.Name_Perem);
      TArmRec* r = arm_->AddRec(1, st, e.Name_Perem, kArmRecLoaderFlags);
      // A null record counts only toward the capacity message below.
      if (!r) {
        ++refused;
        continue;
      }
      r->FIEC_Type_TS = st == SignalType::stTS ? e.Type_Inf_TS : 0;
      // A nonzero command address is registered together with the station address; otherwise both
      // command fields are 0.
      if (e.ADDR_TU_IEC104 != 0)
        r->SetParam(1, "", c.StationAddress, e.Nomer_Reg, c.StationAddress, e.ADDR_TU_IEC104, nullptr);
      else
        r->SetParam(1, "", c.StationAddress, e.Nomer_Reg, 0, 0, nullptr);
    }
  };
  // TS is loaded before TIT, so a TIT entry at an address already used by a TS entry is refused.
  add(c.MB_connections_TS, c.Kol_MB_connections_TS, SignalType::stTS);
  add(c.MB_connections_TIT, c.Kol_MB_connections_TIT, SignalType::stTIT);
  {
    std::lock_guard<std::mutex> g(point_mu_);
    // Replaced under the mutex because Write_IEC104_point reads these sets; the pair qualities
    // start afresh.
    refused_tags_ = std::move(refused_tags);
    unbound_tags_.clear();
    pair_quality_.clear();
  }
  if (refused > 0)
    Write_log("IEC 104: more than " + std::to_string(TArmSignals::kCapacity) + " signals, " +
                  std::to_string(refused) + " refused",
              kLogService);
}

void Iec104Slave::BuildTagSignalList() {
  ReadElemCodeFile();
  auto list = std::make_unique<TTagSignalList>();
  const TTagCategory* ts = TagCategoryList().GetPtc(TagCategName::tcn_TS);
  const TTagCategory* tit = TagCategoryList().GetPtc(TagCategName::tcn_TIT);
  TTagSignal p;
  for (int i = 0; i < arm_->Count(); ++i) {
    const TArmRec* r = arm_->GetRec(i);
    // Only TS and TIT records become points, each with its category and its record index.
    if (!r || (r->Fst != SignalType::stTS && r->Fst != SignalType::stTIT)) continue;
    p.Init(r->FDispName, r->FSigASDUAddr, r->FSigObjAddr, r->Fst == SignalType::stTS ? ts : tit, i);
    list->AddTag(p);
  }
  std::lock_guard<std::mutex> g(point_mu_);
  // Swapped under the mutex so Write_IEC104_point never sees a half-built table.
  points_ = std::move(list);  // the previous table goes here; no tag refers to it any more
}

namespace {

// The inverse tag of a double point of two tags: it feeds its direct tag's point.
bool InverseHalf(const Tx2& t) {
  // A discrete tag (MB_TypeReg 1) of a two-tag double point (IEC_Type_TS 3) with its inverse flag
  // set.
  return t.MB_TypeReg.load() == 1 && t.IEC_Type_TS.load() == 3 && t.IEC_Type_Invers.load() != 0;
}

// A discrete tag's text at a repeated start: on, off, or neither (invalid).
bool StartOn(const std::string& text) { return text == "1" || text == "-1" || text == "True"; }
// Any text outside both sets counts as invalid.
bool StartOff(const std::string& text) { return text == "0" || text == "False"; }

}  // namespace

std::array<int, 2>& Iec104Slave::Halves(int direct) {
  // Creates the pair's entry on first use with both halves invalid; [0] is the direct half, [1]
  // the inverse.
  return pair_quality_.try_emplace(direct, std::array<int, 2>{kInvalid, kInvalid}).first->second;
}

// Decides whether tag n may feed point idx; owner 0 means the point is free. Both callers hold
// point_mu_.
bool Iec104Slave::TakePoint(int n, int idx, const TTagSignal& pt) {
  CoreContext& core = Core();
  Tx2& t = core.Tx_arr[n];
  const int mb = t.MB_TypeReg.load();
  // MB_TypeReg 1 has to meet a TS point and 4 a TIT point.
  if (mb != 1 && mb != 4) return false;  // a tag of no IEC kind feeds nothing
  int& owner = point_owner_[static_cast<size_t>(idx)];
  const bool ts_point = pt.Value.ptc && pt.Value.ptc->tcName == TagCategName::tcn_TS;
  std::string why;
  if ((mb == 1) != ts_point) {
    why = ts_point ? "the point is a single or double point" : "the point is a measurement";
  } else if (InverseHalf(t)) {
    const int direct = t.IEC_Nomer_pryamoj.load();
    if (owner > 0 && owner == direct) return true;
    if (owner == 0) why = "its direct tag feeds no point here";
  } else if (owner == 0 || owner == n) {
    owner = n;
    return true;
  }
  // Each refused tag is logged once; being in this set also stops Write_IEC104_point from retrying
  // it.
  if (unbound_tags_.insert(n).second) {
    std::string line = "IEC 104: tag " + t.perem + " at address " + std::to_string(pt.FObjAddress) + " not bound: ";
    if (owner > 0) line += (why.empty() ? "the point is fed by " : why + ", fed by ") + core.Tx_arr[owner].perem;
    else line += why;
    Write_log(line, kLogService);
  }
  return false;
}

void Iec104Slave::BindTags() {
  CoreContext& core = Core();
  const int kol = core.Kol_tx.load();
  const TDateTime now = Now();
  std::lock_guard<std::mutex> g(point_mu_);
  // Every point starts the binding without an owner.
  point_owner_.assign(static_cast<size_t>(points_->Count()), 0);
  // The point each tag finds, -1 for none.
  std::vector<int> found(static_cast<size_t>(kol) + 1, -1);
  // Tags are 1-based. Skipped are tags of another direction, tags that already have a point, and
  // tags refused at load.
  for (int n = 1; n <= kol; ++n) {
    Tx2& t = core.Tx_arr[n];
    const int dir = t.Napravl_retrans_IEC_or_ModBus;
    if ((dir != 0 && dir != 1) || t.Ptg2.load() != nullptr || refused_tags_.count(t.perem)) continue;
    found[static_cast<size_t>(n)] = points_->FindTag(station_address_, t.MB_NomerReg.load(), nullptr);
  }
  // One tag feeds a point: the first in tag order that is of the point's kind; then the pairs'
  // inverse tags join their direct tags' points, and every other tag that found a point is
  // logged as not bound.
  std::vector<int> bound;
  // Pass 0 binds the tags that are first choices, meaning non-inverse tags of the point's kind.
  // Pass 1 then handles inverse halves and mismatched tags, so an inverse tag listed before its
  // direct tag still finds the point owned.
  for (int pass = 0; pass < 2; ++pass) {
    for (int n = 1; n <= kol; ++n) {
      const int idx = found[static_cast<size_t>(n)];
      if (idx < 0) continue;
      const Tx2& t = core.Tx_arr[n];
      const TTagSignal& pt = *points_->GetTag(idx);
      const bool ts_point = pt.Value.ptc && pt.Value.ptc->tcName == TagCategName::tcn_TS;
      const bool first_choice = !InverseHalf(t) && (t.MB_TypeReg.load() == 1) == ts_point;
      if (first_choice != (pass == 0)) continue;
      if (TakePoint(n, idx, pt)) bound.push_back(n);
    }
  }
  // Each half of a double point of two tags is invalid until it has a value: after a first
  // start the gateway knows neither contact yet; a repeated start reads both from the texts.
  std::set<int> with_inverse;  // direct tags whose inverse tag is bound too
  for (int n : bound) {
    Tx2& t = core.Tx_arr[n];
    TTagSignal* pt = points_->GetTag(found[static_cast<size_t>(n)]);
    // prQualit is set on every point that gets a tag.
    pt->Value.prQualit = true;
    const int type_ts = t.IEC_Type_TS.load();
    // For a two-tag pair, on a first start both halves stay invalid. On a repeated start each
    // half's quality comes from its text; an on direct half stores 2 and an on inverse half 1, so
    // the sum gives the double state (direct on, inverse off: 2).
    if (t.MB_TypeReg.load() == 1 && type_ts == 3) {
      const bool inverse = InverseHalf(t);
      const int direct = inverse ? t.IEC_Nomer_pryamoj.load() : n;
      int q = kInvalid;
      if (created_ && core.ValidTag(direct)) {
        const std::string text = t.TextNow();
        const bool on = StartOn(text);
        q = on || StartOff(text) ? 0 : kInvalid;
        if (inverse) core.Tx_arr[direct].IEC_Value_obratnoje.store(on ? 1 : 0);
        else t.IEC_Value_pryamoe.store(on ? 2 : 0);
      }
      Halves(direct)[inverse ? 1 : 0] = q;
      if (inverse) with_inverse.insert(direct);
    } else if (created_) {
      const std::string text = t.TextNow();
      if (t.MB_TypeReg.load() == 1) {
        const bool on = StartOn(text);
        const bool off = StartOff(text);
        const bool dbl = type_ts == 2;
        if (!on && !off) pt->SetArmValueTS(0, kInvalid, now, type_ts);
        else pt->SetArmValueTS(on ? (dbl ? 2 : 1) : (dbl ? 1 : 0), 0, now, type_ts);
      } else {
        double x;
        if (ParseNumber(text, x)) pt->SetArmValueTIT(x, 0, now);
        else pt->SetArmValueTIT(0, kInvalid, now);
      }
    }
    // Marks the point as changed for the pool.
    pool_->SetNewTsTitMask(pt->FIndArm);
    pt->SetIEC_Type_TS(type_ts);
    // With Ptg2 set, Write_IEC104_point skips the lookup.
    t.Ptg2.store(pt);
  }
  // Warns about each direct half whose inverse tag was not bound.
  for (int n : bound) {
    const Tx2& t = core.Tx_arr[n];
    if (t.MB_TypeReg.load() != 1 || t.IEC_Type_TS.load() != 3 || InverseHalf(t) || with_inverse.count(n)) continue;
    const TTagSignal& pt = *points_->GetTag(found[static_cast<size_t>(n)]);
    Write_log("IEC 104: signal " + pt.FName + " at address " + std::to_string(pt.FObjAddress) +
                  ": the second tag of its double point feeds no point, it stays invalid",
              kLogService);
  }
  // A pair's state on a repeated start comes from both of its halves.
  if (created_) {
    // A pair's quality is the OR of its halves, so one invalid half makes the point invalid; its
    // value is the sum of the two halves' contributions.
    for (const auto& [direct, halves] : pair_quality_) {
      if (!core.ValidTag(direct)) continue;
      Tx2& d = core.Tx_arr[direct];
      TTagSignal* pt = d.Ptg2.load();
      if (!pt || InverseHalf(d)) continue;
      pt->SetArmValueTS(d.IEC_Value_pryamoe.load() + d.IEC_Value_obratnoje.load(), halves[0] | halves[1], now, 3);
    }
  }
  // Reports points with no tag, and points fed by a tag of another name.
  for (int idx = 0; idx < points_->Count(); ++idx) {
    const TTagSignal& pt = *points_->GetTag(idx);
    const int owner = point_owner_[static_cast<size_t>(idx)];
    const std::string sig = "IEC 104: signal " + pt.FName + " at address " + std::to_string(pt.FObjAddress);
    if (owner == 0) Write_log(sig + ": no tag feeds it", kLogService);
    else if (core.Tx_arr[owner].perem != pt.FName) Write_log(sig + " is fed by tag " + core.Tx_arr[owner].perem, kLogService);
  }
}

// Every start replaces the records; the client list is cleared only on the first start.
void Iec104Slave::StartBody(std::vector<uint32_t> white_list) {
  // 1..3 the signal list and the point table.
  arm_ = std::make_unique<TArmSignals>();
  if (!created_) clients_->ClearArmClients();
  ApplySettings(std::move(white_list));
  BuildTagSignalList();
  // 4. the link parameters.
  const TProjectConfig& c = Config();
  // Fills Prmn104Slave from the project: port, k, w and the t0..t3 timers.
  SetDefaultPrmn(Prmn104Slave, 104, "127.0.0.1", c.IEC104_port, c.IEC104_k, c.IEC104_w, c.IEC104_t0,
                 c.IEC104_t1, c.IEC104_t2, c.IEC104_t3);
  // 5. the pool, once per process.
  if (!pool_) {
    // The pool is sized by the record count of the first start and kept across stops; later starts
    // only re-attach it.
    pool_ = std::make_unique<TIecPUServ>(arm_->Count(), Prmn104Slave, *clients_, &settings_);
    if (env_.command_entry) pool_->SetCommandEntry(env_.command_entry);
  }
  // The pool gets the current records, points and point_mu_.
  pool_->Attach(arm_.get(), points_.get(), &point_mu_);
  // The outgoing link of the project has its slot whether or not it has connected yet.
  if (c.Client_iec_104_on) pool_->ReserveReverseSlot();
  // 6.
  Write_log("Cоздан 104_Slave", kLogService);
  if (station_address_ == 0)
    Write_log("IEC 104: StationAddress is 0, no monitor data can be sent", kLogService);
  // 7, 8.
  ServerSocketListenOnOff(true);
  // Timers start only after the socket has been asked to listen.
  if (env_.enable_timers) env_.enable_timers(true);
  // 9. the tags with their points.
  BindTags();
  // Tags are bound and the consumer registered before running_ is set; until then
  // Write_IEC104_point returns early. created_ turns true last, so this BindTags still treats a
  // first start as first, and client events are ignored until then.
  Consumers().iec104.Set(this);
  {
    std::lock_guard<std::mutex> g(point_mu_);
    running_ = true;
  }
  // 10.
  created_ = true;
}

void Iec104Slave::Start_IEC_104_Slave() {
  // With the server disabled, neither start nor stop does anything.
  if (!Config().IEC104_slave_enabled) return;
  // Names of the white list are resolved here, before the main loop is asked to start.
  std::vector<uint32_t> white_list;
  // A resolution error is logged and the start goes on with an empty list.
  try {
    white_list = ResolveWhiteList();
  } catch (const std::exception& e) {
    Write_log(std::string("Ошибка  ") + e.what(), kLogService);
  }
  // Errors inside the start are logged, not passed to the caller.
  RunOnLoop([&] {
    try {
      StartBody(std::move(white_list));
    } catch (const std::exception& e) {
      Write_log(std::string("Ошибка  ") + e.what(), kLogService);
    } catch (...) {
      Write_log("Ошибка  ", kLogService);
    }
  });
}

// The timers stop first. running_ and every tag's point pointer are then cleared under the mutex,
// so Write_IEC104_point stops at once. The pool keeps the point table but loses the records, and
// listening ends last.
void Iec104Slave::StopBody() {
  const bool log = SaveLog();
  if (env_.enable_timers) env_.enable_timers(false);
  if (log) Write_log(" Stop timers /IEC_104_Slave", "stt.txt");
  {
    // The point table stays until the process frees its memory; no tag refers to it now.
    std::lock_guard<std::mutex> g(point_mu_);
    running_ = false;
    CoreContext& core = Core();
    const int kol = core.Kol_tx.load();
    for (int n = 1; n <= kol; ++n) core.Tx_arr[n].Ptg2.store(nullptr);
  }
  if (pool_) {
    // Pending commands are dropped.
    pool_->ServerTU.Clear();
    pool_->Attach(nullptr, points_.get(), &point_mu_);
  }
  arm_.reset();
  if (log) Write_log(" Stop .Free", "stt.txt");
  if (log) Write_log(" Stop .ServerSocketListenOnOff", "stt.txt");
  ServerSocketListenOnOff(false);
  if (log) Write_log("end Stop .ServerSocketListenOnOff", "stt.txt");
  if (log) Write_log("end Stop IEC_104_Slave", "stt.txt");
}

void Iec104Slave::Stop_IEC_104_Slave() {
  if (!Config().IEC104_slave_enabled) return;
  RunOnLoop([this] { StopBody(); });
}

void Iec104Slave::ServerSocketListenOnOff(bool on) {
  if (!env_.socket) return;
  if (on) {
    std::string err;
    // Uses the pool's port once the pool exists, otherwise the defaults.
    const int port = pool_ ? pool_->prm.Port : Prmn104Slave.Port;
    // A failure to open is logged, not thrown.
    if (!env_.socket->activate(port, &err, env_.bind_address))
      Write_log("Ошибка Открытия порта 104_S " + err, kLogService);
  } else {
    try {
      // The pool's connections are stopped first, then the closes this queued are done, then the
      // socket is released.
      if (pool_) pool_->StopConnect();
      ProcessCloses();
      env_.socket->deactivate();
    } catch (const std::exception& e) {
      Write_log(std::string("Ошибка закрытия порта 104_S ") + e.what(), kLogService);
    }
  }
}

void Iec104Slave::TimerCommand_IEC_104() {
  // Each timer step does nothing while disabled, before the service is ready, or before a pool
  // exists.
  if (!Config().IEC104_slave_enabled || !ServiceReady() || !pool_) return;
  // The logging flag is refreshed on each step.
  settings_.save_log = SaveLog();
  pool_->ConnectService();
  // Closes requested during a pool call are done right after it, before the next call.
  ProcessCloses();
  pool_->SendNewTsTit();
  ProcessCloses();
}

void Iec104Slave::TimerShow_IEC_104() {
  if (!Config().IEC104_slave_enabled || !ServiceReady() || !pool_) return;
  IEC104_TU_step = 1;
  IEC104_TU_step = 2;
  pool_->ExecServerTU();
  IEC104_TU_step = 3;
}

void Iec104Slave::QueueClose(platform::ConnId id) { to_close_.push_back(id); }

// Swapping first lets ids queued while closing go into a fresh vector; the loop repeats until none
// are left.
void Iec104Slave::ProcessCloses() {
  while (!to_close_.empty()) {
    std::vector<platform::ConnId> ids;
    ids.swap(to_close_);
    for (platform::ConnId id : ids)
      if (env_.socket) env_.socket->close(id);  // its disconnect event releases the slot
  }
}

void Iec104Slave::ClientConnect(platform::ConnId id, const std::string& remote) {
  // The remote port is 0 without a socket.
  auto c = std::make_shared<SocketCarrier>(this, id, remote,
                                           env_.socket ? env_.socket->remote_port(id) : 0);
  // The carrier is kept even before the first start, so its disconnect can still find it; the pool
  // hears of it only once started.
  carriers_[id] = c;
  if (!created_ || !pool_) return;
  pool_->IEC_104ClientConnect(c, false);
  ProcessCloses();
}

void Iec104Slave::ClientDisconnect(platform::ConnId id) {
  auto it = carriers_.find(id);
  if (it == carriers_.end()) return;
  // The local copy keeps the carrier alive through the pool call; Gone comes first so nothing more
  // is written to it.
  std::shared_ptr<SocketCarrier> c = it->second;
  carriers_.erase(it);
  c->Gone();
  if (created_ && pool_) pool_->IEC_104ClientDisconnect(c.get(), false);
}

void Iec104Slave::ClientRead(platform::ConnId id, const std::string& bytes) {
  auto it = carriers_.find(id);
  // Data for unknown ids, or before the first start, is dropped.
  if (it == carriers_.end() || !created_ || !pool_) return;
  std::shared_ptr<SocketCarrier> c = it->second;
  pool_->IEC_104ClientRead(c.get(), false, bytes);
  ProcessCloses();
}

void Iec104Slave::LinkConnect(T104LinkPort port) {
  if (!created_ || !pool_) return;
  // One link carrier is reused across reconnects; only its port is replaced.
  if (!link_) link_ = std::make_shared<LinkCarrier>();
  link_->port = std::move(port);
  pool_->IEC_104ClientConnect(link_, true);
}

void Iec104Slave::LinkDisconnect() {
  if (!created_ || !pool_ || !link_) return;
  pool_->IEC_104ClientDisconnect(link_.get(), true);
}

void Iec104Slave::LinkRead(const std::string& bytes) {
  if (!created_ || !pool_ || !link_) return;
  pool_->IEC_104ClientRead(link_.get(), true, bytes);
}

// ---- the point update ----

void Iec104Slave::Write_IEC104_point(int n, const std::string& text) {
  CoreContext& core = Core();
  // Only valid tags while the server is enabled; below, only directions 0 and 1, a started
  // service, and discrete (1) or measurement (4) tags.
  if (!core.IEC104_slave_enabled.load() || !core.ValidTag(n)) return;
  Tx2& t = core.Tx_arr[n];
  const int dir = t.Napravl_retrans_IEC_or_ModBus;
  if ((dir != 0 && dir != 1) || !core.Service_started.load()) return;
  const int mb_type = t.MB_TypeReg.load();
  if (mb_type != 1 && mb_type != 4) return;

  // The tag's state, read (and its last good value stored) under its own guard, before the
  // point mutex is taken.
  std::string olv;
  bool block_val, block_q;
  double value_blocked;
  uint8_t quality_blocked;
  TDateTime src;
  int v = 0, q = 0;
  double x = 0;
  {
    TagGuard g(t);
    if (mb_type == 1) {
      if (IsOnText(text)) {
        v = 1;
        t.olv_value_good_qality(g) = t.Text(g);
      } else if (text == "??" || text == "???") {
        q = kInvalid;
      } else {
        // Off, or any other text: v 0 with quality 0; an empty text keeps the last good one.
        if (!text.empty()) t.olv_value_good_qality(g) = t.Text(g);
      }
    } else if (ParseNumber(text, x)) {
      // A measurement text that parses is stored as the last good one; one that does not is
      // invalid.
      t.olv_value_good_qality(g) = t.Text(g);
    } else {
      q = kInvalid;
    }
    // Copies taken under the tag's guard, so the point mutex is never held together with it.
    olv = t.olv_value_good_qality(g);
    block_val = t.Block_val(g);
    block_q = t.Block_Quality(g);
    value_blocked = t.Value_Blocked(g);
    quality_blocked = t.Quality_Blocked(g);
    src = t.Source_timestamp1(g);
  }
  // A value that turned invalid is reported at the time the loss was learned, not at the
  // time of the last good value it keeps.
  const TDateTime time = q == kInvalid ? Now() : Time_or_Now(src);
  const int reg = t.MB_NomerReg.load();

  try {
    std::lock_guard<std::mutex> g(point_mu_);
    // After a stop, updates are dropped.
    if (!running_ || !points_) return;
    TTagSignal* pt = t.Ptg2.load();
    if (!pt) {
      // A tag without a point tries to bind now, under the same rules, unless it was refused at
      // load or already logged as unbound.
      if (refused_tags_.count(t.perem) || unbound_tags_.count(n)) return;
      const int idx = points_->FindTag(station_address_, reg, &pt);
      if (!pt || !TakePoint(n, idx, *pt)) return;
      t.Ptg2.store(pt);
    }
    int old_state = 0, old_quality = 0;
    double old_x = 0;
    TDateTime old_time = 0;
    // The old values let a discrete change be told apart below.
    pt->GetArmValue(old_state, old_quality, old_x, old_time);

    if (mb_type == 1) {
      if (block_val) {
        long long r;
        // A blocked value is rounded half to even from its absolute value (-1.5 gives 2, 2.5 gives
        // 2); when rounding fails, v is 0.
        v = RoundHalfEven(std::fabs(value_blocked), INT32_MIN, INT32_MAX, r) ? static_cast<int>(r) : 0;
      }
      if (block_q) q = quality_blocked;
      // An invalid value reports the last good text as a number, 0 when it does not parse.
      if (q == kInvalid) v = Int32Or(olv, 0);
      const int type_ts = t.IEC_Type_TS.load();
      if (type_ts <= 1) {
        pt->SetArmValueTS(v, q, time, 1);
      } else if (type_ts == 2) {
        // A one-tag double point maps 1 to 2 (on) and anything else to 1 (off).
        v = v == 1 ? 2 : 1;
        // A tag without a positive address writes nothing to the point.
        if (reg <= 0) return;
        pt->SetArmValueTS(v, q, time, 2);
      } else if (type_ts == 3) {
        if (t.IEC_Type_Invers.load() == 0) {
          // The direct half stores 2 or 0 and adds the inverse's 0 or 1, so direct on and inverse
          // on gives 3. The pair's quality is the OR of both halves.
          t.IEC_Value_pryamoe.store(2 * v);
          v = t.IEC_Value_pryamoe.load() + t.IEC_Value_obratnoje.load();
          auto& halves = Halves(n);
          halves[0] = q;
          q = halves[0] | halves[1];
        } else {
          // The inverse half stores 1 for on into its direct tag; without a valid direct tag, v
          // and q stay as they are.
          const int direct = t.IEC_Nomer_pryamoj.load();
          if (direct > 0 && core.ValidTag(direct)) {
            Tx2& d = core.Tx_arr[direct];
            d.IEC_Value_obratnoje.store(v == 1 ? 1 : 0);
            v = d.IEC_Value_pryamoe.load() + d.IEC_Value_obratnoje.load();
            auto& halves = Halves(direct);
            halves[1] = q;
            q = halves[0] | halves[1];
          }
        }
        if (reg <= 0) return;
        pt->SetArmValueTS(v, q, time, 3);
      } else {
        // Other type codes change nothing.
        return;
      }
    } else {
      // An invalid measurement reports the last good number; a blocked value and quality override
      // it.
      if (q == kInvalid) x = NumberOr(olv, 0.0);
      if (block_val) x = value_blocked;
      if (block_q) q = quality_blocked;
      if (reg <= 0) return;
      pt->SetArmValueTIT(x, q, time);
    }
    if (!pool_) return;
    int state = 0, quality = 0;
    double now_x = 0;
    TDateTime stamp = 0;
    pt->GetArmValue(state, quality, now_x, stamp);
    // A change of a discrete point's state is an event of its own for every master.
    if (mb_type == 1 && (state != old_state || quality != old_quality))
      pool_->AddDiscreteEvent(pt->FIndArm, t.IEC_Type_TS.load() >= 2, state, quality, stamp);
    else
      pool_->SetNewTsTitMask(pt->FIndArm);
  } catch (const std::exception& e) {
    // Only errors for measurements are logged.
    if (mb_type == 4) Write_log(std::string("Ошибка в изменении IEC_104_Slave ") + e.what(), kLogService);
  }
}

}  // namespace tamrel
