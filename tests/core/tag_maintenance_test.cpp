/*
 * Covers three maintenance jobs on the tag table. Check_crit_sections logs a tag's transaction
 * lock that has been held too long and then releases it, TCritSectionsThread runs that sweep on
 * its own thread, and Drebezg_unblock lifts a blocked value once its quiet period has passed. The
 * tests drive the fixture's fake clock with AdvanceMs and Set, so each sweep sees exact lock ages
 * and exact spacing. Both sweeps run at most once per 60000 ms, so each test sets up or waits out
 * one sweep before it checks the next.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/codepage.h"
#include "core/tag.h"
#include "core/tag_maintenance.h"
#include "core/value_path.h"
#include "tests/support/tag_fixture.h"

namespace tamrel {
namespace {

class CritSectionsTest : public test::TagTableTest {
 protected:
  std::string Log() { return Cp1251ToUtf8(dir_.Read("crit_sect.txt")); }
};

TEST_F(CritSectionsTest, LockHeldLongerThan30SecondsIsLoggedAndReleased) {
  int a = AddTag("Old", kSlotInternal);
  int b = AddTag("Young", kSlotInternal);
  Load();
  // This first call sweeps at once and starts the minute that the next sweep has to wait out.
  Check_crit_sections();  // first sweep at once: nothing to do
  std::atomic<bool> stop{false};
  std::thread holder([&] {
    Tag(a).EnterSectionTx();
    while (!stop) std::this_thread::yield();
    Tag(a).LeaveSectionTx();  // released again by its holder: harmless
  });
  while (Tag(a).last_time_enter_to_section_tx.load() == 0) std::this_thread::yield();
  clock_.AdvanceMs(31000);
  Tag(b).EnterSectionTx();  // 29 s old at the next sweep
  clock_.AdvanceMs(29000);
  Check_crit_sections();  // 60 s after the first sweep: not yet due
  EXPECT_TRUE(Tag(a).section_tx.Held());
  // The sweep is now 60001 ms after the first one and so is due: Old, held for just over 60 s, is
  // past 30 s and is released, while Young, held for 29.001 s, is kept.
  clock_.AdvanceMs(1);
  Check_crit_sections();
  EXPECT_FALSE(Tag(a).section_tx.Held());
  EXPECT_FALSE(Tag(a).section_tx_is_entered);
  EXPECT_TRUE(Tag(b).section_tx.Held());
  const std::string log = Log();
  const size_t p1 = log.find(" Обнаружена несброшенная критическая секция Old");
  const size_t p2 = log.find(" сброшена критическая секция Old");
  ASSERT_NE(p1, std::string::npos);
  ASSERT_NE(p2, std::string::npos);
  EXPECT_LT(p1, p2);
  EXPECT_EQ(log.find("Young"), std::string::npos);
  // A minute later the young lock is 61 s old.
  clock_.AdvanceMs(60001);
  // This sweep is 60001 ms after the previous one and so is due, and Young has now been held well
  // past 30 s.
  Check_crit_sections();
  EXPECT_FALSE(Tag(b).section_tx.Held());
  EXPECT_NE(Log().find(" сброшена критическая секция Young"), std::string::npos);
  stop = true;
  holder.join();
  // The holder still calls LeaveSectionTx after the sweep has freed its lock, and the lock must
  // stay free after that.
  EXPECT_FALSE(Tag(a).section_tx.Held());
}

// Stamps 0 and 1 are both treated as no stamp: such a lock survives a sweep 120 s later, and
// crit_sect.txt is never written.
TEST_F(CritSectionsTest, NeverStampedLockIsNeverReleased) {
  int n = AddTag("T", kSlotInternal);
  Load();
  for (double stamp : {0.0, 1.0}) {
    // The lock is taken with TryEnter, and the flag and stamp are set by hand, because
    // EnterSectionTx would stamp the current clock time.
    ASSERT_TRUE(Tag(n).section_tx.TryEnter());
    Tag(n).section_tx_is_entered = true;
    Tag(n).last_time_enter_to_section_tx = stamp;
    clock_.AdvanceMs(120000);
    Check_crit_sections();
    EXPECT_TRUE(Tag(n).section_tx.Held()) << stamp;
    Tag(n).LeaveSectionTx();
  }
  EXPECT_FALSE(dir_.Exists("crit_sect.txt"));
}

// The watchdog on its own thread sweeps when its minute has come, whatever other threads do.
TEST_F(CritSectionsTest, TheWatchdogThreadSweepsOnItsOwn) {
  const int n = AddTag("Held", kSlotInternal);
  Load();
  test::LockHolder holder({&Tag(n)});
  // The held lock is 31 s old before the watchdog starts, so a sweep by the watchdog must release
  // it.
  clock_.AdvanceMs(31000);
  TCritSectionsThread watchdog;
  watchdog.Start();
  watchdog.Start();  // once is enough
  EXPECT_TRUE(watchdog.Running());
  // Real time is polled here for up to 3 s because the watchdog sweeps on its own schedule; the
  // fake clock is not advanced.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (Tag(n).section_tx.Held() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(Tag(n).section_tx.Held());
  EXPECT_NE(Log().find(" сброшена критическая секция Held"), std::string::npos) << Log();
  watchdog.Stop();
  EXPECT_FALSE(watchdog.Running());
  // A second Stop on a watchdog that is already stopped must return without hanging.
  watchdog.Stop();
}

class DrebezgUnblockTest : public test::TagTableTest {
 protected:
  void SetUp() override { spy_.Install(); }
  int Blocked(const std::string& name, int second, int real_value) {
    int n = AddTag(name, kSlotInternal);
    TagGuard g(Tag(n));
    Tdrebezg& d = Tag(n).drebezg(g);
    d.is_control_drebezg = true;
    d.value_is_blocked = true;
    d.Second = second;
    d.permiss_Count_of_operation = 3;
    d.Real_value_TS = real_value;
    d.Last_changed_time_good = clock_.Now();
    d.Last_changed_mono_ms = clock_.MonoMs();
    Tag(n).Text(g) = "??";
    Tag(n).Quality(g) = 0;
    return n;
  }
  test::SpyConsumers spy_;
};

TEST_F(DrebezgUnblockTest, ReleasesAfterTheQuietPeriodWithTheLastValue) {
  // A is blocked 5 s before B, and both have a 10 s quiet period; a release shows Real_value_TS as
  // the text with quality 192.
  int a = Blocked("A", 10, 1);
  clock_.AdvanceMs(5000);
  int b = Blocked("B", 10, 0);
  Load();
  {
    TagGuard g(Tag(a));
    // A source time is set before the sweep so that the test can check the release keeps it.
    Tag(a).Source_timestamp1(g) = 45000.1;
  }
  clock_.AdvanceMs(6000);  // A: 11 s quiet, B: 6 s
  Drebezg_unblock();
  TagSnapshot sa = Snap(a);
  EXPECT_EQ(sa.Text, "1");
  EXPECT_EQ(sa.Quality, 192);
  EXPECT_FALSE(sa.drebezg.value_is_blocked);
  EXPECT_DOUBLE_EQ(sa.Source_timestamp1, 45000.1);
  EXPECT_EQ(TextOf(b), "??");
  EXPECT_TRUE(Snap(b).drebezg.value_is_blocked);
  clock_.AdvanceMs(30000);
  Drebezg_unblock();  // not a minute since the last sweep
  EXPECT_TRUE(Snap(b).drebezg.value_is_blocked);
  clock_.AdvanceMs(30001);
  Drebezg_unblock();
  EXPECT_EQ(TextOf(b), "0");
  EXPECT_FALSE(Snap(b).drebezg.value_is_blocked);
}

// The quiet period and the sweep spacing are measured on the monotonic clock.
TEST_F(DrebezgUnblockTest, WallClockStepsChangeNothing) {
  const struct {
    const char* what;
    double wall_step_days;
    int64_t quiet_ms;
    bool released;
  } cases[] = {
      {"quiet 11 s", 0, 11000, true},
      {"wall clock a day back, quiet 11 s", -1, 11000, true},
      {"wall clock a day ahead, quiet 5 s", 1, 5000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Core().Reset();
    count_ = 0;
    clock_.AdvanceMs(61000);  // the previous case's sweep is a minute old
    int n = Blocked("A", 10, 1);
    Load();
    // The wall step, counted in days, moves only clock_.Now(); the monotonic milliseconds then
    // advance by quiet_ms, and the expected results depend on quiet_ms alone.
    clock_.Set(clock_.Now() + c.wall_step_days);
    clock_.AdvanceMs(c.quiet_ms);
    Drebezg_unblock();
    EXPECT_EQ(TextOf(n), c.released ? "1" : "??");
    EXPECT_EQ(Snap(n).drebezg.value_is_blocked, !c.released);
  }
}

TEST_F(DrebezgUnblockTest, IdleWithoutTheFilter) {
  int n = AddTag("T", kSlotInternal);
  {
    TagGuard g(Tag(n));
    Tag(n).drebezg(g).value_is_blocked = true;  // filter off: left alone
  }
  Load();
  // Even after 120 s, far past any sweep spacing, a tag with is_control_drebezg off keeps the text
  // it had from load.
  clock_.AdvanceMs(120000);
  Drebezg_unblock();
  EXPECT_EQ(TextOf(n), "???");
}

}  // namespace
}  // namespace tamrel
