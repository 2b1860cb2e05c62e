/*
 * Keeps a bounded first-in, first-out list of point events and, beside it, a count of waiting
 * events for each point. Push evicts the oldest event when the list is full and counts it as lost.
 * Pop and Clear end a loss spell once the list is empty, and TakeLossReport then hands the count
 * out once.
 */
#include "core/discrete_events.h"

namespace tamrel {

void DiscreteEventQueue::Push(const DiscreteEvent& e) {
  if (e.point < 0) return;
  if (capacity_ == 0) {
    ++lost_;
    return;
  }
  if (events_.size() >= capacity_) {
    --waiting_[static_cast<size_t>(events_.front().point)];
    events_.pop_front();
    ++lost_;
    // A new eviction reopens the spell, so the report waits until this backlog has also drained.
    spell_over_ = false;
  }
  if (static_cast<size_t>(e.point) >= waiting_.size()) waiting_.resize(static_cast<size_t>(e.point) + 1, 0);
  ++waiting_[static_cast<size_t>(e.point)];
  events_.push_back(e);
}

bool DiscreteEventQueue::Pop() {
  if (events_.empty()) return false;
  const int left = --waiting_[static_cast<size_t>(events_.front().point)];
  events_.pop_front();
  if (lost_ > 0 && events_.empty()) spell_over_ = true;
  return left == 0;
}

int DiscreteEventQueue::Waiting(int point) const {
  return point >= 0 && static_cast<size_t>(point) < waiting_.size() ? waiting_[static_cast<size_t>(point)] : 0;
}

size_t DiscreteEventQueue::Clear() {
  const size_t dropped = events_.size();
  events_.clear();
  waiting_.assign(waiting_.size(), 0);
  if (lost_ > 0) spell_over_ = true;
  return dropped;
}

size_t DiscreteEventQueue::TakeLossReport() {
  if (!spell_over_) return 0;
  const size_t n = lost_;
  lost_ = 0;
  spell_over_ = false;
  return n;
}

}  // namespace tamrel
