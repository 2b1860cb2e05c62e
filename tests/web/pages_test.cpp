// The current values pages, the journal, archive and alarm pages, and the escaping of every
// value, name and text they show.
#include "core/codepage.h"
#include "core/config.h"
#include "core/tag.h"
#include "tests/web/web_fixture.h"
#include "web_interface/pages.h"
#include "web_interface/tx_groups.h"

namespace tamrel::test {
namespace {

// A markup payload that the tests put into values, names, objects and journal lines; kEscaped is
// what a page must show in its place, with only the angle brackets turned into entities.
const std::string kPayload = "<img src=x onerror=alert(1)>";
const std::string kEscaped = "&lt;img src=x onerror=alert(1)&gt;";

// Expected rule: the fraction after the first '.' or ',' is cut to the given digits with no
// rounding, so "-0.999" gives "-0.99", not "-1.00"; with 0 digits the separator stays ("1.5,25"
// gives "1."); text with no separator comes back unchanged.
TEST(TrimDecimals, CutsWithoutRounding) {
  struct Row {
    const char* text;
    int digits;
    const char* want;
  } rows[] = {
      {"12.3456", 2, "12.34"}, {"12.345", 2, "12.34"}, {"12.3", 2, "12.3"}, {"1,23456", 2, "1,23"},
      {"12", 2, "12"},         {"??", 2, "??"},        {"0.5", 2, "0.5"},   {"-0.999", 2, "-0.99"},
      {"1.5,25", 0, "1."},     {"1E-7", 2, "1E-7"},    {"", 2, ""},
      // An exponent after the cut digits stays.
      {"1.00000001168609E-7", 2, "1.00E-7"}, {"3.39999995214436E38", 2, "3.39E38"},
      {"-2.5e+12", 0, "-2.e+12"},            {"1.5E-7", 2, "1.5E-7"},
      {"12.3456 ERR", 2, "12.34"},  // a letter E that begins no exponent
  };
  // Streaming r.text names the failing row, since the loop would otherwise report every failure
  // against the same line.
  for (const Row& r : rows) EXPECT_EQ(TrimDecimals(r.text, r.digits), r.want) << r.text;
}

class ValuesPageTest : public WebTest {
 protected:
  ValuesPageTest() {
    p1_ = AddWebTag("P_in", "Подстанция 1", false, "Давление");
    door_ = AddWebTag("Door", "Подстанция 1", true, "Дверь");
    t2_ = AddWebTag("T_oil", "Подстанция 2", false);
    // analog_perem is cleared after AddWebTag, so this tag is neither discrete nor analog;
    // Obj_Eng_Name gives its group the identifier "Eng_only" while its Russian name stays empty.
    odd_ = AddWebTag("Plain", "", false);  // neither discrete nor analog, no object
    Tag(odd_).analog_perem = false;
    Tag(odd_).Obj_Eng_Name = "Eng_only";
    // MB_NomerReg 100 is what the eighth cell of the P_in row shows in the first values test.
    Tag(p1_).MB_NomerReg = 100;
    Ready();
    SetValue(p1_, "12.3456");
    SetValue(door_, "1");
    SetValue(t2_, "??", 0);
    SetValue(odd_, "0.5");
  }
  // The table rows of a page (the lines that start a row).
  std::vector<std::string> Rows(const std::string& doc, const std::string& query = {}) {
    // rfind with position 0 is a prefix test, so only lines beginning "<tr class=" count; header
    // rows start "<tr><th>" and are skipped, leaving one line per shown tag.
    std::vector<std::string> out;
    for (const std::string& l : Body(doc, query))
      if (l.rfind("<tr class=", 0) == 0) out.push_back(l);
    return out;
  }
  int p1_, door_, t2_, odd_;
};

// With no query the "all" option is selected and the object options follow in the order of their
// first tags: Подстанция 1, Подстанция 2, then the group with no Russian name, whose option has
// empty text.
TEST_F(ValuesPageTest, NoQueryShowsEveryAnalogTagAndSelectsAll) {
  const std::vector<std::string> body = Body("/titek.php");
  ASSERT_GE(body.size(), 8u);
  EXPECT_EQ(body[0], "<FORM ACTION=titek.php METHOD=GET>");
  EXPECT_EQ(body[1], "<h7>Выберите объект</h7>");
  EXPECT_EQ(body[2], "<SELECT NAME=p_ti>");
  EXPECT_EQ(body[3], "<OPTION selected value = all>Все");
  EXPECT_EQ(body[4], "<OPTION value = Podstancia_1>Подстанция 1");
  EXPECT_EQ(body[5], "<OPTION value = Podstancia_2>Подстанция 2");
  EXPECT_EQ(body[6], "<OPTION value = Eng_only>");  // named after its first tag's Russian name
  EXPECT_EQ(body[7], "</SELECT>");
  const auto rows = Rows("/titek.php");
  // Three rows, P_in, T_oil and Plain; Door is discrete and belongs only to the signal page.
  ASSERT_EQ(rows.size(), 3u);
  // The first row has class "even" and rows alternate after it; 12.3456 is cut to 12.34, and
  // timestamps never set show as 30-12-1899 00:00:00.000.
  EXPECT_EQ(rows[0],
            "<tr class=\"even\"><td>1</td><td>Подстанция 1</td><td>P_in</td><td>Давление</td>"
            "<td>12.34</td><td>0</td><td>192</td><td>100</td><td>30-12-1899 00:00:00.000</td>"
            "<td>30-12-1899 00:00:00.000</td><td>30-12-1899 00:00:00.000</td><td>0</td>"
            "<td>0</td></tr>");
  // "??" as it stands; a tag without address shows " - "; the second row is "odd".
  EXPECT_NE(rows[1].find("<tr class=\"odd\"><td>2</td><td>Подстанция 2</td><td>T_oil</td>"),
            std::string::npos);
  EXPECT_NE(rows[1].find("<td>?\?</td><td>0</td><td>0</td><td> - </td>"), std::string::npos);
  // A tag that is neither discrete nor analog is on the measurement page; without a Russian
  // object name its identifier is shown; 0.5 stays 0.5.
  EXPECT_NE(rows[2].find("<td>3</td><td>Eng_only</td><td>Plain</td><td>Plain</td><td>0.5</td>"),
            std::string::npos);
  // An empty query and p_ti=all give the same page, and "/" serves the same body as /titek.php.
  EXPECT_EQ(Page("/titek.php"), Page("/titek.php", "p_ti=all"));
  EXPECT_EQ(Body("/"), Body("/titek.php"));
}

TEST_F(ValuesPageTest, GroupQueryFiltersTheRowsAndSelectsTheGroup) {
  const auto body = Body("/titek.php", "p_ti=Podstancia_1");
  EXPECT_EQ(body[3], "<OPTION value = all>Все");
  EXPECT_EQ(body[4], "<OPTION selected value = Podstancia_1>Подстанция 1");
  EXPECT_EQ(body[5], "<OPTION value = Podstancia_2>Подстанция 2");
  const auto rows = Rows("/titek.php", "p_ti=Podstancia_1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].find("<td>P_in</td>"), std::string::npos);
  // A further parameter makes the query match no group.
  EXPECT_TRUE(Rows("/titek.php", "p_ti=Podstancia_1&x=1").empty());
  // An unknown group still gets the form but no table rows.
  EXPECT_TRUE(Rows("/titek.php", "p_ti=Nothing").empty());
}

// Object names as power naming writes them: the browser's form sends the identifier
// form-encoded (percent escapes in the page's code page, '+' for a blank), a link or a script
// in UTF-8.
class ObjectFilterTest : public WebTest {};

// PrepareTagGroups derives each object's identifier from its Russian name: "ТП 10/0,4 кВ" becomes
// "TP_10/0_4_kV" (blank and comma to '_'), a letter outside its table stays as it is, and
// identifiers already set ("A B", "Щит") are kept.
TEST_F(ObjectFilterTest, TheObjectFilterAlsoMatchesTheFormDecodedIdentifier) {
  AddWebTag("Tp1", "ТП 10/0,4 кВ", false);
  AddWebTag("Sec1", "Секция [1]|A", false);
  AddWebTag("Kiev", "Київ", false);
  const int plus = AddWebTag("Sp", "", false);
  AddWebTag("Other", "Подстанция 1", false);
  const int shield = AddWebTag("Shield", "", false);
  Ready();
  Core().Tx_arr[plus].Obj_Eng_Name = "A B";  // identifiers from the project file
  Core().Tx_arr[shield].Obj_Eng_Name = "Щит";
  PrepareTagGroups();
  // Tx_arr is indexed from 1 in the order of AddWebTag, so index 1 is Tp1.
  ASSERT_EQ(Core().Tx_arr[1].Obj_Eng_Name, "TP_10/0_4_kV");
  ASSERT_EQ(Core().Tx_arr[2].Obj_Eng_Name, "Sekcia_[1]|A");
  ASSERT_EQ(Core().Tx_arr[3].Obj_Eng_Name, "Kiїv");  // "ї" is not in the table and stays
  // One query per row; tag is the single row expected, or "" when no row and no selected option
  // may appear.
  struct Row {
    std::string query;
    const char* tag;     // the one row shown, "" for none
    std::string option;  // the option marked selected
  } rows[] = {
      {"p_ti=TP_10%2F0_4_kV", "Tp1", "<OPTION selected value = TP_10/0_4_kV>ТП 10/0,4 кВ"},
      {"p_ti=TP_10/0_4_kV", "Tp1", "<OPTION selected value = TP_10/0_4_kV>ТП 10/0,4 кВ"},
      {"p_ti=TP_10%2f0_4_kV", "Tp1", "<OPTION selected value = TP_10/0_4_kV>ТП 10/0,4 кВ"},
      {"p_ti=Sekcia_%5B1%5D%7CA", "Sec1", "<OPTION selected value = Sekcia_[1]|A>Секция [1]|A"},
      {"p_ti=Ki%BFv", "Kiev", "<OPTION selected value = Kiїv>Київ"},
      // Percent escapes in UTF-8 (a link, a script), in windows-1251 (the page's own form),
      // and the octets of either sent raw.
      {"p_ti=Ki%D1%97v", "Kiev", "<OPTION selected value = Kiїv>Київ"},
      {"p_ti=%D0%A9%D0%B8%D1%82", "Shield", "<OPTION selected value = Щит>"},
      {"p_ti=%d0%a9%d0%b8%d1%82", "Shield", "<OPTION selected value = Щит>"},
      {"p_ti=%D9%E8%F2", "Shield", "<OPTION selected value = Щит>"},
      {"p_ti=\xD9\xE8\xF2", "Shield", "<OPTION selected value = Щит>"},
      {"p_ti=Щит", "Shield", "<OPTION selected value = Щит>"},
      {"p_ti=A+B", "Sp", "<OPTION selected value = A B>"},
      {"p_ti=TP_10%2F0_4_kV&x=1", "", ""},
      {"p_ti=TP_10%2F0_4_kV%26x%3D1", "", ""},
  };
  // The same identifier must match whether the slash is sent raw, as %2F or as %2f, whether the
  // letters are escaped in UTF-8 or windows-1251, in upper or lower case, or sent as raw octets;
  // '+' decodes to a blank, so "A+B" finds "A B".
  for (const Row& r : rows) {
    SCOPED_TRACE(r.query);
    std::vector<std::string> shown;
    std::string selected;
    for (const std::string& l : Body("/titek.php", r.query)) {
      if (l.rfind("<tr class=", 0) == 0) shown.push_back(l);
      if (l.rfind("<OPTION selected", 0) == 0) selected = l;
    }
    // An empty tag means the query names no group: an appended parameter, or even an escaped
    // "%26x%3D1" that decodes into the value, matches nothing.
    if (*r.tag) {
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_NE(shown[0].find(std::string("<td>") + r.tag + "</td>"), std::string::npos) << shown[0];
      EXPECT_EQ(selected, r.option);
    } else {
      // When nothing matches, no option is marked selected at all, not even "all".
      EXPECT_TRUE(shown.empty());
      EXPECT_EQ(selected, "");
    }
  }
}

// The signal page lists only discrete tags and shows their value as it stands, without
// TrimDecimals.
TEST_F(ValuesPageTest, SignalPageShowsOnlyDiscreteTags) {
  const auto body = Body("/tstek.php");
  EXPECT_EQ(body[0], "<FORM ACTION=tstek.php METHOD=GET>");
  const auto rows = Rows("/tstek.php");
  ASSERT_EQ(rows.size(), 1u);
  // The value as it stands, the column heading of signals.
  EXPECT_NE(rows[0].find("<td>Door</td><td>Дверь</td><td>1</td>"), std::string::npos);
  EXPECT_NE(Page("/tstek.php").find("<th>Имя Сигнала</th>"), std::string::npos);
  for (const auto& r : Rows("/titek.php")) EXPECT_EQ(r.find("<td>Door</td>"), std::string::npos);
  EXPECT_NE(Page("/tstek.php").find("<p><a href=\"log.php\">Включение/выключение логгирования</a></p>"),
            std::string::npos);
}

// crit_sect.php with a tag name as the query takes that tag's lock and answers with empty content;
// the values page then shows Захвачена until sbros_sect.php releases it.
TEST_F(ValuesPageTest, HeldLockShowsCapturedUntilReleased) {
  EXPECT_TRUE(Get("/crit_sect.php", "P_in").content.empty());
  EXPECT_TRUE(Tag(p1_).section_tx.Held());
  auto rows = Rows("/titek.php");
  EXPECT_NE(rows[0].find("<td>Захвачена</td>"), std::string::npos);
  // The cell before Захвачена holds the lock time, so it must no longer be the zero date.
  EXPECT_EQ(rows[0].find("<td>30-12-1899 00:00:00.000</td><td>Захвачена"), std::string::npos)
      << "the lock time is stamped";
  Get("/sbros_sect.php", "P_in");
  EXPECT_FALSE(Tag(p1_).section_tx.Held());
  rows = Rows("/titek.php");
  EXPECT_EQ(rows[0].find("Захвачена"), std::string::npos);
}

// A payload in a value, a name, an object and the journal is shown as text everywhere.
TEST_F(ValuesPageTest, InjectedMarkupIsEscapedOnEveryPage) {
  Tag(p1_).Rus_name = kPayload;
  SetValue(door_, kPayload);
  // A quote, an apostrophe and an ampersand become &quot;, &#39; and &amp;, shown on the next page
  // checks.
  Tag(t2_).perem = "T\"oil'&";
  const std::string ti = Page("/titek.php");
  const std::string ts = Page("/tstek.php");
  EXPECT_EQ(ti.find(kPayload), std::string::npos);
  EXPECT_NE(ti.find("<td>" + kEscaped + "</td>"), std::string::npos);
  EXPECT_NE(ti.find("<td>T&quot;oil&#39;&amp;</td>"), std::string::npos);
  EXPECT_EQ(ts.find(kPayload), std::string::npos);
  EXPECT_NE(ts.find("<td>" + kEscaped + "</td>"), std::string::npos);
  // The watchdog document: JSON-escaped, no markup.
  const std::string wd = Page("/wd.php", "Door");
  EXPECT_NE(wd.find("\"tag\":\"\\u003cimg src=x onerror=alert(1)\\u003e\""), std::string::npos) << wd;
  // A day journal line.
  dir_.Write("history/2023/03/15/reg.txt", Utf8ToCp1251("12:00:00 " + kPayload + " Включение \r\n"));
  const std::string reg = Page("/reg.php");
  EXPECT_EQ(reg.find(kPayload), std::string::npos);
  EXPECT_NE(reg.find("<td>12:00:00 " + kEscaped + " Включение </td>"), std::string::npos);
}

TEST_F(ValuesPageTest, GroupNamesAreEscapedInTheForm) {
  // A name that the identifier rules leave with markup-significant characters.
  Tag(t2_).Obj_Rus_Name = "A<b>";
  // Clearing the identifier makes PrepareTagGroups derive it from "A<b>", and the form must still
  // escape what that leaves.
  Tag(t2_).Obj_Eng_Name.clear();
  PrepareTagGroups();
  const std::string page = Page("/titek.php");
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(page.find(">A&lt;b&gt;"), std::string::npos);
}

// The fixture's clock stands at 15 March 2023; Path builds the full file path that a missing-file
// line names.
class DayPagesTest : public WebTest {
 protected:
  DayPagesTest() { Ready(); }
  std::string Path(const char* day, const char* file) { return dir_.file(std::string("history/") + day + "/" + file); }
};

TEST_F(DayPagesTest, NoQueryShowsTodaysJournalWithTheDayPreselected) {
  const auto body = Body("/reg.php");
  ASSERT_GT(body.size(), 5u);
  EXPECT_EQ(body[0], "<FORM ACTION=reg.php METHOD=GET>");
  EXPECT_EQ(body[1], "<SELECT NAME=p_year>");
  EXPECT_EQ(body[2], "<OPTION value = 2014>2014");
  // The fake clock stands at 15 March 2023.
  EXPECT_EQ(body[11], "<OPTION selected value = 2023>2023");
  EXPECT_EQ(body[12], "</SELECT>");
  EXPECT_EQ(body[13], "<SELECT NAME=p_mounth size=1 VALUE=2>");
  EXPECT_EQ(body[14], "<OPTION value = 1>январь");
  EXPECT_EQ(body[16], "<OPTION selected value = 3>март");
  EXPECT_EQ(body[25], "<OPTION value = 12>декабрь");
  EXPECT_EQ(body[26], "</SELECT>");
  EXPECT_EQ(body[27], "<SELECT NAME=p_day>");
  EXPECT_EQ(body[42], "<OPTION selected value = 15>15");
  EXPECT_EQ(body[59], "</SELECT>");
  EXPECT_EQ(body[60], "</SELECT>");
  EXPECT_EQ(body[61], "<input type=\"submit\" value=\"Отобразить данные!\">");
  EXPECT_EQ(body[62], "</FORM>");
  EXPECT_EQ(body[63], "      </div>");
  EXPECT_EQ(body[65], "    <section class=\"row-2\">");
  // No file for the day: its path is named.
  EXPECT_EQ(body.back(), "</h2>Нет файла " + Path("2023/03/15", "reg.txt") + "</h2>");
}

// Each line of the day file becomes one row numbered from 1; CRLF is stripped, a trailing blank
// stays, and journal rows start with class "odd".
TEST_F(DayPagesTest, JournalShowsTheDayFileLineByLine) {
  dir_.Write("history/2023/12/31/reg.txt",
             Utf8ToCp1251("10:00:01 Ячейка 1 Выключатель Включение \r\n10:00:02 Ячейка 1 Выключатель Отключение \r\n"
                          "10:00:03 x\r\n"));
  const auto body = Body("/reg.php", "p_year=2023&p_mounth=12&p_day=31");
  // h is the heading's index; if the heading is missing, find returns end and h equals
  // body.size().
  const size_t h = std::find(body.begin(), body.end(), "<h9>Журнал за 31-12-2023</h9>") - body.begin();
  ASSERT_LT(h + 6, body.size() + 1);
  EXPECT_EQ(body[h + 1], "<table>");
  EXPECT_EQ(body[h + 2], "<tr><th>№</th><th>Время         Событие      </th></tr>");
  EXPECT_EQ(body[h + 3], "<tr class=\"odd\"><td>1</td><td>10:00:01 Ячейка 1 Выключатель Включение </td></tr>");
  EXPECT_EQ(body[h + 4], "<tr class=\"even\"><td>2</td><td>10:00:02 Ячейка 1 Выключатель Отключение </td></tr>");
  EXPECT_EQ(body[h + 5], "<tr class=\"odd\"><td>3</td><td>10:00:03 x</td></tr>");
  EXPECT_EQ(body[h + 6], "</table>");
  const std::string page = Page("/reg.php", "p_year=2023&p_mounth=12&p_day=31");
  EXPECT_NE(page.find("<OPTION selected value = 12>декабрь"), std::string::npos);
  EXPECT_NE(page.find("<OPTION selected value = 31>31"), std::string::npos);
}

// A component that is not a number falls back to today's value alone: year 2022 and month 12 stay,
// the day becomes 15, so the missing-file line names 2022/12/15.
TEST_F(DayPagesTest, BadComponentsFallBackAndImpossibleDatesEndAfterTheForm) {
  // p_day=abc falls back to today's day, the other keys stay.
  std::string page = Page("/reg.php", "p_year=2022&p_mounth=12&p_day=abc");
  EXPECT_NE(page.find("<OPTION selected value = 15>15"), std::string::npos);
  EXPECT_NE(page.find("Нет файла " + Path("2022/12/15", "reg.txt")), std::string::npos);
  // 30 February: the form and nothing else.
  for (const char* doc : {"/reg.php", "/arch.php"}) {
    // An impossible date on either day page ends the body right after the form, with neither a
    // table nor a missing-file line.
    const auto body = Body(doc, "p_year=2023&p_mounth=2&p_day=30");
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body.back(), "      <div class=\"container_12\">") << doc;
  }
  EXPECT_EQ(Body("/reg.php", "p_year=2023&p_mounth=13&p_day=1").back(), "      <div class=\"container_12\">");
  // 29 February of a leap year exists.
  EXPECT_NE(Page("/reg.php", "p_year=2024&p_mounth=2&p_day=29").find("Нет файла "), std::string::npos);
}

TEST_F(DayPagesTest, ArchiveTableFormatsNumbersAndKeepsTexts) {
  dir_.Write("history/2023/03/15/archiv.csv",
             Utf8ToCp1251("\"Время\";'Давление';\"Уровень\";\r\n12:00:00;7;??;tail\r\n12:01:00;12.5;-3;\r\n"));
  const auto body = Body("/arch.php");
  const size_t h = std::find(body.begin(), body.end(), "<h9>Отчет за 15-03-2023</h9>") - body.begin();
  ASSERT_LT(h + 5, body.size());
  EXPECT_EQ(body[h + 1], "<table>");
  EXPECT_EQ(body[h + 2], "<tr><th>№</th><th>Время</th><th>Давление</th><th>Уровень</th></tr>");
  EXPECT_EQ(body[h + 3], "<tr class=\"even\"><td>1</td><td>12:00:00</td><td>7.00</td><td>?\?</td></tr>");
  EXPECT_EQ(body[h + 4], "<tr class=\"odd\"><td>2</td><td>12:01:00</td><td>12.50</td><td>-3.00</td></tr>");
  EXPECT_EQ(body[h + 5], "</table>");
}

TEST_F(DayPagesTest, ArchiveWithOnlyItsHeaderShowsAnEmptyTableAndMissingFileIsNamed) {
  EXPECT_NE(Page("/arch.php").find("</h2>Нет файла " + Path("2023/03/15", "archiv.csv") + "</h2>"),
            std::string::npos);
  // A file holding only its header gives the heading and an empty table, closing the body.
  dir_.Write("history/2023/03/15/archiv.csv", "\"a\";\r\n");
  const auto body = Body("/arch.php");
  ASSERT_GE(body.size(), 3u);
  EXPECT_EQ(body[body.size() - 3], "<h9>Отчет за 15-03-2023</h9>");
  EXPECT_EQ(body[body.size() - 2], "<table>");
  EXPECT_EQ(body[body.size() - 1], "</table>");
}

// With no alarms the page is the table, its header row and the close; WebAlarmRows puts one row
// per alarm between them, so two alarms make five lines, the date as dd-mm-yy hh:mm:ss and the
// message escaped.
TEST_F(DayPagesTest, AlarmPageShowsTheHeaderRowAlone) {
  const auto body = Body("/alarm.php");
  ASSERT_EQ(body.size(), 3u);
  EXPECT_EQ(body[0], "<table>");
  EXPECT_EQ(body[1], "<tr><th>№</th><th>Время</th><th>Приоритет</th><th>Сообщение</th></tr>");
  EXPECT_EQ(body[2], "</table>");
  TPage page;
  TAlarm_Out a;
  a.Date = EncodeDateTime(2023, 3, 15, 8, 9, 10);
  a.Priority = 2;
  a.Message_alarm = kPayload;
  WebAlarmRows({a, a}, page);
  ASSERT_EQ(page.size(), 5u);
  EXPECT_EQ(page[2], "<tr class=\"even\"><td>1</td><td>15-03-23 08:09:10</td><td>2</td><td>" + kEscaped + "</td></tr>");
  EXPECT_EQ(page[3].rfind("<tr class=\"odd\"><td>2</td>", 0), 0u);
}

}  // namespace
}  // namespace tamrel::test
