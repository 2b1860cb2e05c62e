// Interrogation replies and spontaneous changes: the per-signal masks of what each slot still
// owes, and their packing into monitor-direction ASDUs within each slot's send window.
#include <cstring>

#include "core/cp56.h"
#include "core/log.h"
#include "iec104/server_pool.h"

namespace tamrel {

namespace {

enum Kind { kSingle = 0, kDouble = 1, kMeasure = 2 };
constexpr int kMaxPerAsdu[3] = {15, 15, 7};

NameTypeIdent TypeFor(Kind kind, bool interrogation, const T104ServerSettings* s) {
  const bool ts_plain = interrogation || (s && s->TS_without_time);
  const bool tit_plain = interrogation || (s && s->TIT_without_time);
  switch (kind) {
    case kSingle: return ts_plain ? NameTypeIdent::M_SP_NA : NameTypeIdent::M_SP_TB;
    case kDouble: return ts_plain ? NameTypeIdent::M_DP_NA : NameTypeIdent::M_DP_TB;
    default: return tit_plain ? NameTypeIdent::M_ME_NC : NameTypeIdent::M_ME_TF;
  }
}

void PutIoa(std::vector<uint8_t>& d, int ioa) {
  d.push_back(static_cast<uint8_t>(ioa & 0xFF));
  d.push_back(static_cast<uint8_t>((ioa >> 8) & 0xFF));
  d.push_back(static_cast<uint8_t>((ioa >> 16) & 0xFF));
}

}  // namespace

void TIecPUServ::SetNewTsTitMask(int idx) {
  if (idx < 0 || idx >= nSignal) return;
  FlSignal[static_cast<size_t>(idx)].fetch_or(0xFFFFu, std::memory_order_relaxed);
  change_summary_.fetch_or(0xFFFFu, std::memory_order_release);
}

void TIecPUServ::AddDiscreteEvent(int idx, bool double_point, int state, int quality,
                                  TDateTime dt) {
  if (idx < 0 || idx >= nSignal) return;
  const uint32_t open = events_open_.load(std::memory_order_acquire);
  const DiscreteEvent e{idx, state, double_point, static_cast<uint8_t>(quality & 0xFF), dt};
  for (int slot = 0; slot < kIec104Slots; ++slot)
    if (open & (1u << slot)) events_[static_cast<size_t>(slot)].Push(e);
  SetNewTsTitMask(idx);
}

void TIecPUServ::TrackEvents(int slot, bool open) {
  const uint32_t bit = 1u << slot;
  const bool was_open = (events_open_.load(std::memory_order_relaxed) & bit) != 0;
  if (was_open == open) return;
  size_t lost, dropped = 0;
  {
    std::unique_lock<std::mutex> lk;
    if (point_mutex_) lk = std::unique_lock<std::mutex>(*point_mutex_);
    DiscreteEventQueue& q = events_[static_cast<size_t>(slot)];
    if (open) {
      events_open_.fetch_or(bit, std::memory_order_release);
    } else {
      events_open_.fetch_and(~bit, std::memory_order_release);
      dropped = q.Clear();
    }
    lost = q.TakeLossReport();
  }
  if (lost > 0) LogLostEvents(slot, lost);
  if (dropped > 0) {
    const T104Server& s = *ListServ104[static_cast<size_t>(slot)];
    Write_log_limited(log_rate_, "events|" + s.FPeerAddress,
                      "IEC 104: " + s.FIpPort + ": соединение закрыто, неотправленные события отброшены: " +
                          std::to_string(dropped),
                      "iec104_log.txt");
  }
}

void TIecPUServ::LogLostEvents(int slot, size_t lost) const {
  Write_log("IEC 104: " + ListServ104[static_cast<size_t>(slot)]->FIpPort +
                ": очередь событий переполнена, старые события отброшены: " + std::to_string(lost),
            "iec104_log.txt");
}

bool TIecPUServ::SendEvents(int slot, T104Server& s, int& queued) {
  if (!points_ || !arm_) return true;
  const uint32_t bit = 1u << slot;
  const int kmax = s.s_APDUBuf.Size();
  size_t lost = 0;
  bool all = true;
  {
    std::unique_lock<std::mutex> lk;
    if (point_mutex_) lk = std::unique_lock<std::mutex>(*point_mutex_);
    DiscreteEventQueue& q = events_[static_cast<size_t>(slot)];
    while (!q.Empty()) {
      if (s.s_APDUBuf.Count() >= kmax) {
        all = false;
        break;
      }
      // One ASDU of the events in front that share a kind; a point may come in it more than
      // once, each object with its own state and time.
      BatchPoint pts[15];
      int n = 0;
      int kind = -1;
      while (n < kMaxPerAsdu[kSingle] && static_cast<size_t>(n) < q.Size()) {
        const DiscreteEvent& e = q.At(static_cast<size_t>(n));
        const TArmRec* rec = arm_->GetRec(e.point);
        const int k = e.double_point ? kDouble : kSingle;
        if (n > 0 && k != kind) break;
        kind = k;
        BatchPoint& b = pts[n++];
        b.cause = 3;
        b.type = TypeFor(static_cast<Kind>(k), false, settings_);
        b.rec = rec;
        b.idx = e.point;
        b.ival = e.state;
        b.quality = e.quality;
        b.dt = e.time;
      }
      auto asdu = IecFormMasterCommand1(pts, n, s.prm);
      if (asdu && !s.SendBufPutASDU(*asdu)) {
        all = false;
        break;
      }
      if (asdu) ++queued;
      // An event that cannot be sent (no record, no address) goes as its point's bit would.
      for (int i = 0; i < n; ++i)
        if (q.Pop()) FlSignal[static_cast<size_t>(pts[i].idx)].fetch_and(~bit, std::memory_order_relaxed);
    }
    lost = q.TakeLossReport();
  }
  if (lost > 0) LogLostEvents(slot, lost);
  return all;
}

void TIecPUServ::PrepareOpros(int slot) {
  if (slot < 0 || slot >= kIec104Slots) return;
  const uint32_t bit = 1u << slot;
  // Only signals that have a point can be answered; a signal refused from the point table
  // would otherwise keep the interrogation from ever ending.
  if (points_) {
    for (const auto& pt : points_->List) {
      const int idx = pt->FIndArm;
      if (idx >= 0 && idx < nSignal) FlSignal_station_int[static_cast<size_t>(idx)].fetch_or(bit);
    }
  }
  gi_active_[static_cast<size_t>(slot)] = true;
}

bool TIecPUServ::InterrogationPending(int slot) const {
  if (slot < 0 || slot >= kIec104Slots) return false;
  if (!gi_term_[static_cast<size_t>(slot)].empty()) return true;
  const uint32_t bit = 1u << slot;
  for (int i = 0; i < nSignal; ++i)
    if (FlSignal_station_int[static_cast<size_t>(i)].load(std::memory_order_relaxed) & bit) return true;
  return false;
}

std::unique_ptr<TIEC_ASDUt> TIecPUServ::IecFormMasterCommand1(const BatchPoint* batch, int n,
                                                              const TPrmn& p) const {
  if (n <= 0) return nullptr;
  const BatchPoint& first = batch[0];
  if (!first.rec || first.rec->FSigASDUAddr == 0 || first.rec->FSigObjAddr == 0) return nullptr;
  const TTypeIdent* row = TypeIdentList().FindTypeIdent(first.type);
  if (!row) return nullptr;
  std::vector<uint8_t> d;
  d.reserve(static_cast<size_t>(n) * 15);
  for (int i = 0; i < n; ++i) {
    const BatchPoint& b = batch[i];
    if (i > 0) PutIoa(d, b.rec ? b.rec->FSigObjAddr : 0);
    const uint8_t q = static_cast<uint8_t>(b.quality & 0xFF);
    switch (first.type) {
      case NameTypeIdent::M_SP_NA:
      case NameTypeIdent::M_SP_TB:
        d.push_back(static_cast<uint8_t>((b.ival & 1) | (q & 0xFE)));
        break;
      case NameTypeIdent::M_DP_NA:
      case NameTypeIdent::M_DP_TB:
        d.push_back(static_cast<uint8_t>((b.ival & 3) | (q & 0xFC)));
        break;
      case NameTypeIdent::M_ME_NC:
      case NameTypeIdent::M_ME_TF: {
        const float f = static_cast<float>(b.fval);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        for (int k = 0; k < 4; ++k) d.push_back(static_cast<uint8_t>(bits >> (8 * k)));
        d.push_back(q);
        break;
      }
      default:
        return nullptr;
    }
    if (row->timelen == 7) {
      uint8_t t[7];
      DateTimeToCP56(t, b.dt);
      d.insert(d.end(), t, t + 7);
    }
  }
  return std::make_unique<TIEC_ASDUt>(row->Code, n, first.cause, first.rec->FSigASDUAddr,
                                      first.rec->FSigObjAddr, static_cast<int>(d.size()), d.data(), &p);
}

int TIecPUServ::SendNewTsTitClient_pvv(int slot, int cause) {
  if (slot < 0 || slot >= kIec104Slots || !points_ || !arm_) return 0;
  T104Server& s = *ListServ104[static_cast<size_t>(slot)];
  if (!s.isConnect() || !s.GetStartDT()) return 0;
  const bool gi = cause == 20;
  std::atomic<uint32_t>* mask = gi ? FlSignal_station_int.get() : FlSignal.get();
  const uint32_t bit = 1u << slot;
  const int kmax = s.s_APDUBuf.Size();

  struct Open {
    BatchPoint pts[15];
    int n = 0;
  } open[3];
  // ASDUs built in this call, queued at the end kind by kind (single, double, measured).
  struct Built {
    std::unique_ptr<TIEC_ASDUt> asdu;
    std::vector<int> idx;
  };
  std::vector<Built> built[3];
  int opened = 0, nbuilt = 0, queued = 0;

  auto flush = [&](int kind) {
    Open& o = open[kind];
    if (o.n == 0) return;
    --opened;
    auto asdu = IecFormMasterCommand1(o.pts, o.n, s.prm);
    if (asdu) {
      // Interrogated data goes back to the originator of the interrogation.
      if (gi) asdu->OriginatorAddress = gi_originator_[static_cast<size_t>(slot)];
      Built b;
      b.asdu = std::move(asdu);
      for (int i = 0; i < o.n; ++i) b.idx.push_back(o.pts[i].idx);
      built[kind].push_back(std::move(b));
      ++nbuilt;
    }
    // No ASDU could be built (no common address): those points are dropped from the masks.
    o.n = 0;
  };

  const TDateTime now = Now();
  bool full = false;
  // Changes of state go first, as events in their order.
  if (!gi && !SendEvents(slot, s, queued)) full = true;
  for (const auto& ptp : points_->List) {
    const TTagSignal& pt = *ptp;
    const int idx = pt.FIndArm;
    if (idx < 0 || idx >= nSignal) continue;
    if (!(mask[static_cast<size_t>(idx)].load(std::memory_order_relaxed) & bit)) continue;
    const TArmRec* rec = arm_->GetRec(idx);
    if (!rec) continue;
    const Kind kind = rec->Fst == SignalType::stTIT ? kMeasure : (pt.FIEC_Type_TS < 2 ? kSingle : kDouble);
    Open& o = open[kind];
    if (o.n == 0) {
      // Once the window has no room for another ASDU no further point is taken.
      if (s.s_APDUBuf.Count() + nbuilt + opened >= kmax) {
        full = true;
        break;
      }
      ++opened;
    }
    std::unique_lock<std::mutex> lk;
    if (point_mutex_) lk = std::unique_lock<std::mutex>(*point_mutex_);
    // A discrete point whose events still wait goes with them, in their order.
    if (!gi && kind != kMeasure && events_[static_cast<size_t>(slot)].Waiting(idx) > 0) {
      if (o.n == 0) --opened;
      full = true;
      continue;
    }
    // Take the bit first, then read the point: an update after this is owed again.
    if (!(mask[static_cast<size_t>(idx)].fetch_and(~bit) & bit)) {
      if (o.n == 0) --opened;
      continue;
    }
    BatchPoint& b = o.pts[o.n++];
    b.cause = gi ? 20 : 3;
    b.type = TypeFor(kind, gi, settings_);
    b.rec = rec;
    b.idx = idx;
    int iv = 0, q = 0;
    double fv = 0;
    TDateTime dt = now;  // a point that never received a value carries the current time
    pt.GetArmValue(iv, q, fv, dt);
    if (lk.owns_lock()) lk.unlock();
    b.ival = iv;
    b.quality = q & 0xFF;
    b.fval = fv;
    b.dt = dt;
    if (o.n >= kMaxPerAsdu[kind]) flush(kind);
  }
  scan_complete_ = !full;
  for (int k = 0; k < 3; ++k) flush(k);
  for (int k = 0; k < 3; ++k) {
    for (Built& b : built[k]) {
      if (s.SendBufPutASDU(*b.asdu)) {
        ++queued;
      } else {
        // The window took nothing: the bits are owed again and go at a later step.
        for (int i : b.idx) mask[static_cast<size_t>(i)].fetch_or(bit);
        scan_complete_ = false;
      }
    }
  }
  return queued;
}

void TIecPUServ::ServeSlot(int slot) {
  T104Server& s = *ListServ104[static_cast<size_t>(slot)];
  if (!s.isConnect() || !s.GetStartDT()) return;
  // From its first STARTDT the master's events are kept for it, over a STOPDT too, until its
  // connection goes.
  TrackEvents(slot, true);
  try {
    if (FlushControl(slot)) {
      if (gi_active_[static_cast<size_t>(slot)]) {
        SendNewTsTitClient_pvv(slot, 20);
        const uint32_t bit = 1u << slot;
        bool left = false;
        for (int i = 0; i < nSignal && !left; ++i)
          left = (FlSignal_station_int[static_cast<size_t>(i)].load(std::memory_order_relaxed) & bit) != 0;
        if (!left) {
          // The last interrogated object is queued: the terminations follow it.
          auto& terms = gi_term_[static_cast<size_t>(slot)];
          while (!terms.empty()) {
            QueueControl(slot, std::move(terms.front()));
            terms.pop_front();
          }
          gi_active_[static_cast<size_t>(slot)] = false;
          FlushControl(slot);
        }
      }
      const uint32_t bit = 1u << slot;
      if (change_summary_.fetch_and(~bit, std::memory_order_acq_rel) & bit) {
        SendNewTsTitClient_pvv(slot, 3);
        if (!scan_complete_) change_summary_.fetch_or(bit, std::memory_order_relaxed);
      }
    }
    s.SendQueued();
  } catch (const std::exception& e) {
    Write_log(std::string(" except in TIecPUServ.SendNewTsTitClient_p - ") + e.what(), "id104_except.txt");
  } catch (...) {
    Write_log(" except in TIecPUServ.SendNewTsTitClient_p - ", "id104_except.txt");
  }
}

void TIecPUServ::SendNewTsTit() {
  for (int slot = 0; slot < kIec104Slots; ++slot) ServeSlot(slot);
}

}  // namespace tamrel
