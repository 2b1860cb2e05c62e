/*
 * Stores alarm history entries in the fixed ring, taking each kind's switch and time-out from the
 * configuration, and reads them back oldest first from a locked copy.
 */
#include "archive/history_ring.h"

#include "core/config.h"

namespace tamrel {

namespace {
constexpr int kAlwaysTimeOut = 10000;
}

// Maps state codes 0..3 to entries 1..4, 11 and 13 to 5, 10 and 12 to 6, and any other code to 0.
int HistoryKindEntry(int kind) {
  switch (kind) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 3;
    case 3: return 4;
    case 11:
    case 13: return 5;
    case 10:
    case 12: return 6;
    default: return 0;
  }
}

bool THistoryRing::Add_history_alarm(const THistory_Alarms& entry) {
  THistory_Alarms copy = entry;
  const int k = HistoryKindEntry(entry.importance);
  if (k > 0) {
    const THistory_alarm_cfg& cfg = Config().History_alarms_cfg[static_cast<size_t>(k)];
    if (!cfg.enable) return false;
    copy.timeOut = cfg.timeOut;
  } else {
    copy.timeOut = kAlwaysTimeOut;
  }
  std::lock_guard<std::mutex> g(mu_);
  // The id wraps from 30 to 1 and the position from 15 to 1, so the 16th entry overwrites slot 1
  // with id 16.
  if (++s_.id > kMaxId) s_.id = 1;
  if (++s_.pos > kSlots) s_.pos = 1;
  copy.id = s_.id;
  s_.slots[static_cast<size_t>(s_.pos)] = std::move(copy);
  return true;
}

THistoryRing::State THistoryRing::Snapshot() const {
  std::lock_guard<std::mutex> g(mu_);
  return s_;
}

std::vector<THistory_Alarms> THistoryRing::InOrder() const {
  const State s = Snapshot();
  std::vector<THistory_Alarms> out;
  if (s.pos == 0) return out;
  // Slots after the position hold older entries once the ring has wrapped.
  for (int k = 1; k <= kSlots; ++k) {
    // Starts after the newest slot: with pos 4 the order is 5..15, then 1..4; slots whose id is 0
    // are skipped.
    const int slot = (s.pos + k - 1) % kSlots + 1;
    if (s.slots[static_cast<size_t>(slot)].id != 0) out.push_back(s.slots[static_cast<size_t>(slot)]);
  }
  return out;
}

}  // namespace tamrel
