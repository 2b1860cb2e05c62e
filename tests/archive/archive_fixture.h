// The archive subsystem on a fresh tag table: a TArchiveService started (its consumers
// installed), an empty configuration, the fake clock and a temporary program folder; helpers
// to add supervised tags, store values through the value entry and run the periodic step.
#pragma once
#include <string>
#include <vector>

#include "archive/archive_service.h"
#include "core/config.h"
#include "tests/support/tag_fixture.h"

namespace tamrel::test {

class ArchiveTest : public TagTableTest {
 protected:
  ArchiveTest();
  ~ArchiveTest() override;

  // A tag with a display name, object "Объект" and subgroup "Группа".
  int AddNamed(const std::string& name, const std::string& rus);
  // An analogue tag with its four limits.
  int AddAnalog(const std::string& name, double lolo, double lo, double hi, double hihi);
  // A discrete tag of an importance.
  int AddDiscrete(const std::string& name, int importance);
  // Ends the load, builds the alarm table and starts the service.
  void Build();
  // Stores a value text through the value entry (quality 192; source time now).
  void Store(int n, const std::string& text, int quality = 192);
  // One periodic step after advancing the clock.
  void Step(int64_t advance_ms = 1000);
  // Every history kind stored, with time-out 5 (entries 1..6).
  static void EnableHistory();
  TAlarms_tek RowOf(int n);
  std::string LogText();

  TArchiveService svc_;
};

}  // namespace tamrel::test
