/*
 * Tests Set_val_from_source, the entry that stores a value from a source into a tag, together with
 * the consumers it fans out to. Covered are how it normalises text and sets quality, which calls
 * it ignores, when an unchanged text stops it, how it treats a held transaction lock, how deep
 * nesting may go, and the bounce filter that blocks changes coming too often. ValueEntryTest
 * installs spy consumers so each fan-out call is recorded by name, and BounceFiltered resets the
 * table to a single filtered tag. Hooks set through Consumers() let a test throw from the fan-out
 * or nest stores on one thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/tag.h"
#include "core/value_path.h"
#include "tests/support/tag_fixture.h"

namespace tamrel {
namespace {

using test::SpyConsumers;

class ValueEntryTest : public test::TagTableTest {
 protected:
  void SetUp() override { spy_.Install(); }
  // rfind(prefix, 0) == 0 is a starts-with test, so this counts recorded calls whose text begins
  // with prefix.
  int CountCalls(const std::string& prefix) {
    int k = 0;
    for (auto& c : spy_.Calls())
      if (c.rfind(prefix, 0) == 0) ++k;
    return k;
  }
  // A fresh table with one tag whose bounce filter is on: a 10 s window, `permitted`
  // operations in it.
  int BounceFiltered(uint8_t slot, int permitted) {
    Core().Reset();
    count_ = 0;
    int n = AddTag("D", slot);
    Tag(n).MB_TypeReg = 0;
    Load();
    TagGuard g(Tag(n));
    Tdrebezg& d = Tag(n).drebezg(g);
    d.is_control_drebezg = true;
    d.Second = 10;
    d.permiss_Count_of_operation = permitted;
    return n;
  }
  SpyConsumers spy_;
};

struct NormCase {
  const char* in;
  const char* text;
  double as_float;  // the tag's AsFloat was 7 before the store
  int quality;
};

// The table traces normalisation. "True" and "False" become "1" and "0", while a lowercase "true"
// is kept as text with quality 0. Tiny values such as 1.5E-7 become "0", and so does "abcE-x",
// whereas a bare "E-5" is kept with quality 0. " 3 " keeps its blanks but reads as 3, and "1,5"
// does not read as a number. Wherever quality ends at 0, AsFloat keeps its earlier 7.
TEST_F(ValueEntryTest, NormalisesTextAndSetsQuality) {
  const NormCase cases[] = {
      {"True", "1", 1, 192},     {"False", "0", 0, 192},     {"true", "true", 7, 0},
      {"1.5E-7", "0", 0, 192},   {"-3E-12", "0", 0, 192},    {"1E5", "1E5", 100000, 192},
      {"??", "??", 7, 0},        {"12.5", "12.5", 12.5, 192}, {"E-5", "E-5", 7, 0},
      {"abcE-x", "0", 0, 192},   {"-12345", "-12345", -12345, 192},
      {" 3 ", " 3 ", 3, 192},    {"1,5", "1,5", 7, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Core().Reset();
    count_ = 0;
    int n = AddTag("T", kSlotOpcDa);
    Load();
    {
      TagGuard g(Tag(n));
      Tag(n).AsFloat(g) = 7;
    }
    // The source always passes quality 192; the stored quality drops to 0 only in the rows whose
    // text does not read as a number.
    Set_val_from_source("T", n, c.in, 192, 45000.25, 45000.26);
    TagSnapshot s = Snap(n);
    EXPECT_EQ(s.Text, c.text);
    EXPECT_EQ(s.AsFloat, c.as_float);
    EXPECT_EQ(s.Quality, c.quality);
    EXPECT_TRUE(s.is_set_val);
    // OldVal holds the normalised text, not the raw input.
    EXPECT_EQ(Core().OldVal(n), c.text);
  }
}

TEST_F(ValueEntryTest, WrongNumberOrNameStoresNothing) {
  int n = AddTag("Tag1", kSlotOpcDa);
  AddTag("Other", kSlotOpcDa);
  Load();
  Core().Tx_arr[3].perem = "Beyond";  // above Kol_tx
  // Each call is refused: number 0, a name that differs only in case, the number of a different
  // tag, a number above Kol_tx, and a negative number; both name and number have to match a loaded
  // tag.
  Set_val_from_source("Tag1", 0, "5", 192, 1, 1);
  Set_val_from_source("tag1", n, "5", 192, 1, 1);
  Set_val_from_source("Tag1", 2, "5", 192, 1, 1);
  Set_val_from_source("Beyond", 3, "5", 192, 1, 1);
  Set_val_from_source("Tag1", -1, "5", 192, 1, 1);
  EXPECT_FALSE(Snap(n).is_set_val);
  EXPECT_EQ(Snap(n).Text, "???");
  EXPECT_FALSE(Snap(3).is_set_val);
  EXPECT_TRUE(spy_.Calls().empty());
}

// MB_TypeReg 4 makes a change fan out to Write_MB_images; the same text again makes no second
// call, and "5.0" is compared as text, so it does fan out.
TEST_F(ValueEntryTest, UnchangedTextEndsTheRoad) {
  int n = AddTag("T", kSlotOpcDa);
  Tag(n).MB_TypeReg = 4;
  Load();
  Set_val_from_source("T", n, "5", 192, 45000.1, 45000.1);
  EXPECT_EQ(CountCalls("Write_MB_images"), 1);
  Set_val_from_source("T", n, "5", 192, 45000.2, 45000.2);
  EXPECT_EQ(CountCalls("Write_MB_images"), 1);
  EXPECT_DOUBLE_EQ(Snap(n).Source_timestamp1, 45000.1);  // not touched by the unchanged store
  Set_val_from_source("T", n, "5.0", 192, 45000.3, 45000.3);  // "5.0" differs from "5"
  EXPECT_EQ(CountCalls("Write_MB_images"), 2);
}

// With quality 0 neither time stamp is stored, and a later store with quality 0 keeps the stamps
// of the last store that had good quality.
TEST_F(ValueEntryTest, TimeStampsOnlyForQualityAboveZero) {
  int n = AddTag("T", kSlotOpcDa);
  Load();
  Set_val_from_source("T", n, "1", 0, 45000.1, 45000.2);
  EXPECT_EQ(Snap(n).Source_timestamp1, 0);
  EXPECT_EQ(Snap(n).Server_timestamp1, 0);
  Set_val_from_source("T", n, "2", 192, 45000.1, 45000.2);
  EXPECT_DOUBLE_EQ(Snap(n).Source_timestamp1, 45000.1);
  EXPECT_DOUBLE_EQ(Snap(n).Server_timestamp1, 45000.2);
  Set_val_from_source("T", n, "3", 0, 45001.1, 45001.2);
  EXPECT_DOUBLE_EQ(Snap(n).Source_timestamp1, 45000.1);
}

// A text containing '?' leaves Last_good_value_d at 4.5 from the last numeric store.
TEST_F(ValueEntryTest, LastGoodValueSkipsTextsWithQuestionMark) {
  int n = AddTag("T", kSlotOpcDa);
  Load();
  Set_val_from_source("T", n, "4.5", 192, 1, 1);
  Set_val_from_source("T", n, "??", 0, 1, 1);
  EXPECT_EQ(Snap(n).Last_good_value_d, 4.5);
  Set_val_from_source("T", n, "abc", 0, 1, 1);
  EXPECT_EQ(Snap(n).Last_good_value_d, 0);  // no '?': the text read as a number, 0
}

// With Block_val set, the text shows Value_Blocked, "2.5", and the incoming 100 and quality 192
// are dropped, so Quality and AsFloat keep the values set before the store.
TEST_F(ValueEntryTest, BlockedValueShowsValueBlockedAndKeepsQuality) {
  int n = AddTag("T", kSlotOpcDa);
  Load();
  {
    TagGuard g(Tag(n));
    Tag(n).Block_val(g) = true;
    Tag(n).Value_Blocked(g) = 2.5;
    Tag(n).Quality(g) = 0;
    Tag(n).AsFloat(g) = 9;
  }
  Set_val_from_source("T", n, "100", 192, 1, 1);
  TagSnapshot s = Snap(n);
  EXPECT_EQ(s.Text, "2.5");
  EXPECT_EQ(s.Quality, 0);
  EXPECT_EQ(s.AsFloat, 9);
}

// In the eight-argument form the numeric argument 99.0 is not used; AsFloat comes from reading
// "3.25".
TEST_F(ValueEntryTest, EightArgumentFormTakesTheValueFromTheText) {
  int n = AddTag("T", kSlotOpcUaClient);
  Load();
  Set_val_from_source("T", n, "3.25", 99.0, true, 192, 45000.1, 45000.1);
  EXPECT_EQ(Snap(n).Text, "3.25");
  EXPECT_EQ(Snap(n).AsFloat, 3.25);
}

// For three tag kinds, a lock entered 2.1 s earlier by another thread is released by the next
// store, which then stores "42" and leaves the lock free; the holder's own LeaveSectionTx
// afterwards must not leave it held.
TEST_F(ValueEntryTest, StaleLockOlderThanTwoSecondsIsReleasedByTheNextStore) {
  for (uint8_t slot : {kSlotInternal, kSlotOpcUaClient, kSlotDevice}) {
    SCOPED_TRACE(int(slot));
    Core().Reset();
    count_ = 0;
    int n = AddTag("T", slot);
    Load();
    std::atomic<bool> stop{false};
    std::thread holder([&] {
      Tag(n).EnterSectionTx();  // a stuck store on another thread
      while (!stop) std::this_thread::yield();
      Tag(n).LeaveSectionTx();
    });
    while (Tag(n).last_time_enter_to_section_tx.load() == 0) std::this_thread::yield();
    clock_.AdvanceMs(2100);
    Set_val_from_source("T", n, "42", 192, 1, 1);  // would block for ever without the rule
    EXPECT_EQ(TextOf(n), "42");
    EXPECT_FALSE(Tag(n).section_tx.Held());
    EXPECT_FALSE(Tag(n).section_tx_is_entered);
    stop = true;
    holder.join();
    EXPECT_FALSE(Tag(n).section_tx.Held());
  }
}

// The lock is entered on the test thread, so the store on the other thread must wait; 30 ms later
// it has still not stored, and once the lock is left it completes with "1".
TEST_F(ValueEntryTest, FreshLockOfAnInternalTagIsWaitedFor) {
  int n = AddTag("T", kSlotInternal);
  Load();
  Tag(n).EnterSectionTx();
  std::atomic<bool> stored{false};
  std::thread store([&] {
    Set_val_from_source("T", n, "1", 192, 1, 1);
    stored = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(stored);
  Tag(n).LeaveSectionTx();
  store.join();
  EXPECT_EQ(TextOf(n), "1");
}

class ThrowingImages : public IModbusImages {
 public:
  void Write_MB_images(int, const std::string&) override { throw std::runtime_error("boom"); }
};

// The changed text and MB_TypeReg 4 bring the store to Write_MB_images, which throws; the
// exception must leave Set_val_from_source with both the lock and the entered flag cleared.
TEST_F(ValueEntryTest, FanOutExceptionReachesTheCallerAfterTheLockIsReleased) {
  ThrowingImages throwing;
  Consumers().modbus_images.Set(&throwing);
  int n = AddTag("T", kSlotInternal);
  Tag(n).MB_TypeReg = 4;
  Load();
  EXPECT_THROW(Set_val_from_source("T", n, "5", 192, 1, 1), std::runtime_error);
  EXPECT_FALSE(Tag(n).section_tx.Held());
  EXPECT_FALSE(Tag(n).section_tx_is_entered);
  // The change was claimed before the fan-out: the same text does not fan out again.
  EXPECT_NO_THROW(Set_val_from_source("T", n, "5", 192, 1, 1));
}

TEST_F(ValueEntryTest, BounceFilterBlocksTheFourthOperationInTheWindow) {
  int n = BounceFiltered(kSlotInternal, 3);
  const char* seq[] = {"1", "0", "1"};
  for (const char* v : seq) {
    Set_val_from_source("D", n, v, 192, 1, 1);
    clock_.AdvanceMs(1000);
    EXPECT_EQ(TextOf(n), v);
  }
  spy_.Clear();
  Set_val_from_source("D", n, "0", 192, 1, 1);  // fourth operation
  TagSnapshot s = Snap(n);
  EXPECT_EQ(s.Text, "??");
  EXPECT_EQ(s.Quality, 0);
  EXPECT_TRUE(s.drebezg.value_is_blocked);
  EXPECT_EQ(s.drebezg.Real_value_TS, 0);
  EXPECT_EQ(s.drebezg.Count_of_operation_real, 4);
  // The coil image is left alone by "??".
  EXPECT_EQ(CountCalls("Write_MB_images"), 0);
}

TEST_F(ValueEntryTest, BounceFilterCountsEveryChangeOfOtherKinds) {
  // Same integer part: no operation for an internal tag, one for every other kind.
  struct Case {
    uint8_t slot;
    int count;
  } cases[] = {{kSlotInternal, 1}, {kSlotOpcDa, 3}, {kSlotDevice, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.slot));
    int n = BounceFiltered(c.slot, 5);
    // The values 1.1, 1.2 and 1.3 share the integer part 1: the internal tag counts one operation,
    // the other kinds count all three.
    for (const char* v : {"1.1", "1.2", "1.3"}) Set_val_from_source("D", n, v, 192, 1, 1);
    EXPECT_EQ(Snap(n).drebezg.Count_of_operation_real, c.count);
  }
}

// The window is measured on the monotonic clock; a step of the wall clock changes nothing.
TEST_F(ValueEntryTest, BounceWindowRunsOutAfterQuietPeriod) {
  // The fourth store comes 3 s plus quiet_ms after the first: at 8 s it is inside the 10 s window
  // and is blocked, at 14 s it restarts the count at 1, and a wall-clock hour with no monotonic
  // quiet time stays blocked.
  const struct {
    const char* what;
    double wall_step_days;
    int64_t quiet_ms;  // monotonic time before the fourth operation
    bool blocked;
  } cases[] = {
      {"quiet 11 s", 0, 11000, false},
      {"quiet 5 s", 0, 5000, true},
      {"wall clock an hour ahead", 1.0 / 24, 0, true},
      {"wall clock a day back, quiet 11 s", -1, 11000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // BounceFiltered resets the table for each case, so neither the counts nor the window carry
    // over between cases.
    int n = BounceFiltered(kSlotInternal, 3);
    for (const char* v : {"1", "0", "1"}) {
      Set_val_from_source("D", n, v, 192, 1, 1);
      clock_.AdvanceMs(1000);
    }
    clock_.Set(clock_.Now() + c.wall_step_days);
    clock_.AdvanceMs(c.quiet_ms);
    Set_val_from_source("D", n, "0", 192, 1, 1);
    EXPECT_EQ(TextOf(n), c.blocked ? "??" : "0");
    EXPECT_EQ(Snap(n).drebezg.Count_of_operation_real, c.blocked ? 4 : 1);
  }
}

// A hook that stores into the next tag: nesting on one thread is bounded.
class ChainHook : public ILuaHook {
 public:
  // Each hook call stores "1" into the next tag, C(n+1), whose own store runs the hook again,
  // which builds a chain of nested stores on one thread.
  void RunTagLuaScript(int n) override {
    const std::string next = "C" + std::to_string(n + 1);
    Set_val_from_source(next, n + 1, "1", 192, 1, 1);
  }
};

TEST_F(ValueEntryTest, NestingDeeperThanEightIsRefusedWithALogLine) {
  ChainHook hook;
  Consumers().lua.Set(&hook);
  for (int i = 1; i <= 12; ++i) {
    int n = AddTag("C" + std::to_string(i), kSlotOpcDa);
    // With these flags set on each tag, each store calls the hook, as the chain of stored tags
    // below shows.
    Tag(n).Find_scriptLUA = true;
    Tag(n).analog_perem = true;
  }
  Load();
  Set_val_from_source("C1", 1, "1", 192, 1, 1);
  // Eight nested stores succeed; the ninth, into C9, is refused, and the service log names C9.
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(TextOf(i), "1") << i;
  EXPECT_EQ(TextOf(9), "???");
  EXPECT_NE(dir_.Read("log_service.txt").find("C9"), std::string::npos);
}

}  // namespace
}  // namespace tamrel
