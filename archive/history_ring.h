// The short alarm history: a ring of 15 entries (slots 1..15, slot 0 never used) with cyclic
// ids 1..30, written by the alarm pass and by every thread that runs the change fan-out. One
// writer at a time: the slot, the position and the id change together under the ring's lock.
// Each kind of entry (its state code) can be switched off and carries a display time-out from
// the project file's history settings.
#pragma once
#include <array>
#include <mutex>
#include <vector>

#include "core/consumers.h"

namespace tamrel {

class THistoryRing {
 public:
  static constexpr int kSlots = 15;
  static constexpr int kMaxId = 30;

  // Stores a copy unless its kind is switched off; true when stored.
  bool Add_history_alarm(const THistory_Alarms& entry);

  // The ring as it stands: slots 0..15, with the position and id of the last entry.
  struct State {
    std::array<THistory_Alarms, kSlots + 1> slots{};
    int pos = 0;
    int id = 0;
  };
  State Snapshot() const;
  // The stored entries, oldest first.
  std::vector<THistory_Alarms> InOrder() const;

 private:
  mutable std::mutex mu_;
  State s_;
};

// The history-settings entry (1..6) of a kind, 0 for kinds that are always stored.
int HistoryKindEntry(int kind);

}  // namespace tamrel
