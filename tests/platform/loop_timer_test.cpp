#include <gtest/gtest.h>

#include "tests/support/wait.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/loop.h"
#include "platform/timer.h"
#include "tests/support/tempdir.h"

namespace tamrel::platform {
namespace {

using namespace std::chrono_literals;

using RunningLoop = test::RunningLoopOf<Loop>;

using ::tamrel::test::WaitFor;

TEST(Loop, SyncRunsOnTheLoopAndInlineOnItsOwnThread) {
  RunningLoop rl;
  std::thread::id ran_on;
  ASSERT_TRUE(rl.loop.sync([&] { ran_on = std::this_thread::get_id(); }));
  EXPECT_EQ(ran_on, rl.th.get_id());
  // A sync from inside a handler runs at once instead of waiting for itself.
  bool inner = false;
  ASSERT_TRUE(rl.loop.sync([&] {
    EXPECT_TRUE(rl.loop.in_loop());
    EXPECT_TRUE(rl.loop.sync([&] { inner = true; }));
  }));
  EXPECT_TRUE(inner);
  EXPECT_FALSE(rl.loop.in_loop());
}

TEST(Loop, SyncReturnsFalseOnceShuttingDownAndWhileWaiting) {
  // Nobody runs this loop: a waiting sync must be released by the shutdown.
  Loop loop;
  std::atomic<bool> ran{false}, returned{false}, result{true};
  std::thread t([&] {
    result = loop.sync([&] { ran = true; });
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned);
  loop.shutdown();
  t.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(loop.sync([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(Loop, HandlerExceptionIsLoggedAndTheLoopGoesOn) {
  test::TempProgramDir dir;
  RunningLoop rl;
  rl.loop.post([] { throw std::runtime_error("boom"); });
  bool after = false;
  ASSERT_TRUE(rl.loop.sync([&] { after = true; }));
  EXPECT_TRUE(after);
  const std::string log = dir.Read("error_s.log");
  // "<dd.mm.yyyy hh:nn:ss>: boom . Class Name = std::runtime_error"
  EXPECT_NE(log.find(": boom . Class Name = std::runtime_error\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.size(), 19 + std::string(": boom . Class Name = std::runtime_error\r\n").size());
}

TEST(Loop, PollRunsOnlyWhatIsReady) {
  Loop loop;
  loop.attach_current_thread();
  int n = 0;
  loop.post([&] { ++n; });
  loop.post([&] { ++n; });
  EXPECT_EQ(loop.poll(), 2u);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(loop.poll(), 0u);  // nothing waits: returns at once
}

TEST(Timer, FiresOnItsLoopOnlyAndNeverOverlaps) {
  RunningLoop rl;
  std::atomic<int> inside{0}, max_inside{0}, fired{0};
  std::atomic<bool> wrong_thread{false};
  Timer t(rl.loop, 5, [&] {
    if (std::this_thread::get_id() != rl.th.get_id()) wrong_thread = true;
    int now = ++inside;
    if (now > max_inside) max_inside = now;
    std::this_thread::sleep_for(15ms);  // longer than the interval
    --inside;
    ++fired;
  });
  t.enable();
  ASSERT_TRUE(WaitFor([&] { return fired >= 5; }));
  t.disable();
  EXPECT_EQ(max_inside, 1);
  EXPECT_FALSE(wrong_thread);
}

TEST(Timer, NoBacklogAfterASlowHandler) {
  // A handler that takes 10 intervals does not cause a burst of catch-up firings: the next
  // firing is one interval after the handler ended.
  RunningLoop rl;
  std::vector<std::chrono::steady_clock::time_point> starts, ends;
  std::mutex mu;
  std::atomic<int> fired{0};
  Timer t(rl.loop, 20, [&] {
    auto s = std::chrono::steady_clock::now();
    if (fired == 0) std::this_thread::sleep_for(200ms);
    std::lock_guard<std::mutex> g(mu);
    starts.push_back(s);
    ends.push_back(std::chrono::steady_clock::now());
    ++fired;
  });
  t.enable();
  ASSERT_TRUE(WaitFor([&] { return fired >= 3; }));
  t.disable();
  std::lock_guard<std::mutex> g(mu);
  for (size_t i = 1; i < starts.size(); ++i)
    EXPECT_GE(starts[i] - ends[i - 1], 19ms) << "firing " << i;
}

// A fixed-rate timer keeps its pace whatever its handler takes, and a handler that overran
// several intervals skips the firings it missed instead of catching them up.
TEST(Timer, FixedRateKeepsItsPace) {
  RunningLoop rl;
  std::vector<std::chrono::steady_clock::time_point> starts;
  std::mutex mu;
  std::atomic<int> fired{0};
  Timer t(rl.loop, 60, [&] {
    {
      std::lock_guard<std::mutex> g(mu);
      starts.push_back(std::chrono::steady_clock::now());
    }
    const int n = fired;
    std::this_thread::sleep_for(n < 5 ? 30ms : n == 5 ? 200ms : 5ms);
    ++fired;
  });
  t.set_fixed_rate(true);
  t.enable();
  ASSERT_TRUE(WaitFor([&] { return fired >= 12; }, 5s));
  t.disable();
  std::lock_guard<std::mutex> g(mu);
  // Five periods of 60 ms: a timer re-armed after its 30 ms handler takes 90 ms or more. The
  // bounds leave room for a firing skipped, or a first firing late, on a loaded machine.
  const auto first_five = starts[5] - starts[0];
  EXPECT_LT(first_five, 5 * 80ms);
  EXPECT_GE(first_five, 5 * 50ms);
  // After the 200 ms handler: no burst of catch-up firings (they would come 5 ms apart).
  for (size_t i = 7; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], 20ms) << "firing " << i;
}

TEST(Timer, ReArmedAfterAnException) {
  test::TempProgramDir dir;
  RunningLoop rl;
  std::atomic<int> fired{0};
  Timer t(rl.loop, 5, [&] {
    ++fired;
    throw std::logic_error("step failed");
  });
  t.enable();
  ASSERT_TRUE(WaitFor([&] { return fired >= 3; }));
  t.disable();
  EXPECT_TRUE(t.enabled() == false);
  EXPECT_NE(dir.Read("error_s.log").find("step failed . Class Name = std::logic_error"), std::string::npos);
}

TEST(Timer, DisableFromAnotherThreadWaitsForTheRunningHandler) {
  RunningLoop rl;
  std::atomic<bool> in_handler{false}, handler_done{false};
  std::atomic<int> fired{0};
  Timer t(rl.loop, 5, [&] {
    in_handler = true;
    std::this_thread::sleep_for(100ms);
    handler_done = true;
    ++fired;
  });
  t.enable();
  ASSERT_TRUE(WaitFor([&] { return in_handler.load(); }));
  t.disable();  // from the test thread
  EXPECT_TRUE(handler_done);
  const int after = fired;
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(fired, after) << "fired after disable";
}

TEST(Timer, EnableFromAnotherThreadAndSelfToggleInTheHandler) {
  RunningLoop rl;
  std::atomic<int> fired{0};
  Timer* self = nullptr;
  Timer t(rl.loop, 5, [&] {
    // The classic pattern: the handler disables and re-enables its own timer.
    self->disable();
    ++fired;
    self->enable();
  });
  self = &t;
  EXPECT_FALSE(t.enabled());
  std::thread other([&] { t.enable(); });
  other.join();
  ASSERT_TRUE(WaitFor([&] { return fired >= 4; }));
  t.disable();
  const int after = fired;
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(fired, after);
}

TEST(Timer, IntervalChangeAndDisabledTimerNeverFires) {
  RunningLoop rl;
  std::atomic<int> fired{0};
  Timer t(rl.loop, 10000, [&] { ++fired; });
  t.enable();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(fired, 0);
  t.set_interval(5);  // restarts from now with the short interval
  ASSERT_TRUE(WaitFor([&] { return fired >= 2; }));
  t.disable();
  Timer never(rl.loop, 1, [&] { fired = -1000; });
  std::this_thread::sleep_for(20ms);
  EXPECT_GE(fired, 2);
}

TEST(Timer, PolledLoopFiresOnlyDuringPoll) {
  Loop loop;
  loop.attach_current_thread();
  int fired = 0;
  Timer t(loop, 5, [&] { ++fired; });
  t.enable();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(fired, 0);
  for (int i = 0; i < 10 && fired == 0; ++i) {
    loop.poll();
    std::this_thread::sleep_for(10ms);
  }
  loop.poll();
  EXPECT_GE(fired, 1);
  t.disable();
}

}  // namespace
}  // namespace tamrel::platform
