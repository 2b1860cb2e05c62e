// The changes of single and double points that one master (an IEC 104 connection, an IEC 101
// channel) is still owed, each with its own state, quality and time, in the order they came:
// a trip and its reclose are two events even when no report went out in between. The queue
// is bounded; when it is full the oldest event goes and the loss is counted for one report
// per spell. It also counts the events waiting per point, so a sender knows whether a point's
// latest state is still on its way as an event.
//
// Not thread-safe: the server guards each queue with the lock of its point table, which the
// value hook and the sender hold anyway.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/datetime.h"

namespace tamrel {

struct DiscreteEvent {
  int point = 0;        // the server's index of the point
  int state = 0;        // single 0/1, double 0..3
  bool double_point = false;
  uint8_t quality = 0;  // IEC quality bits
  TDateTime time = 0;
};

class DiscreteEventQueue {
 public:
  static constexpr size_t kCapacity = 1000;

  explicit DiscreteEventQueue(size_t capacity = kCapacity) : capacity_(capacity) {}

  // Appends an event; a full queue first drops its oldest one.
  void Push(const DiscreteEvent& e);
  bool Empty() const { return events_.empty(); }
  size_t Size() const { return events_.size(); }
  const DiscreteEvent& Front() const { return events_.front(); }
  const DiscreteEvent& At(size_t i) const { return events_[i]; }
  // Takes the oldest event out; true when no other event of its point waits behind it.
  bool Pop();
  // Events of the point still waiting.
  int Waiting(int point) const;
  // Drops every event (a master that went away) and returns how many it dropped; the loss
  // report stays due.
  size_t Clear();
  // The count of events dropped in a spell that has ended (the queue was sent out to its end
  // or cleared), once; 0 otherwise.
  size_t TakeLossReport();

 private:
  size_t capacity_;
  std::deque<DiscreteEvent> events_;
  std::vector<int> waiting_;  // by point
  size_t lost_ = 0;
  bool spell_over_ = false;
};

}  // namespace tamrel
