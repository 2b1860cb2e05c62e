// The alarm grid: golden text for a table with every listed state (and rows that must not
// appear), its order, and that every document parses as JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "tests/archive/archive_fixture.h"

namespace tamrel::test {
namespace {

// The fixture's fake clock starts at 12:00:05.042, so every time in the golden text follows from
// it: the upd values suggest each Step moves it on by one second, one Step giving 12:00:06 and
// three giving 12:00:08.
class AlarmGridTest : public ArchiveTest {
 protected:
  AlarmGridTest() { clock_.Set(EncodeDateTime(2024, 3, 7, 12, 0, 5, 42)); }
};

TEST_F(AlarmGridTest, GoldenGridWithEveryState) {
  const int acked = AddDiscrete("Acked", 3);      // code 3, acknowledged: second round
  const int hihi = AddAnalog("HiHi", 0, 10, 90, 100);
  const int lolo = AddAnalog("LoLo", 0, 10, 90, 100);
  const int warn = AddDiscrete("Warn", 2);
  const int hi = AddAnalog("Hi", 0, 10, 90, 100);
  const int lo = AddAnalog("Lo", 0, 10, 90, 100);
  const int alarm = AddDiscrete("Alarm", 3);      // code 3, unacknowledged: first
  const int high = AddDiscrete("High", 4);        // code 4: never listed
  const int cleared_a = AddAnalog("ClrA", 0, 10, 90, 100);
  const int cleared_d = AddDiscrete("ClrD", 3);
  const int gone = AddAnalog("Gone", 0, 10, 90, 100);  // cleared and acknowledged: not listed
  Tag(alarm).Rus_name = "Дверь <шкафа> \"А\"";  // escaped in the document
  Build();
  Store(acked, "1");
  Store(hihi, "120");
  Store(lolo, "-1");
  Store(warn, "1");
  Store(hi, "95");
  Store(lo, "5.5");
  Store(alarm, "1");
  Store(high, "1");
  Store(cleared_a, "95");
  Store(cleared_d, "1");
  Store(gone, "95");
  // All eleven values are stored before the first pass, so every raise carries the same time,
  // 12:00:05.042; the clears stored after it carry 12:00:06.042.
  Step();
  // Acknowledging returns 1 for a row that was waiting; the row stays raised but is drawn with
  // normal weight and sorts after every unacknowledged row.
  EXPECT_EQ(svc_.Kvitir_alarm(acked), 1);
  Store(cleared_a, "50");
  Store(cleared_d, "0");
  Store(gone, "50");
  Store(hihi, "??", 0);  // bad quality: the row stays, its value shows the text
  Step();
  // Gone is now both cleared and acknowledged, so it leaves the list, while ClrA and ClrD, cleared
  // but not acknowledged, stay as green Норма rows.
  EXPECT_EQ(svc_.Kvitir_alarm(gone), 1);
  // A third pass with nothing stored only moves the clock, which the upd stamp of 12:00:08 shows.
  Step();

  const std::string doc = svc_.Alarms_JSON();
  // Expected order: the unacknowledged alarm codes 3, 10 and 12, then the warnings 2, 11 and 13,
  // then the acknowledged row, then the cleared rows. Total is 9 because High and Gone are left
  // out of the eleven tags. A cleared record writes nomer_tx before time_b, and analogue values
  // show two decimals.
  const std::string expected =
      "{\r\n"
      "\"records\": [\r\n"
      "  {\r\n"
      "   \"importance\": 3,\r\n"
      "   \"Zagolovok\": \"Дверь \\u003cшкафа\\u003e \\\"А\\\"\",\r\n"
      "   \"Text\": \"Авария\",\r\n"
      "   \"Val\": \"Включен\",\r\n"
      "   \"time_b\": \"07.03.2024 12:00:05.042\",\r\n"
      "   \"nomer_tx\": \"7\",\r\n"
      "    \"w2ui\": {\"style\": \"background-color: #F8D7DA; font-weight: bold; \"}\r\n"
      "  },\r\n"
      "  {\r\n"
      "   \"importance\": 10,\r\n"
      "   \"Zagolovok\": \"Аналог HiHi\",\r\n"
      "   \"Text\": \"Верхний аварийный диапазон\",\r\n"
      "   \"Val\": \"??\",\r\n"
      "   \"time_b\": \"07.03.2024 12:00:05.042\",\r\n"
      "   \"nomer_tx\": \"2\",\r\n"
      "    \"w2ui\": {\"style\": \"background-color: #F8D7DA; font-weight: bold; \"}\r\n"
      "  },\r\n"
      "  {\r\n"
      "   \"importance\": 12,\r\n"
      "   \"Zagolovok\": \"Аналог LoLo\",\r\n"
      "   \"Text\": \"Нижний аварийный диапазон\",\r\n"
      "   \"Val\": \"-1.00\",\r\n"
      "   \"time_b\": \"07.03.2024 12:00:05.042\",\r\n"
      "   \"nomer_tx\": \"3\",\r\n"
      "    \"w2ui\": {\"style\": \"background-color: #F8D7DA; font-weight: bold; \"}\r\n"
      "  },\r\n"
      "  {\r\n"
      "   \"importance\": 2,\r\n"
      "   \"Zagolovok\": \"Сигнал Warn\",\r\n"
      "   \"Text\": \"Предупреждение\",\r\n"
      "   \"Val\": \"Включен\",\r\n"
      "   \"time_b\": \"07.03.2024 12:00:05.042\",\r\n"
      "   \"nomer_tx\": \"4\",\r\n"
      "    \"w2ui\": {\"style\": \"background-color: #FFF3CD; font-weight: bold; \"}\r\n"
      "  },\r\n"
      "  {\r\n"
      "   \"importance\": 11,\r\n"
      "   \"Zagolovok\": \"Аналог Hi\",\r\n"
      "   \"Text\": \"Верхний предупредительный диапазон\",\r\n"
      "   \"Val\": \"95.00\",\r\n"
      "   \"time_b\": \"07.03.2024 12:00:05.042\",\r\n"
      "   \"nomer_tx\": \"5\",\r\n"
      "    \"w2ui\": {\"style\": \"background-color: #FFF3CD; font-weight: bold; \"}\r\n"
      "  },\r\n"
      "  {\r\n"
      "   \"importance\": 13,\r\n"
      "   \"Zagolovok\": \"Аналог Lo\",\r\n"
      "   \"Text\": \"Нижний предупредительный диапазон\",\r\n"
      "   \"Val\": \"5.50\",\r\n"
      "   \"time_b\": \"07.03.2024 12:00:05.042\",\r\n"
      "   \"nomer_tx\": \"6\",\r\n"
      "    \"w2ui\": {\"style\": \"background-color: #FFF3CD; font-weight: bold; \"}\r\n"
      "  },\r\n"
      "  {\r\n"
      "   \"importance\": 3,\r\n"
      "   \"Zagolovok\": \"Сигнал Acked\",\r\n"
      "   \"Text\": \"Авария\",\r\n"
      "   \"Val\": \"Включен\",\r\n"
      "   \"time_b\": \"07.03.2024 12:00:05.042\",\r\n"
      "   \"nomer_tx\": \"1\",\r\n"
      "    \"w2ui\": {\"style\": \"background-color: #F8D7DA; font-weight: normal; \"}\r\n"
      "  },\r\n"
      "  {\r\n"
      "   \"importance\": 0,\r\n"
      "   \"Zagolovok\": \"Аналог ClrA\",\r\n"
      "   \"Text\": \"Норма\",\r\n"
      "   \"Val\": \"50.00\",\r\n"
      "   \"nomer_tx\": \"9\",\r\n"
      "   \"time_b\": \"07.03.2024 12:00:06.042\",\r\n"
      "    \"w2ui\": {\"style\": \"background-color: #D4EDDA; font-weight: bold; \"}\r\n"
      "  },\r\n"
      "  {\r\n"
      "   \"importance\": 0,\r\n"
      "   \"Zagolovok\": \"Сигнал ClrD\",\r\n"
      "   \"Text\": \"Норма\",\r\n"
      "   \"Val\": \"Отключен\",\r\n"
      "   \"nomer_tx\": \"10\",\r\n"
      "   \"time_b\": \"07.03.2024 12:00:06.042\",\r\n"
      "    \"w2ui\": {\"style\": \"background-color: #D4EDDA; font-weight: bold; \"}\r\n"
      "  }\r\n"
      "],\r\n"
      "\"total\": 9,\r\n"
      "\"upd\": \"07.03.2024 12:00:08\"\r\n"
      "}\r\n";
  EXPECT_EQ(doc, expected);
  const auto j = nlohmann::json::parse(doc);
  EXPECT_EQ(j["total"], 9);
  ASSERT_EQ(j["records"].size(), 9u);
  EXPECT_EQ(j["records"][0]["Zagolovok"], "Дверь <шкафа> \"А\"");
}

// A pass renders the records of the rows whose state or value changed and no others; with
// nothing changed it renders nothing, and the document is the one before but for its time.
TEST_F(AlarmGridTest, OnlyTheRowsThatChangedAreRenderedAgain) {
  const int a = AddAnalog("A", 0, 10, 90, 100);
  const int b = AddAnalog("B", 0, 10, 90, 100);
  const int c = AddAnalog("C", 0, 10, 90, 100);
  const int d = AddDiscrete("D", 3);
  AddAnalog("Calm", 0, 10, 90, 100);  // never listed
  Build();
  Store(a, "95");
  Store(b, "95");
  Store(c, "120");
  Store(d, "1");
  Step();
  // Rendered counts the records the last pass built again; the first pass builds all four raised
  // rows.
  EXPECT_EQ(svc_.Grid().Rendered(), 4);
  // upd changes with every pass, so documents are compared only up to it.
  auto without_time = [&] {
    std::string doc = svc_.Alarms_JSON();
    return doc.substr(0, doc.find("\"upd\""));
  };
  const std::string first = without_time();
  Step();
  // A pass with no change builds nothing and leaves every record text as it was.
  EXPECT_EQ(svc_.Grid().Rendered(), 0);
  EXPECT_EQ(without_time(), first);
  struct Change {
    const char* what;
    std::function<void()> change;
    const char* expect;  // a text the document then holds
  };
  const Change changes[] = {
      {"a value within the same state", [&] { Store(a, "96"); }, "\"Val\": \"96.00\""},
      {"an acknowledgement", [&] { EXPECT_EQ(svc_.Kvitir_alarm(b), 1); }, "#FFF3CD; font-weight: normal"},
      {"a bad quality", [&] { Store(c, "??", 0); }, "\"Val\": \"??\""},
      {"a clear", [&] { Store(d, "0"); }, "\"Val\": \"Отключен\""},
      {"a raise to another state", [&] { Store(a, "101"); }, "\"Val\": \"101.00\""},
  };
  // Each case must rebuild exactly its own record on the pass that sees the change and none on the
  // pass after, which shows that an acknowledgement or a bad quality counts as a change even when
  // the state code stays.
  for (const Change& ch : changes) {
    SCOPED_TRACE(ch.what);
    ch.change();
    Step();
    EXPECT_EQ(svc_.Grid().Rendered(), 1);
    EXPECT_NE(svc_.Alarms_JSON().find(ch.expect), std::string::npos) << svc_.Alarms_JSON();
    Step();
    EXPECT_EQ(svc_.Grid().Rendered(), 0);
  }
  // The document is the one a rebuild of every row gives.
  const std::string doc = svc_.Alarms_JSON();
  // A new grid renders all four rows at once and must give the incremental document byte for byte,
  // upd included.
  TAlarmGrid fresh;
  fresh.Alarms_to_JSON(svc_.Alarms());
  EXPECT_EQ(fresh.Document(), doc);
  EXPECT_EQ(fresh.Rendered(), 4);
  const auto j = nlohmann::json::parse(doc);
  ASSERT_EQ(j["total"], 4);
  // After the loop A (101) and C (120) both hold code 10 unacknowledged, and A is expected ahead
  // of C; B is an acknowledged warning and D is cleared.
  EXPECT_EQ(j["records"][0]["Zagolovok"], "Аналог A");  // code 10 first, unacknowledged
  EXPECT_EQ(j["records"][3]["Zagolovok"], "Сигнал D");  // the cleared row last
}

TEST_F(AlarmGridTest, EmptyGridLayout) {
  AddAnalog("A", 0, 10, 90, 100);
  Build();
  Step();
  // The tag has limits and so owns a row, but it is idle, so the records array is empty but
  // present. This differs from a table with no rows at all, whose document is an empty string.
  EXPECT_EQ(svc_.Alarms_JSON(),
            "{\r\n\"records\": [\r\n],\r\n\"total\": 0,\r\n\"upd\": \"07.03.2024 12:00:06\"\r\n}\r\n");
  EXPECT_TRUE(nlohmann::json::accept(svc_.Alarms_JSON()));
  // With nothing to render, the grid is not left busy after the pass.
  EXPECT_FALSE(svc_.Grid().Busy());
}

TEST_F(AlarmGridTest, EveryDocumentOfASequenceParses) {
  const int a = AddAnalog("A", 0, 10, 90, 100);
  const int d = AddDiscrete("D", 3);
  Build();
  // The values walk the analogue through the warning, alarm, bad-quality, low, low-alarm and
  // normal ranges, ending with a non-number and 0.
  const char* values[] = {"95", "105", "??", "5", "-3", "50", "abc", "0"};
  for (const char* v : values) {
    Store(a, v, std::string(v) == "??" ? 0 : 192);
    Store(d, std::string(v) == "50" ? "1" : "0");
    Step();
    SCOPED_TRACE(v);
    EXPECT_TRUE(nlohmann::json::accept(svc_.Alarms_JSON())) << svc_.Alarms_JSON();
  }
}

}  // namespace
}  // namespace tamrel::test
