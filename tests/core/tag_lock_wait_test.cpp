// Waits for a tag lock held by another thread are bounded: a store or a command gives up
// with a log line instead of waiting for good, and a lock that comes free in time lets it
// go on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/codepage.h"
#include "core/tag.h"
#include "core/value_path.h"
#include "tests/support/tag_fixture.h"

namespace tamrel {
namespace {

using namespace std::chrono_literals;

// Fixture whose SetUp installs the spy consumers, so a test can check that a timed-out store or
// command fanned out to nobody. Log converts the service log from windows-1251 so it can be
// compared with the Cyrillic texts expected below.
class TagLockWaitTest : public test::TagTableTest {
 protected:
  void SetUp() override { spy_.Install(); }
  std::string Log() { return Cp1251ToUtf8(dir_.Read("log_service.txt")); }
  test::SpyConsumers spy_;
};

TEST_F(TagLockWaitTest, AHeldLockMakesAStoreOrACommandGiveUpWithALogLine) {
  struct Case {
    const char* what;
    uint8_t slot;
    bool command;
    const char* log;
  } cases[] = {
      {"command into an internal tag", kSlotInternal, true, "Ошибка SetNewValueToPerem T Val=5 "},
      {"store into an internal tag", kSlotInternal, false, "Ошибка Set_val_from_source T"},
      {"store into an OPC UA client tag", kSlotOpcUaClient, false, "Ошибка Set_val_from_source T"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty table with a zero tag count and no service log, so any log
    // line found afterwards belongs to this case alone.
    Core().Reset();
    count_ = 0;
    std::remove(dir_.file("log_service.txt").c_str());
    const int n = AddTag("T", c.slot);
    Load();
    // Clearing drops the calls recorded during Load, so the empty check further down counts only
    // what the timed-out operation sent out.
    spy_.Clear();
    test::LockHolder holder({&Tag(n)});
    bool done = true;
    // took is empty when the call has not returned within 6 s, and that case is reported as a
    // failure of its own.
    const auto took = test::RunBounded(
        [&] {
          if (c.command) done = SetNewValueToPerem("T", "5");
          else Set_val_from_source("T", n, "5", 192, Now(), Now());
        },
        6s, {&Tag(n)});
    if (!took) {
      ADD_FAILURE() << "still waiting after 6 s";
      continue;
    }
    // The 1.5 s to 3.5 s window rejects a call that gave up at once as well as one that waited far
    // longer than the bound.
    EXPECT_GE(*took, 1500ms);
    EXPECT_LE(*took, 3500ms);
    EXPECT_EQ(TextOf(n), "???");
    // Only the command branch assigns done, so a store leaves it at its initial true; for a
    // command, the expected false is its report that it did not carry the value out.
    EXPECT_EQ(done, !c.command) << "the command entry tells its caller it did not carry it out";
    EXPECT_TRUE(spy_.Calls().empty());
    EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
    EXPECT_TRUE(Tag(n).section_tx.Held()) << "the holder keeps its lock";
  }
}

// Another thread frees the lock after 300 ms, inside the wait, so the command must succeed, store
// "5" in both text and OldVal, and create no log file at all.
TEST_F(TagLockWaitTest, ALockThatComesFreeInTimeLetsTheCommandGoOn) {
  const int n = AddTag("T");
  Load();
  auto holder = std::make_unique<test::LockHolder>(std::vector<Tx2*>{&Tag(n)});
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    holder.reset();
  });
  bool done = false;
  const auto took = test::RunBounded([&] { done = SetNewValueToPerem("T", "5"); }, 6s, {&Tag(n)});
  release.join();
  ASSERT_TRUE(took.has_value());
  EXPECT_TRUE(done);
  EXPECT_EQ(TextOf(n), "5");
  EXPECT_EQ(Core().OldVal(n), "5");
  EXPECT_FALSE(dir_.Exists("log_service.txt")) << Log();
}

}  // namespace
}  // namespace tamrel
