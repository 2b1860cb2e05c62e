// Golden SQL insert texts of the event and change records, their gates, the column limits,
// the quoting of names with quotes and backslashes, and the cap of the shared list.
#include <gtest/gtest.h>

#include "archive/sql_records.h"
#include "tests/archive/archive_fixture.h"

namespace tamrel::test {
namespace {

class SqlRecordsTest : public ArchiveTest {
 protected:
  // The clock is set to 12:00:05 and 042 ms, which the golden texts show as the padded '042'. The
  // one archive connection quotes with ' and writes dates as yyyy-mm-dd hh:nn:ss.
  SqlRecordsTest() {
    clock_.Set(EncodeDateTime(2024, 3, 7, 12, 0, 5, 42));
    Tdatabase_connection_zeos db;
    db.kav_val = "'";
    db.format_for_reg_date_time = "yyyy-mm-dd hh:nn:ss";
    db.Log_out_settings = true;
    MutableConfig().DB_archive_cfg = {db};
    MutableConfig().Kol_DB_archive = 1;
    MutableConfig().Use_DB_archive = true;
  }
  // Called after Build to switch on the archive in the core. Without it no record is composed, as
  // NothingWithoutTheArchiveSwitch shows.
  void DbOn() {
    Core().Use_DB_archive = true;
    Core().Kol_DB_archive = 1;
  }
  // Returns a copy of the shared capped list that records are appended to.
  std::vector<std::string> List() { return svc_.Records().List().Snapshot(); }
};

// Each event is written twice, to events_log and then to events_log_last; value_ev is '1' on raise
// and '0' on clear.
TEST_F(SqlRecordsTest, AlarmRaiseAndClearComposeBothTables) {
  const int n = AddAnalog("P_in", 0, 10, 90, 100);
  Tag(n).Rus_name = "Давление 'А'";  // a quote in the name is doubled
  Build();
  DbOn();
  svc_.SetAlarmEventsEnabled(true);
  Store(n, "95");
  clock_.Set(EncodeDateTime(2024, 3, 7, 12, 0, 6, 7));
  // The raise is stamped 12:00:05 042, the time of Store, even though this step runs after the
  // clock moved to 12:00:06. The clear is stamped at its own Store, 12:00:06 007.
  svc_.Periodic_step();
  Store(n, "50");
  svc_.Periodic_step();
  const std::vector<std::string> expected = {
      "INSERT INTO events_log (millisec_p, dt_p, group_ev, sub_group_ev, object_ev, message_ev, "
      "disp_ev, importance, value_ev) VALUES ('042', '2024-03-07 12:00:05', 'Объект', 'Группа', "
      "'Давление ''А''', '(95.00) Верхний предупредительный диапазон', '', '11', '1');",
      "INSERT INTO events_log_last (millisec_p, dt_p, group_ev, sub_group_ev, object_ev, "
      "message_ev, disp_ev, importance, value_ev) VALUES ('042', '2024-03-07 12:00:05', "
      "'Объект', 'Группа', 'Давление ''А''', '(95.00) Верхний предупредительный диапазон', '', "
      "'11', '1');",
      "INSERT INTO events_log (millisec_p, dt_p, group_ev, sub_group_ev, object_ev, message_ev, "
      "disp_ev, importance, value_ev) VALUES ('007', '2024-03-07 12:00:06', 'Объект', 'Группа', "
      "'Давление ''А''', 'Норма (50.00) ', '', '11', '0');",
      "INSERT INTO events_log_last (millisec_p, dt_p, group_ev, sub_group_ev, object_ev, "
      "message_ev, disp_ev, importance, value_ev) VALUES ('007', '2024-03-07 12:00:06', "
      "'Объект', 'Группа', 'Давление ''А''', 'Норма (50.00) ', '', '11', '0');",
  };
  EXPECT_EQ(List(), expected);
}

// Every gate must be open for a record: alarm events enabled, Log_out_settings on the archive
// connection, and an analog tag (the discrete alarm never writes).
TEST_F(SqlRecordsTest, AlarmEventsNeedEveryGate) {
  const int a = AddAnalog("A", 0, 10, 90, 100);
  const int d = AddDiscrete("D", 3);  // discrete alarms compose no event records
  Build();
  DbOn();
  Store(a, "95");
  Store(d, "1");
  svc_.Periodic_step();
  EXPECT_TRUE(List().empty());  // Alarm_events_enabled is off after a normal start
  svc_.SetAlarmEventsEnabled(true);
  MutableConfig().DB_archive_cfg[0].Log_out_settings = false;
  Store(a, "105");
  svc_.Periodic_step();
  EXPECT_TRUE(List().empty());
  MutableConfig().DB_archive_cfg[0].Log_out_settings = true;
  Store(a, "95");
  svc_.Periodic_step();
  // With every gate open, one change gives two records, one in each events table.
  EXPECT_EQ(List().size(), 2u);
}

TEST_F(SqlRecordsTest, DiscreteChangeEvents) {
  const int n = AddDiscrete("Q1", 2);
  Tag(n).archiv_to_bd = true;
  Tag(n).Text1 = "Вкл";
  Build();
  DbOn();
  // A first value has no usable old text to compare with, so no record is written.
  Store(n, "0");  // first value: old text "???" is not usable
  EXPECT_TRUE(List().empty());
  Store(n, "1");
  Store(n, "2");
  const auto l = List();
  // Each of the two changes writes two records, one per events table.
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0],
            "INSERT INTO events_log (millisec_p, dt_p, group_ev, sub_group_ev, object_ev, "
            "message_ev, importance, value_ev) VALUES ('042', '2024-03-07 12:00:05', 'Объект', "
            "'Группа', 'Сигнал Q1', 'Вкл', '2', '1');");
  EXPECT_EQ(l[1].substr(0, 30), "INSERT INTO events_log_last (m");
  // A value text 2: empty message, value 2.
  EXPECT_EQ(l[2],
            "INSERT INTO events_log (millisec_p, dt_p, group_ev, sub_group_ev, object_ev, "
            "message_ev, importance, value_ev) VALUES ('042', '2024-03-07 12:00:05', 'Объект', "
            "'Группа', 'Сигнал Q1', '', '2', '2');");
}

// Change records go to chg_2 only from the second change after start, and only for a nonzero id_p.
TEST_F(SqlRecordsTest, ChangeRecords) {
  const int n = AddAnalog("T", 0, 0, 0, 0);
  Tag(n).archiv_to_bd_on_changing = true;
  Tag(n).id_p = 45;
  const int zero = AddAnalog("Z", 0, 0, 0, 0);
  Tag(zero).archiv_to_bd_on_changing = true;
  Build();
  DbOn();
  Store(n, "1.5");  // the first change after start writes no change record
  Store(zero, "1");
  Store(zero, "2");  // id_p 0 writes nothing
  EXPECT_TRUE(List().empty());
  clock_.Set(EncodeDateTime(2024, 3, 7, 12, 0, 5, 7));
  Store(n, "12.25");
  ASSERT_EQ(List().size(), 1u);
  // Unlike the events tables, the value and id are bare, quality is 192, and the milliseconds are
  // unpadded: 7, not '007'.
  EXPECT_EQ(List()[0],
            "INSERT INTO chg_2 (dt_p, id_p, val_p, quality_p, periodik_p, millisec_p) VALUES "
            "('2024-03-07 12:00:05', 45, 12.25, 192, 0, 7);");
}

TEST_F(SqlRecordsTest, TextLimitsQuotesAndBackslashes) {
  Build();
  DbOn();
  TSqlRecords& r = svc_.Records();
  // A message of 300 characters keeps its first 249; a cut quote stays doubled whole.
  std::string message(248, 'm');
  message += "'";
  message += std::string(51, 'x');
  // The message is 248 'm', then a quote, then 51 'x', 300 characters in all. The cut at 249 ends
  // on the quote, which is doubled and then closed, giving '''. None of the x's remain.
  r.Event_to_db_alarm("g\\1", "s\\2", "o\\3", Now(), message, "d\\4", 2, 1);
  std::string first = List().at(0);
  EXPECT_NE(first.find("'" + std::string(248, 'm') + "'''"), std::string::npos) << first;
  EXPECT_EQ(first.find('x'), std::string::npos);
  EXPECT_NE(first.find("'g\\1'"), std::string::npos);  // not mysql: backslashes kept single
  struct Proto {
    const char* protocol;
    bool doubled;
  } protos[] = {{"mysql", true}, {"MySQL", false}, {"postgresql", false}};
  for (const Proto& p : protos) {
    SCOPED_TRACE(p.protocol);
    svc_.Records().List().Clear();
    MutableConfig().DB_archive_cfg[0].Protocol = p.protocol;
    r.Event_to_db_alarm("g\\1", "s\\2", "o\\3", Now(), "m\\5", "d\\4", 2, 1);
    const std::string s = List().at(0);
    for (const char* field : {"g", "s", "o", "m", "d"}) {
      const std::string single = std::string("'") + field + "\\";
      const std::string twice = std::string("'") + field + "\\\\";
      EXPECT_EQ(s.find(twice) != std::string::npos, p.doubled) << s;
      // The single form is a prefix of the doubled one, so it must be found in every case.
      EXPECT_NE(s.find(single), std::string::npos) << s;
    }
  }
  // Other limits: group and sub-group 99 characters, object 199, dispatcher 99.
  svc_.Records().List().Clear();
  MutableConfig().DB_archive_cfg[0].Protocol.clear();
  r.Event_to_db_alarm(std::string(150, 'g'), std::string(150, 's'), std::string(250, 'o'), Now(),
                      "m", std::string(150, 'd'), 2, 1);
  const std::string s = List().at(0);
  // The closing quote after each run shows the field was cut to exactly that length.
  EXPECT_NE(s.find("'" + std::string(99, 'g') + "'"), std::string::npos);
  EXPECT_NE(s.find("'" + std::string(99, 's') + "'"), std::string::npos);
  EXPECT_NE(s.find("'" + std::string(199, 'o') + "'"), std::string::npos);
  EXPECT_NE(s.find("'" + std::string(99, 'd') + "'"), std::string::npos);
}

TEST_F(SqlRecordsTest, NothingWithoutTheArchiveSwitch) {
  Build();
  svc_.Records().Event_to_db_alarm("g", "s", "o", Now(), "m", "", 1, 1);
  EXPECT_TRUE(List().empty());
}

// With capacity 3, adding 1 to 5 keeps 3, 4, 5 and counts 2 drops. AddAll keeps the newest 5, 6,
// 7. A default list starts empty.
TEST(SqlEventsListTest, KeepsTheNewestAndCountsDrops) {
  TCappedTextList list(3);
  for (int k = 1; k <= 5; ++k) list.Add(std::to_string(k));
  EXPECT_EQ(list.Snapshot(), (std::vector<std::string>{"3", "4", "5"}));
  EXPECT_EQ(list.Dropped(), 2u);
  list.AddAll({"6", "7"});
  EXPECT_EQ(list.Snapshot(), (std::vector<std::string>{"5", "6", "7"}));
  EXPECT_EQ(TCappedTextList().Count(), 0u);
}

}  // namespace
}  // namespace tamrel::test
