// Concurrency tests of the tag store; built and run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/find_val.h"
#include "core/numfmt.h"
#include "core/tag.h"
#include "core/tag_maintenance.h"
#include "core/value_path.h"
#include "tests/support/tag_fixture.h"

namespace tamrel {
namespace {

using namespace std::chrono_literals;

// Takes the lock, waiting as long as a test may.
bool Take(TSectionTx& s) { return s.EnterUntil(std::chrono::steady_clock::now() + 10s); }

// The holder may enter again; each entry needs its own Leave, and while any level is held,
// TryEnter from another thread fails.
TEST(SectionTx, RecursiveForItsHolder) {
  TSectionTx s;
  ASSERT_TRUE(Take(s));
  ASSERT_TRUE(Take(s));
  EXPECT_TRUE(s.HeldByMe());
  s.Leave();
  EXPECT_TRUE(s.Held());  // one level still held
  std::atomic<bool> other{false};
  std::thread th([&] { other = s.TryEnter(); });
  th.join();
  EXPECT_FALSE(other);
  s.Leave();
  EXPECT_FALSE(s.Held());
}

// Leave and ForceRelease on a free lock do nothing, and a Leave from a thread that is not the
// holder leaves the hold in place.
TEST(SectionTx, ReleaseWhenFreeOrNotHeldIsHarmless) {
  TSectionTx s;
  s.Leave();
  s.ForceRelease();
  EXPECT_FALSE(s.Held());
  ASSERT_TRUE(Take(s));
  std::thread th([&] { s.Leave(); });  // a Leave from a non-holder does not steal the lock
  th.join();
  EXPECT_TRUE(s.HeldByMe());
  s.Leave();
  EXPECT_FALSE(s.Held());
}

// ForceRelease from a third thread lets the blocked waiter in. The first holder's later Leave must
// not end the waiter's hold, so the lock stays held until the waiter leaves.
TEST(SectionTx, ForcedReleaseFromAnotherThreadWakesWaiters) {
  TSectionTx s;
  std::atomic<bool> holder_done{false};
  std::thread holder([&] {
    Take(s);
    while (!holder_done) std::this_thread::sleep_for(1ms);
    s.Leave();  // its hold was forced away meanwhile: must not release the waiter's hold
  });
  while (!s.Held()) std::this_thread::sleep_for(1ms);
  std::atomic<bool> waiter_in{false};
  std::atomic<bool> waiter_release{false};
  std::thread waiter([&] {
    Take(s);
    waiter_in = true;
    while (!waiter_release) std::this_thread::sleep_for(1ms);
    s.Leave();
  });
  // Twenty milliseconds give the waiter time to block; if it were in by now, the lock would not be
  // exclusive.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waiter_in);
  s.ForceRelease();  // from a third thread (this one)
  while (!waiter_in) std::this_thread::sleep_for(1ms);
  holder_done = true;
  holder.join();
  EXPECT_TRUE(s.Held());  // still the waiter's
  waiter_release = true;
  waiter.join();
  EXPECT_FALSE(s.Held());
}

TEST(SectionTx, AWaitForALockHeldByAnotherEndsAtItsDeadline) {
  TSectionTx s;
  std::atomic<bool> release{false};
  std::thread holder([&] {
    Take(s);
    while (!release) std::this_thread::sleep_for(1ms);
    s.Leave();
  });
  while (!s.Held()) std::this_thread::sleep_for(1ms);
  const auto t0 = std::chrono::steady_clock::now();
  // On a lock held elsewhere, EnterUntil fails no earlier than its deadline; the 1 s upper bound
  // allows for scheduling delay.
  EXPECT_FALSE(s.EnterUntil(t0 + 100ms));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 1s);
  EXPECT_FALSE(s.HeldByMe());
  release = true;
  holder.join();
  EXPECT_TRUE(s.EnterUntil(std::chrono::steady_clock::now()));  // free: no wait at all
  s.Leave();
}

TEST(SectionTx, TheWaitsOfOneScopeShareOneDeadline) {
  using Clock = std::chrono::steady_clock;
  const auto before = Clock::now();
  // Outside any TagLockWaitScope, the deadline is now plus kTagLockWaitMs, with 100 ms allowed for
  // delay.
  const auto free_wait = TagLockDeadline() - before;
  EXPECT_GE(free_wait, std::chrono::milliseconds(kTagLockWaitMs));
  EXPECT_LT(free_wait, std::chrono::milliseconds(kTagLockWaitMs) + 100ms);
  TagLockWaitScope outer;
  const auto deadline = TagLockDeadline();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(TagLockDeadline(), deadline) << "a later wait has no more time";
  {
    TagLockWaitScope inner;  // an inner scope does not extend it
    EXPECT_EQ(TagLockDeadline(), deadline);
  }
  EXPECT_EQ(TagLockDeadline(), deadline);
}

// EnterSectionTx sets section_tx_is_entered and records the clock time. SectionTxAgeMs counts from
// it on the fake clock: 2500 ms advanced gives 2500.
TEST(SectionTx, RecordsWhenTaken) {
  FakeClock clock;
  ScopedClock sc(clock);
  Tx2 t;
  t.EnterSectionTx();
  EXPECT_TRUE(t.section_tx_is_entered);
  EXPECT_DOUBLE_EQ(t.last_time_enter_to_section_tx.load(), clock.Now());
  clock.AdvanceMs(2500);
  EXPECT_EQ(t.SectionTxAgeMs(), 2500);
  t.LeaveSectionTx();
  EXPECT_FALSE(t.section_tx_is_entered);
  EXPECT_FALSE(t.section_tx.Held());
}

// SetUp installs the spy so consumer calls are recorded; Count counts recorded calls beginning
// with prefix (rfind at 0 is a starts-with test).
class StressTest : public test::TagTableTest {
 protected:
  void SetUp() override { spy_.Install(); }
  int Count(const std::string& prefix) {
    int k = 0;
    for (auto& c : spy_.Calls())
      if (c.rfind(prefix, 0) == 0) ++k;
    return k;
  }
  test::SpyConsumers spy_;
};

// Six threads store the same new text into one tag at once, yet Write_MB_images must be called
// exactly once per round.
TEST_F(StressTest, ConcurrentStoresOfOneTextFanOutOnce) {
  int n = AddTag("T", kSlotOpcDa);
  Tag(n).MB_TypeReg = 4;
  Load();
  for (int round = 0; round < 50; ++round) {
    spy_.Clear();
    const std::string v = std::to_string(round);
    std::vector<std::thread> ths;
    for (int i = 0; i < 6; ++i)
      ths.emplace_back([&] { Set_val_from_source("T", n, v, 192, 1, 1); });
    for (auto& th : ths) th.join();
    EXPECT_EQ(Count("Write_MB_images"), 1) << round;
  }
}

// Every tag-1 text starts with '1' and every tag-2 text with '2', so the reader can match the
// number, name and text of one record.
TEST_F(StressTest, CurrentChangeRecordIsNeverTorn) {
  // Two tags change at once on two threads; a reader must always see a name with its own
  // text.
  Core().Cur_change_enabled = true;
  for (const char* name : {"A", "B"}) {
    int n = AddTag(name, kSlotOpcDa);
    Tag(n).Reg_Name = "R";
    Tag(n).Obj_Rus_Name = "О";
    Tag(n).Obj_Eng_Name = "O";
  }
  Load();
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int n : {1, 2}) {
    writers.emplace_back([&, n] {
      const std::string prefix = n == 1 ? "1" : "2";
      for (int i = 0; i < 20000; ++i)
        Set_val_from_source(Tag(n).perem, n, prefix + std::to_string(i % 100 + 100), 192, 1, 1);
    });
  }
  std::thread reader([&] {
    while (!stop) {
      TCurChange cc = Core().CurChange();
      if (cc.Cur_change_n == 0) continue;
      ASSERT_EQ(cc.Cur_change_text[0] - '0', cc.Cur_change_n);
      ASSERT_EQ(cc.Cur_change_name, cc.Cur_change_n == 1 ? "A" : "B");
    }
  });
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
}

// Counts fan-outs without recording them.
class CountingImages : public IModbusImages {
 public:
  // Called from many storing threads at once, hence the atomic counter.
  void Write_MB_images(int, const std::string&) override { calls.fetch_add(1); }
  std::atomic<long> calls{0};
};

// 8 storing threads: four into one shared internal tag and one shared OPC DA tag, four into
// tags of their own; readers snapshot and look names up; a command thread writes the shared
// internal tag; a watchdog thread force-releases its lock now and then.
TEST(Stress, StoresReadersCommandsAndForcedReleases) {
  // Starts from an empty store and default consumers. The tags are filled into Tx_arr directly,
  // and EndLoad is given 2 + kOwn = 6.
  Core().Reset();
  Consumers().ResetAll();
  CountingImages images;
  Consumers().modbus_images.Set(&images);
  Core().Cur_change_enabled = true;
  const int kOwn = 4;
  auto add = [](int n, const std::string& name, uint8_t slot) {
    Tx2& t = Core().Tx_arr[n];
    t.perem = name;
    t.slot = slot;
    t.MB_TypeReg = 4;
    t.Reg_Name = "R";
    t.Obj_Rus_Name = "O";
    t.Obj_Eng_Name = "O";
  };
  add(1, "SharedI", kSlotInternal);
  add(2, "SharedDA", kSlotOpcDa);
  for (int i = 0; i < kOwn; ++i) add(3 + i, "Own" + std::to_string(i), i % 2 ? kSlotOpcUaClient : kSlotDevice);
  Core().EndLoad(2 + kOwn);

  std::atomic<bool> stop{false};
  std::atomic<long> bad_snapshots{0};
  std::vector<std::thread> ths;
  const int kStores = 20000;
  for (int w = 0; w < 8; ++w) {
    ths.emplace_back([&, w] {
      // w 0 and 1 store into tag 1 (SharedI), w 2 and 3 into tag 2 (SharedDA), and w 4 to 7 into
      // tags 3 to 6.
      int n = w < 2 ? 1 : w < 4 ? 2 : 3 + (w - 4);
      const std::string name = Core().Tx_arr[n].perem;
      for (int i = 0; i < kStores; ++i)
        Set_val_from_source(name, n, std::to_string((i * 7 + w) % 1000), 192, 45000, 45000);
    });
  }
  for (int r = 0; r < 2; ++r) {
    ths.emplace_back([&] {
      while (!stop) {
        for (int n = 1; n <= 2 + kOwn; ++n) {
          TagSnapshot s = Core().Tx_arr[n].Snapshot();
          double v;
          // A snapshot of that quality whose text does not parse, or does not equal its AsFloat,
          // is counted; the test wants none.
          if (s.Quality == 192 && (!ParseNumber(s.Text, v) || v != s.AsFloat)) ++bad_snapshots;
        }
        TFind_Val f;
        Find_Val("SharedI", f);
        TFind_Val cur;
        Find_Val("Value", cur);
        (void)Core().OldVal(1);
      }
    });
  }
  ths.emplace_back([&] {
    int i = 0;
    while (!stop) SetNewValueToPerem("SharedI", std::to_string(2000 + (i++ % 100)));
  });
  ths.emplace_back([&] {
    while (!stop) {
      // Forces tag 1's lock away about every millisecond while stores and commands are using it.
      Core().Tx_arr[1].section_tx.ForceRelease();
      std::this_thread::sleep_for(1ms);
    }
  });
  // The first eight threads are the storers; only after they finish is stop set and the others
  // joined.
  for (int w = 0; w < 8; ++w) ths[w].join();
  stop = true;
  for (size_t i = 8; i < ths.size(); ++i) ths[i].join();
  EXPECT_EQ(bad_snapshots.load(), 0);
  EXPECT_GT(images.calls.load(), 0);
  // No tag lock may remain held once all threads end, despite the forced releases in between.
  for (int n = 1; n <= 2 + kOwn; ++n) EXPECT_FALSE(Core().Tx_arr[n].section_tx.Held()) << n;
  // images is a local object, so the consumer slot is reset before the test returns.
  Consumers().ResetAll();
  Core().Reset();
}

}  // namespace
}  // namespace tamrel
