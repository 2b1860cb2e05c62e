// The periodic step runs the tag maintenance of the tag store after the alarm pass: a tag
// lock held longer than 30 s is logged and released by it; its progress marker and time
// are what the log page shows.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/codepage.h"
#include "tests/archive/archive_fixture.h"

namespace tamrel::test {
namespace {

class PeriodicStepTest : public ArchiveTest {};

TEST_F(PeriodicStepTest, RunsTheTagLockWatchdogAfterTheAlarmPass) {
  const int n = AddAnalog("Stuck", 0, 10, 90, 100);
  Build();
  Step();  // first sweeps
  EXPECT_EQ(svc_.Timer1_time(), Now());
  EXPECT_EQ(svc_.Timer1_step(), 4);
  std::atomic<bool> stop{false};
  std::thread holder([&] {
    Tag(n).EnterSectionTx();
    while (!stop) std::this_thread::yield();
    Tag(n).LeaveSectionTx();
  });
  while (Tag(n).last_time_enter_to_section_tx.load() == 0) std::this_thread::yield();
  Step(61000);
  EXPECT_FALSE(Tag(n).section_tx.Held());
  stop = true;
  holder.join();
  EXPECT_NE(Cp1251ToUtf8(dir_.Read("crit_sect.txt")).find(" сброшена критическая секция Stuck"),
            std::string::npos);
}

}  // namespace
}  // namespace tamrel::test
