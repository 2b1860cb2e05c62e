// The alarm pass with a fake clock: state codes at and around every limit, the rows a tag
// gets, raises between ranges and clears, discrete levels, acknowledgement, averaging with
// its hold-off, a failing tag, and the history ring's order and kinds.
#include <gtest/gtest.h>

#include "archive/alarm_codes.h"
#include "tests/archive/archive_fixture.h"

namespace tamrel::test {
namespace {

class AlarmTableTest : public ArchiveTest {};

struct LimitCase {
  double lolo, lo, hi, hihi;
  const char* value;
  int code;
};

TEST_F(AlarmTableTest, StateCodesAtAndAroundEachLimit) {
  const LimitCase cases[] = {
      // HiHi 100, Hi 90, Lo 10, LoLo 0.
      {0, 10, 90, 100, "150", kAlarmHiHi},
      {0, 10, 90, 100, "100", kAlarmHiHi},
      {0, 10, 90, 100, "99.99", kAlarmHi},
      {0, 10, 90, 100, "95", kAlarmHi},
      {0, 10, 90, 100, "90", kAlarmHi},
      {0, 10, 90, 100, "89.99", 0},
      {0, 10, 90, 100, "50", 0},
      {0, 10, 90, 100, "10.01", 0},
      {0, 10, 90, 100, "10", kAlarmLo},
      {0, 10, 90, 100, "9.99", kAlarmLo},
      {0, 10, 90, 100, "0.01", kAlarmLo},
      {0, 10, 90, 100, "0", kAlarmLoLo},
      {0, 10, 90, 100, "-5", kAlarmLoLo},
      // Both lower limits 0: exactly 0 is no alarm, below it is.
      {0, 0, 90, 100, "0", 0},
      {0, 0, 90, 100, "-0.5", kAlarmLoLo},
      // Both upper limits 0: exactly 0 is no alarm, above it is.
      {-20, -10, 0, 0, "0", 0},
      {-20, -10, 0, 0, "0.5", kAlarmHiHi},
      {-20, -10, 0, 0, "-15", kAlarmLo},
      // Limits in the wrong order (Lo above Hi): the lower tests come first.
      {50, 60, 20, 30, "55", kAlarmLo},
      {50, 60, 20, 30, "45", kAlarmLoLo},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(std::string("limits ") + std::to_string(c.lolo) + "/" + std::to_string(c.lo) +
                 "/" + std::to_string(c.hi) + "/" + std::to_string(c.hihi) + " value " + c.value);
    Core().Reset();
    count_ = 0;
    const int n = AddAnalog("A", c.lolo, c.lo, c.hi, c.hihi);
    Build();
    Store(n, c.value);
    Step();
    const TAlarms_tek r = RowOf(n);
    EXPECT_EQ(r.importance, c.code);
    EXPECT_EQ(r.Now_alarm, c.code != 0);
    if (c.code != 0) {
      EXPECT_EQ(r.Text, AlarmLevelText(c.code));
      EXPECT_EQ(r.color_1, AlarmLevelColor(c.code));
      EXPECT_EQ(r.nomer_tx, n);
      EXPECT_EQ(Tag(n).Snapshot().color_of_out_or_range, r.color_1);
    }
  }
}

TEST_F(AlarmTableTest, RowsFollowLimitsAndImportance) {
  const int equal = AddAnalog("Equal", 5, 5, 5, 5);
  const int limits = AddAnalog("Limits", 0, 10, 90, 100);
  const int both = AddAnalog("Both", 0, 10, 90, 100);
  Tag(both).importance = 2;
  const int plain = AddDiscrete("Plain", 0);
  const int event = AddDiscrete("Event", 1);
  Build();
  EXPECT_FALSE(Tag(equal).Is_control_Diapazon.load());
  EXPECT_EQ(Tag(equal).Nomer_Alarm.load(), 0);
  EXPECT_TRUE(Tag(limits).Is_control_Diapazon.load());
  EXPECT_EQ(Tag(limits).Nomer_Alarm.load(), 1);
  // Two rows; the tag's own is the second, the first stays idle.
  EXPECT_EQ(Tag(both).Nomer_Alarm.load(), 3);
  EXPECT_EQ(Tag(plain).Nomer_Alarm.load(), 0);
  EXPECT_EQ(Tag(event).Nomer_Alarm.load(), 4);
  EXPECT_EQ(svc_.Alarms().Kol_alarms_tek(), 4);
  const auto rows = svc_.Alarms().Rows();
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[2].nomer_tx, both);
  EXPECT_EQ(rows[3].nomer_tx, both);
  Store(both, "95");
  Step();
  EXPECT_FALSE(svc_.Alarms().Rows()[2].Now_alarm);
  EXPECT_TRUE(svc_.Alarms().Rows()[3].Now_alarm);
}

TEST_F(AlarmTableTest, AnalogueMovesBetweenRangesAndClearsOnlyInside) {
  EnableHistory();
  const int n = AddAnalog("P", 0, 10, 90, 100);
  Build();
  Store(n, "95");
  Step();
  EXPECT_EQ(RowOf(n).importance, kAlarmHi);
  const TDateTime first_time = RowOf(n).time_b;
  Store(n, "105");
  Step();
  EXPECT_EQ(RowOf(n).importance, kAlarmHiHi);
  EXPECT_GT(RowOf(n).time_b, first_time);
  Store(n, "95");
  Step();
  EXPECT_EQ(RowOf(n).importance, kAlarmHi);
  // Unchanged state: no new entry.
  Step();
  // Bad quality keeps the active row as it is.
  Store(n, "??", 0);
  Step();
  EXPECT_TRUE(RowOf(n).Now_alarm);
  EXPECT_EQ(RowOf(n).importance, kAlarmHi);
  Store(n, "50");
  Step();
  const TAlarms_tek r = RowOf(n);
  EXPECT_FALSE(r.Now_alarm);
  EXPECT_TRUE(r.In_Norm);
  EXPECT_TRUE(r.Kvitir_need);
  EXPECT_EQ(r.Text, "Норма");
  EXPECT_EQ(r.color_1, "#D4EDDA");
  EXPECT_EQ(r.type_alarm_Hi_or_Lo, 0);

  const auto h = svc_.History().InOrder();
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[0].Text1, "Верхний предупредительный диапазон (95.00) ");
  EXPECT_EQ(h[0].importance, kAlarmHi);
  EXPECT_TRUE(h[0].New_alarm);
  EXPECT_EQ(h[0].Color1, "#FFF3CD");
  EXPECT_EQ(h[0].Zagolovok, "Аналог P");
  EXPECT_EQ(h[1].Text1, "Верхний аварийный диапазон (105.00) ");
  EXPECT_EQ(h[2].Text1, "Верхний предупредительный диапазон (95.00) ");
  EXPECT_EQ(h[3].Text1, "Норма (50.00) ");
  EXPECT_EQ(h[3].importance, 0);
  EXPECT_FALSE(h[3].New_alarm);
  EXPECT_EQ(h[3].timeOut, 5);
}

TEST_F(AlarmTableTest, DiscreteLevels) {
  EnableHistory();
  const int alarm = AddDiscrete("Door", 3);
  Tag(alarm).Text1 = "Открыта";
  Tag(alarm).Text0 = "Закрыта";
  const int warn = AddDiscrete("Warn", 2);
  const int event = AddDiscrete("Ev", 1);
  const int high = AddDiscrete("High", 5);
  Build();
  Store(alarm, "1");
  Store(warn, "1");
  Store(event, "1");
  Store(high, "1");
  Step();
  EXPECT_EQ(RowOf(alarm).Text, "Авария");
  EXPECT_EQ(RowOf(alarm).color_1, "#F8D7DA");
  EXPECT_EQ(RowOf(warn).Text, "Предупреждение");
  EXPECT_EQ(RowOf(warn).color_1, "#FFF3CD");
  EXPECT_FALSE(RowOf(event).Now_alarm);  // importance 1 never raises a row
  // Importance 5 raises with its own code, keeps the (empty) text, colour #D1ECF1.
  EXPECT_TRUE(RowOf(high).Now_alarm);
  EXPECT_EQ(RowOf(high).importance, 5);
  EXPECT_EQ(RowOf(high).Text, "");
  EXPECT_EQ(RowOf(high).color_1, "#D1ECF1");

  // "??" (quality 0) and a non-number change nothing.
  Store(alarm, "??", 0);
  Step();
  EXPECT_TRUE(RowOf(alarm).Now_alarm);
  Store(alarm, "abc");
  Step();
  EXPECT_TRUE(RowOf(alarm).Now_alarm);
  Store(alarm, "0");
  Step();
  EXPECT_FALSE(RowOf(alarm).Now_alarm);
  EXPECT_EQ(RowOf(alarm).Text, "Норма");

  std::vector<std::string> texts;
  for (const auto& e : svc_.History().InOrder())
    if (e.Zagolovok == "Сигнал Door") texts.push_back(e.Text1);
  EXPECT_EQ(texts, (std::vector<std::string>{"Открыта", "Закрыта"}));
}

TEST_F(AlarmTableTest, EventLevelOneWritesHistoryFromTheFanOut) {
  EnableHistory();
  const int n = AddDiscrete("Ev", 1);
  Build();
  Store(n, "0");  // first value: the old text "???" is not usable
  Store(n, "1");
  Store(n, "0");
  Step();
  const auto h = svc_.History().InOrder();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].Text1, "Включение");
  EXPECT_TRUE(h[0].New_alarm);
  EXPECT_EQ(h[0].importance, 1);
  EXPECT_EQ(h[0].type_alarm_Hi_or_Lo, 1);
  EXPECT_EQ(h[1].Text1, "Отключение");
  EXPECT_FALSE(h[1].New_alarm);
  EXPECT_FALSE(RowOf(n).Now_alarm);
}

TEST_F(AlarmTableTest, AcknowledgementClearsTheMark) {
  const int a = AddDiscrete("A", 3);
  const int b = AddAnalog("B", 0, 10, 90, 100);
  Build();
  Store(a, "1");
  Store(b, "95");
  Step();
  EXPECT_TRUE(RowOf(a).Kvitir_need);
  EXPECT_EQ(svc_.Kvitir_alarm(a), 1);
  EXPECT_FALSE(RowOf(a).Kvitir_need);
  EXPECT_TRUE(RowOf(a).Now_alarm);
  EXPECT_EQ(svc_.Kvitir_alarm(a), 0);
  // A new raise asks again.
  Store(a, "0");
  Step();
  EXPECT_TRUE(RowOf(a).Kvitir_need);
  EXPECT_EQ(svc_.Alarms().Kvitir_all(), 2);
  EXPECT_FALSE(RowOf(b).Kvitir_need);
}

TEST_F(AlarmTableTest, AveragedTagUsesRawValueUntilTheWindowIsFullAndHoldsOff) {
  const int n = AddAnalog("Avg", -100, -50, 90, 100);
  {
    TagGuard g(Tag(n));
    Tdrebezg& d = Tag(n).drebezg(g);
    d.Second = 60;
    Ttx_avg& a = Tag(n).tx_avg(g);
    a.is_avg = true;
    a.count_of_points = 6;
    a.vals.assign(8, 0.0);
    a.Last_time_recalc = Now();
  }
  Build();
  // During the first minute the raw value decides.
  Store(n, "95");
  Step();
  EXPECT_EQ(RowOf(n).importance, kAlarmHi);
  Store(n, "50");
  Step();
  EXPECT_FALSE(RowOf(n).Now_alarm);
  // Fill the window with 50 (one sample each 10 s).
  for (int k = 0; k < 6; ++k) Step(10001);
  {
    TagGuard g(Tag(n));
    EXPECT_TRUE(Tag(n).tx_avg(g).is_full);
    EXPECT_DOUBLE_EQ(Tag(n).tx_avg(g).avg_val, 50);
  }
  // Now the average decides: a raw 200 moves it to (5*50 + 200) / 6 = 75: no alarm.
  Store(n, "200");
  Step(10001);
  EXPECT_FALSE(RowOf(n).Now_alarm);
  Step(10001);  // (4*50 + 2*200) / 6 = 100: upper alarm, judged at the pass time
  EXPECT_EQ(RowOf(n).importance, kAlarmHiHi);
  EXPECT_DOUBLE_EQ(RowOf(n).time_b, Now());
  // Falling back below: the clear waits 60 s after the raise.
  Store(n, "0");
  for (int k = 0; k < 5; ++k) Step(10001);  // 91.7 (held raise to 11), 83.3 ... 33.3 (held clears)
  EXPECT_EQ(RowOf(n).importance, kAlarmHiHi);
  Step(10001);  // 60 s after the raise
  EXPECT_FALSE(RowOf(n).Now_alarm);
}

TEST_F(AlarmTableTest, FailingTagIsLoggedOnceAndSkipped) {
  const int bad = AddAnalog("Bad", 0, 10, 90, 100);
  const int good = AddAnalog("Good", 0, 10, 90, 100);
  {
    TagGuard g(Tag(bad));
    Ttx_avg& a = Tag(bad).tx_avg(g);
    a.is_avg = true;
    a.count_of_points = 6;  // its window has no slots: every sample fails
  }
  Build();
  Store(bad, "95");
  Store(good, "95");
  Step(10001);
  Step(10001);
  EXPECT_TRUE(RowOf(good).Now_alarm);  // the pass went on after the failing tag
  EXPECT_FALSE(RowOf(bad).Now_alarm);
  const std::string log = LogText();
  const std::string line = "Ошибка Update_Alarms i=" + std::to_string(bad);
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << "logged more than once: " << log;
  // Recovers, fails again: logged again.
  {
    TagGuard g(Tag(bad));
    Tag(bad).tx_avg(g).vals.assign(8, 0.0);
  }
  Step(10001);
  EXPECT_TRUE(RowOf(bad).Now_alarm);
  {
    TagGuard g(Tag(bad));
    Tag(bad).tx_avg(g).vals.clear();
  }
  Step(10001);
  const std::string log2 = LogText();
  EXPECT_NE(log2.find(line), log2.rfind(line));
}

TEST_F(AlarmTableTest, NoRowsMeansNoGrid) {
  AddDiscrete("Plain", 0);
  Build();
  Step();
  EXPECT_EQ(svc_.Alarms().Kol_alarms_tek(), 0);
  EXPECT_EQ(svc_.Grid().Text(), nullptr);
  EXPECT_TRUE(svc_.Grid().Lines().empty());
  EXPECT_EQ(svc_.Alarms_JSON(), "");
  EXPECT_GT(svc_.Alarms().Last_time_update_alarms(), 0);
}

// ---- history ring ----

class HistoryRingTest : public ArchiveTest {};

THistory_Alarms Entry(int importance, const std::string& text) {
  THistory_Alarms h;
  h.importance = importance;
  h.Text1 = text;
  return h;
}

TEST_F(HistoryRingTest, SixteenthEntryOverwritesSlotOneAndIdsWrapAtThirty) {
  EnableHistory();
  THistoryRing ring;
  for (int k = 1; k <= 16; ++k) ASSERT_TRUE(ring.Add_history_alarm(Entry(3, std::to_string(k))));
  auto s = ring.Snapshot();
  EXPECT_EQ(s.pos, 1);
  EXPECT_EQ(s.slots[1].Text1, "16");
  EXPECT_EQ(s.slots[1].id, 16);
  EXPECT_EQ(s.slots[2].Text1, "2");
  EXPECT_EQ(s.slots[0].id, 0);  // slot 0 never used
  for (int k = 17; k <= 31; ++k) ring.Add_history_alarm(Entry(3, std::to_string(k)));
  s = ring.Snapshot();
  EXPECT_EQ(s.id, 1);  // the 31st entry restarts the ids
  EXPECT_EQ(s.slots[static_cast<size_t>(s.pos)].Text1, "31");
  const auto order = ring.InOrder();
  ASSERT_EQ(order.size(), 15u);
  EXPECT_EQ(order.front().Text1, "17");
  EXPECT_EQ(order.back().Text1, "31");
}

TEST_F(HistoryRingTest, KindsFollowTheirSettings) {
  struct Kind {
    int importance;
    int entry;  // 0: always stored with time-out 10000
  } kinds[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {11, 5}, {13, 5}, {10, 6}, {12, 6}, {4, 0}, {7, 0}};
  for (int e = 1; e <= 6; ++e) MutableConfig().History_alarms_cfg[static_cast<size_t>(e)] = {e * 100, true};
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.importance);
    THistoryRing ring;
    ASSERT_TRUE(ring.Add_history_alarm(Entry(k.importance, "x")));
    EXPECT_EQ(ring.InOrder().back().timeOut, k.entry ? k.entry * 100 : 10000);
    if (k.entry) {
      MutableConfig().History_alarms_cfg[static_cast<size_t>(k.entry)].enable = false;
      EXPECT_FALSE(ring.Add_history_alarm(Entry(k.importance, "y")));
      EXPECT_EQ(ring.Snapshot().pos, 1);  // a refused entry does not advance the ring
      MutableConfig().History_alarms_cfg[static_cast<size_t>(k.entry)].enable = true;
    }
  }
}

}  // namespace
}  // namespace tamrel::test
