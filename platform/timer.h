// A periodic timer on a loop with the semantics of a window-message timer: it fires on its
// loop only, never overlaps itself, keeps no backlog (re-armed at now + interval after each
// firing, also after an exception) and can be enabled, disabled and re-timed from any
// thread. A disable from another thread returns only when a running handler has finished.
// A fixed-rate timer instead fires every interval from its enabling, whatever its handler
// takes; a firing it missed is skipped, not caught up.
#pragma once
#include <functional>
#include <memory>

#include "platform/loop.h"

namespace tamrel::platform {

class Timer {
 public:
  Timer(Loop& loop, int interval_ms, std::function<void()> handler, bool enabled = false);
  // Disables the timer (waiting for a running handler when called off the loop).
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Enabling an enabled timer changes nothing; disabling drops the pending firing.
  void set_enabled(bool on);
  void enable() { set_enabled(true); }
  void disable() { set_enabled(false); }
  bool enabled() const;
  // A new interval restarts an enabled timer from now.
  void set_interval(int interval_ms);
  int interval() const;
  // Replaces the handler (used before enabling).
  void set_handler(std::function<void()> handler);
  // Fires at enable + n × interval (used before enabling).
  void set_fixed_rate(bool on);

  struct State;

 private:
  Loop& loop_;
  std::shared_ptr<State> st_;
};

}  // namespace tamrel::platform
