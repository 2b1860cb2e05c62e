#include "platform/timer.h"

#include <asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tamrel::platform {

struct Timer::State {
  State(Loop& l, int iv, std::function<void()> h)
      : loop(l), interval(iv), handler(std::make_shared<std::function<void()>>(std::move(h))),
        timer(l.context()) {}
  Loop& loop;
  std::mutex mu;
  std::condition_variable cv;
  bool enabled = false;
  int interval;
  uint64_t gen = 0;
  bool running = false;
  std::thread::id running_thread;
  std::shared_ptr<std::function<void()>> handler;
  bool fixed_rate = false;
  std::chrono::steady_clock::time_point due{};  // the next firing of a fixed-rate timer (loop only)
  asio::steady_timer timer;  // used on the loop only
};

namespace {

constexpr int kGridMs = 16;
constexpr int kGridMinInterval = 32;

void Fire(const std::shared_ptr<Timer::State>& st, uint64_t gen);

// On the loop: waits one interval from now (a fixed-rate timer: from its last due time) for
// generation gen; `first` marks the arming by an enable.
void Arm(const std::shared_ptr<Timer::State>& st, uint64_t gen, bool first = false) {
  int iv;
  bool fixed;
  {
    std::lock_guard<std::mutex> g(st->mu);
    if (!st->enabled || st->gen != gen) return;
    iv = st->interval;
    fixed = st->fixed_rate;
  }
  if (iv <= 0) return;
  using clock = std::chrono::steady_clock;
  const auto now = clock::now();
  clock::time_point target = now + std::chrono::milliseconds(iv);
  if (fixed) {
    if (!first) {
      target = st->due + std::chrono::milliseconds(iv);
      // A handler that overran skips the firings it missed.
      while (target <= now) target += std::chrono::milliseconds(iv);
    }
    st->due = target;
  } else if (iv >= kGridMinInterval) {
    // Timers of this length fire on a common 16 ms grid (the resolution of a message
    // timer): timers due close together share one wake-up, which keeps an idle process
    // cheap. The firing is at most 1 ms early and less than one grid step late.
    const auto t = (target - std::chrono::milliseconds(1)).time_since_epoch();
    const auto g = std::chrono::duration_cast<clock::duration>(std::chrono::milliseconds(kGridMs));
    target = clock::time_point(((t + g - clock::duration(1)) / g) * g);
  }
  st->timer.expires_at(target);
  st->timer.async_wait([st, gen](const std::error_code& ec) {
    if (ec) return;
    Fire(st, gen);
  });
}

void Fire(const std::shared_ptr<Timer::State>& st, uint64_t gen) {
  std::shared_ptr<std::function<void()>> h;
  {
    std::lock_guard<std::mutex> g(st->mu);
    if (!st->enabled || st->gen != gen) return;
    st->running = true;
    st->running_thread = std::this_thread::get_id();
    h = st->handler;
  }
  RunGuarded(*h);
  bool rearm;
  {
    std::lock_guard<std::mutex> g(st->mu);
    st->running = false;
    st->running_thread = {};
    // A handler that disabled and enabled its own timer started a new generation, which
    // is already armed by that enable.
    rearm = st->enabled && st->gen == gen;
  }
  st->cv.notify_all();
  if (rearm) Arm(st, gen);
}

}  // namespace

Timer::Timer(Loop& loop, int interval_ms, std::function<void()> handler, bool enabled)
    : loop_(loop), st_(std::make_shared<State>(loop, interval_ms, std::move(handler))) {
  if (enabled) set_enabled(true);
}

Timer::~Timer() { set_enabled(false); }

void Timer::set_enabled(bool on) {
  auto st = st_;
  std::unique_lock<std::mutex> lk(st->mu);
  if (on) {
    if (st->enabled) return;
    st->enabled = true;
    const uint64_t g = ++st->gen;
    lk.unlock();
    loop_.post([st, g] { Arm(st, g, true); });
    return;
  }
  const bool was = st->enabled;
  st->enabled = false;
  ++st->gen;
  if (st->running && st->running_thread != std::this_thread::get_id() && !loop_.in_loop())
    st->cv.wait(lk, [&] { return !st->running; });
  lk.unlock();
  if (was) loop_.post([st] { st->timer.cancel(); });
}

bool Timer::enabled() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->enabled;
}

void Timer::set_interval(int interval_ms) {
  auto st = st_;
  std::unique_lock<std::mutex> lk(st->mu);
  if (st->interval == interval_ms) return;
  st->interval = interval_ms;
  if (!st->enabled) return;
  const uint64_t g = ++st->gen;
  lk.unlock();
  loop_.post([st, g] {
    st->timer.cancel();
    Arm(st, g, true);
  });
}

int Timer::interval() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->interval;
}

void Timer::set_fixed_rate(bool on) {
  std::lock_guard<std::mutex> g(st_->mu);
  st_->fixed_rate = on;
}

void Timer::set_handler(std::function<void()> handler) {
  std::lock_guard<std::mutex> g(st_->mu);
  st_->handler = std::make_shared<std::function<void()>>(std::move(handler));
}

}  // namespace tamrel::platform
