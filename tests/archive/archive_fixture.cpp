/*
 * Gives the archive tests their tag table and service. The constructor and destructor both reset
 * the shared configuration, so each test starts and ends with an empty one. The Add helpers build
 * on AddTag, layering names, limits or importance onto the new tag. Build must come after every
 * tag is added.
 */
#include "tests/archive/archive_fixture.h"

#include "core/codepage.h"
#include "core/value_path.h"

namespace tamrel::test {

ArchiveTest::ArchiveTest() { MutableConfig() = TProjectConfig{}; }

ArchiveTest::~ArchiveTest() {
  // Stops the service before clearing the test-connection flag and the configuration.
  svc_.Stop();
  TDbConnections::SetOpenConnectionsForTests(false);
  MutableConfig() = TProjectConfig{};
}

int ArchiveTest::AddNamed(const std::string& name, const std::string& rus) {
  const int n = AddTag(name);
  Tx2& t = Tag(n);
  t.Rus_name = rus;
  t.Obj_Rus_Name = "Объект";
  t.Pod_Group = "Группа";
  return n;
}

int ArchiveTest::AddAnalog(const std::string& name, double lolo, double lo, double hi,
                           double hihi) {
  const int n = AddNamed(name, "Аналог " + name);
  Tx2& t = Tag(n);
  t.analog_perem = true;
  t.LoLoLevel = lolo;
  t.LoLevel = lo;
  t.HiLevel = hi;
  t.HiHiLevel = hihi;
  return n;
}

int ArchiveTest::AddDiscrete(const std::string& name, int importance) {
  const int n = AddNamed(name, "Сигнал " + name);
  Tx2& t = Tag(n);
  t.diskr_perem = true;
  t.importance = importance;
  return n;
}

void ArchiveTest::Build() {
  Load();
  svc_.Start();
  svc_.BuildAlarmList();
}

void ArchiveTest::Store(int n, const std::string& text, int quality) {
  // Now() is passed as both times, so each stored value carries the fake clock's current time.
  Set_val_from_source(Tag(n).perem, n, text, quality, Now(), Now());
}

void ArchiveTest::Step(int64_t advance_ms) {
  // The clock moves first, so the step sees the later time.
  clock_.AdvanceMs(advance_ms);
  svc_.Periodic_step();
}

void ArchiveTest::EnableHistory() {
  // Only entries 1 to 6 are set, each to time-out 5 and on.
  for (int k = 1; k <= 6; ++k) MutableConfig().History_alarms_cfg[static_cast<size_t>(k)] = {5, true};
}

TAlarms_tek ArchiveTest::RowOf(int n) {
  const int row = Tag(n).Nomer_Alarm.load();
  // at() throws when the tag's row index lies outside the table, instead of reading past it.
  return svc_.Alarms().Rows().at(static_cast<size_t>(row));
}

// The log is windows-1251 on disk; converting it lets tests search for UTF-8 text.
std::string ArchiveTest::LogText() { return Cp1251ToUtf8(dir_.Read("log_service.txt")); }

}  // namespace tamrel::test
