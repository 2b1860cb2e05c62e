// The periodic step's progress marker and time are what the log page shows. (The tag-lock
// watchdog is not its work: it runs on a thread of its own, tests/core/tag_maintenance_test.)
#include <gtest/gtest.h>

#include "tests/archive/archive_fixture.h"

namespace tamrel::test {
namespace {

class PeriodicStepTest : public ArchiveTest {};

TEST_F(PeriodicStepTest, ShowsItsTimeAndLastStep) {
  AddAnalog("A", 0, 10, 90, 100);
  Build();
  Step();
  EXPECT_EQ(svc_.Timer1_time(), Now());
  EXPECT_EQ(svc_.Timer1_step(), 4);
}

}  // namespace
}  // namespace tamrel::test
