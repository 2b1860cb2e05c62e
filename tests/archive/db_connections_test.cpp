// Database connections: nothing opened by default (every helper gives its default); with
// the test hook a SQLite connection on a temporary database answers the query helpers,
// whose JSON builders are checked against golden texts and parsed, and the life page shows
// the connection's locks while they are held.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <thread>

#include "archive/dataset_json.h"
#include "core/status_views.h"
#include "tests/archive/archive_fixture.h"
#include "tests/support/wait.h"
#include "web_interface/pages.h"

namespace tamrel::test {
namespace {

using namespace std::chrono_literals;

// Helpers must run in the order Configure, then Fill (optional), then OpenWithHook or Build: the
// connection list and the SQLite file must both exist before the service is built.
class DbConnectionsTest : public ArchiveTest {
 protected:
  // Adds a single connection named "arch" whose database is test.db in the fixture folder;
  // Kol_db_connections is set to 1 so this one entry is the one counted.
  void Configure(const std::string& driver = "SQLite") {
    TDatabase_connections c;
    c.Name_c = "arch";
    c.DB_driver = driver;
    c.Parameters = {"DriverID=" + driver, "Database=" + dir_.file("test.db")};
    MutableConfig().Db_connections_arr.push_back(c);
    MutableConfig().Kol_db_connections = 1;
  }
  // Writes test.db directly through the SQLite library before the service sees it; a failed ASSERT
  // here ends only this helper, so the test carries on.
  void Fill(const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.file("test.db").c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_close(db);
  }
  // The hook must be set before Build, because NothingIsOpenedInProduction shows that a plain
  // Build opens nothing.
  void OpenWithHook() {
    TDbConnections::SetOpenConnectionsForTests(true);
    Build();
  }
  // Passes "" as the default, so a connection that is closed or unknown yields "" rather than
  // JSON; mode 0 gives an array of objects and mode 1 gives the grid document.
  std::string Json(const std::string& sql, int mode = 0, bool clean = false,
                   const std::string& fmt = "", const std::string& style = "") {
    return svc_.SQLQueryToJSON_on_connection("arch", sql, mode, "", clean, fmt, style);
  }
};

// With no hook, each helper hands back its default: the given "unchanged", an empty chart, and no
// queued statement.
TEST_F(DbConnectionsTest, NothingIsOpenedInProduction) {
  Configure();
  Build();
  EXPECT_EQ(svc_.SQLQueryToJSON_on_connection("arch", "SELECT 1", 0, "unchanged", false, "", ""),
            "unchanged");
  EXPECT_EQ(svc_.SQLQueryToChartJS_on_connection("arch", "SELECT 1", "t", 0), "");
  svc_.ExecSQL_on_connection("arch", "DELETE FROM x");
  EXPECT_TRUE(svc_.Db().QueuedStatements("arch").empty());
  // Opening test.db with SQLite would create the file, so its absence shows no connection was ever
  // opened.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("test.db")));
  // A name no connection has.
  EXPECT_EQ(svc_.SQLQueryToJSON_on_connection("other", "SELECT 1", 0, "", false, "", ""), "");
}

TEST_F(DbConnectionsTest, QueryToJsonOnATemporaryDatabase) {
  Configure();
  // Row 2 covers a NULL text, a REAL written as an integer, and a datetime with fractional
  // seconds; the quoted column "v.a(l)" tests name cleaning.
  Fill("CREATE TABLE m (id INTEGER, name TEXT, \"v.a(l)\" REAL, dt DATETIME, st INTEGER);"
       "INSERT INTO m VALUES (1, 'Насос \"А\" <1>', 1.5, '2024-03-07 12:00:05', 2);"
       "INSERT INTO m VALUES (2, NULL, -3, '2024-03-08 01:02:03.5', 4);");
  OpenWithHook();
  const std::string sql = "SELECT * FROM m ORDER BY id";
  EXPECT_EQ(Json(sql, 0, true, "dd.mm.yyyy hh:nn"),
            "[\r\n"
            "{\r\n"
            "\"id\": \"1\",\r\n"
            "\"name\": \"Насос \\\"А\\\" \\u003c1\\u003e\",\r\n"
            "\"v_a_l_\": \"1.5\",\r\n"
            "\"dt\": \"07.03.2024 12:00\",\r\n"
            "\"st\": \"2\"\r\n"
            "},\r\n"
            "{\r\n"
            "\"id\": \"2\",\r\n"
            "\"name\": \"\",\r\n"
            "\"v_a_l_\": \"-3.0\",\r\n"
            "\"dt\": \"08.03.2024 01:02\",\r\n"
            "\"st\": \"4\"\r\n"
            "}\r\n"
            "]");
  // Grid: the row whose style field holds 2 is bold #FFF3CD; 4 carries no style.
  const std::string grid = Json(sql, 1, false, "", "st");
  const auto g = nlohmann::json::parse(grid);
  EXPECT_EQ(g["total"], 2);
  EXPECT_EQ(g["records"][0]["w2ui"]["style"], "background-color: #FFF3CD; font-weight: bold; ");
  EXPECT_FALSE(g["records"][1].contains("w2ui"));
  EXPECT_EQ(g["records"][0]["v.a(l)"], "1.5");
  // No rows: "[]".
  EXPECT_EQ(Json("SELECT * FROM m WHERE id > 5"), "[]");
  // A bad statement is logged and gives "[]".
  EXPECT_EQ(Json("SELEKT nonsense"), "[]");
  // The failure is logged under the connection's name, and the caller gets the same "[]" as for an
  // empty result.
  EXPECT_NE(LogText().find("Ошибка запроса к базе данных arch"), std::string::npos);
  // The plain and the grid outputs must both parse as JSON.
  for (const std::string& doc : {Json(sql), grid}) EXPECT_TRUE(nlohmann::json::accept(doc));
}

TEST_F(DbConnectionsTest, GridStyles) {
  Configure();
  Fill("CREATE TABLE s (k INTEGER, st TEXT);"
       "INSERT INTO s VALUES (1, '1'), (2, '2'), (3, '3'), (4, '0'), (5, 'x');");
  OpenWithHook();
  // The st values are text here, so the style lookup works on the text '1', '2' or '3'; '0' and
  // 'x' get no w2ui member.
  const auto g = nlohmann::json::parse(Json("SELECT * FROM s ORDER BY k", 1, false, "", "st"));
  const char* expected[] = {"background-color: #D1ECF1; font-weight: normal; ",
                            "background-color: #FFF3CD; font-weight: bold; ",
                            "background-color: #F8D7DA; font-weight: bold; ", nullptr, nullptr};
  for (size_t k = 0; k < 5; ++k) {
    if (expected[k]) EXPECT_EQ(g["records"][k]["w2ui"]["style"], expected[k]);
    else EXPECT_FALSE(g["records"][k].contains("w2ui"));
  }
}

TEST_F(DbConnectionsTest, ChartAndColumnArrays) {
  Configure();
  // The inputs cover a comma decimal "1,5", a non-numeric "abc", a REAL 2, NULLs and a DATE.
  Fill("CREATE TABLE c (t TEXT, v TEXT, w REAL, d DATE);"
       "INSERT INTO c VALUES ('10:00', '1,5', 2, '2024-03-07'), ('11:00', 'abc', NULL, NULL);");
  OpenWithHook();
  const std::string sql = "SELECT * FROM c ORDER BY t";
  // Mode 1 writes one array per field, each starting with the field's name; the label field t
  // comes first.
  const std::string arrays = svc_.SQLQueryToChartJS_on_connection("arch", sql, "t", 1);
  // The label values are quoted, numbers bare, 1,5 written as 1.5; a text that is no number
  // is quoted so the document stays JSON.
  EXPECT_EQ(arrays,
            "[\r\n"
            "[\"t\",\"10:00\",\"11:00\"],\r\n"
            "[\"v\",1.5,\"abc\"],\r\n"
            "[\"w\",2.0,null],\r\n"
            "[\"d\",\"07.03.2024 00:00:00\",null]\r\n"
            "  ]");
  // Mode 0 builds a Chart.js line config: t supplies the labels and each other field becomes a
  // dataset, coloured in order. The DATE column is written raw as "2024-03-07" here, while the
  // arrays format it as "07.03.2024 00:00:00".
  const std::string chart = svc_.SQLQueryToChartJS_on_connection("arch", sql, "t", 0);
  EXPECT_EQ(chart,
            "{\r\n"
            "  \"type\": \"line\",\r\n"
            "  \"data\": {\"labels\": [\"10:00\",\"11:00\"],\r\n"
            "\"datasets\": [{\"data\": \r\n"
            "[1.5,\"abc\"], \"label\": \"v\", \"fill\": false, \"backgroundColor\": \"rgb(255, 99, "
            "132)\", \"borderColor\": \"rgb(255, 99, 132)\"},\r\n"
            "{\"data\": \r\n"
            "[2.0,null], \"label\": \"w\", \"fill\": false, \"backgroundColor\": \"rgb(0, 255, "
            "235)\", \"borderColor\": \"rgb(0, 255, 235)\"},\r\n"
            "{\"data\": \r\n"
            "[\"2024-03-07\",null], \"label\": \"d\", \"fill\": false, \"backgroundColor\": "
            "\"rgb(54, 0, 235)\", \"borderColor\": \"rgb(54, 0, 235)\"}  ]\r\n"
            "}\r\n"
            "}");
  const auto a = nlohmann::json::parse(arrays);
  EXPECT_EQ(a[1][1], 1.5);
  const auto c = nlohmann::json::parse(chart);
  // Three datasets, because the label field t is left out.
  EXPECT_EQ(c["data"]["datasets"].size(), 3u);
  // Label field missing: the first field labels the chart; the label being the last field
  // leaves no trailing comma.
  EXPECT_TRUE(nlohmann::json::accept(
      svc_.SQLQueryToChartJS_on_connection("arch", "SELECT v, w, t FROM c", "t", 0)));
  EXPECT_TRUE(nlohmann::json::accept(
      svc_.SQLQueryToChartJS_on_connection("arch", sql, "none", 0)));
}

// Table x is never created, which shows ExecSQL_on_connection only queues its text; an unknown
// name like "nobody" queues nothing.
TEST_F(DbConnectionsTest, StatementQueueOfAnOpenConnection) {
  Configure();
  OpenWithHook();
  svc_.ExecSQL_on_connection("arch", "INSERT INTO x VALUES (1)");
  svc_.ExecSQL_on_connection("arch", "INSERT INTO x VALUES (2)");
  svc_.ExecSQL_on_connection("nobody", "INSERT INTO x VALUES (3)");
  EXPECT_EQ(svc_.Db().QueuedStatements("arch"),
            (std::vector<std::string>{"INSERT INTO x VALUES (1)", "INSERT INTO x VALUES (2)"}));
  // Freeing drops the queue and closes the connection, so the query helpers return to their
  // defaults.
  svc_.FreeDatabaseConnections();
  EXPECT_EQ(Json("SELECT 1"), "");  // freed: back to the defaults
  EXPECT_TRUE(svc_.Db().QueuedStatements("arch").empty());
}

TEST_F(DbConnectionsTest, TheLifePageListsTheLocksHeldNow) {
  Configure();
  OpenWithHook();
  // While the connection is open, the status views' db_locks slot points at the service's database
  // object.
  ASSERT_EQ(&StatusViews().db_locks.Get(), static_cast<IDbLocksView*>(&svc_.Db()));
  const std::vector<DbLockView> conns = svc_.Db().Connections();
  ASSERT_EQ(conns.size(), 1u);
  // Connection indexes start at 1, and both locks are released at rest.
  EXPECT_EQ(conns[0].index, 1);
  EXPECT_EQ(conns[0].Name_c, "arch");
  EXPECT_FALSE(conns[0].section_t_is_entered);
  EXPECT_FALSE(conns[0].section_t_for_SQLScrpts_list_is_entered);
  // Builds a fresh life page on every call and looks for an exact line, so each poll sees the lock
  // state at that moment.
  auto life_has = [](const std::string& line) {
    TPage page;
    WebPageLife("", "", page);
    return std::find(page.begin(), page.end(), line) != page.end();
  };
  // A long query holds the connection's lock while it runs.
  std::thread query([this] {
    // A recursive count to ten million keeps the query running, and its lock held, long enough for
    // the poll to catch it.
    Json("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10000000) "
         "SELECT count(*) FROM c");
  });
  EXPECT_TRUE(WaitFor([&] { return life_has("  <p>  1 section_t arch is locked</p>"); }, 10s));
  query.join();
  // After join the query has returned, so its section_t lock is released.
  EXPECT_FALSE(life_has("  <p>  1 section_t arch is locked</p>"));
  // Statements queued without a pause hold the queue's lock most of the time.
  std::atomic<bool> done{false};
  // A loop with no pause keeps the queue's lock busy, so a poll within 10 s finds it held.
  std::thread queue([&] {
    while (!done) svc_.ExecSQL_on_connection("arch", "INSERT INTO x VALUES (1)");
  });
  EXPECT_TRUE(WaitFor([&] { return life_has("  <p>  1 SQLScrpts_list arch is locked</p>"); }, 10s));
  done = true;
  queue.join();
  EXPECT_FALSE(life_has("  <p>  1 SQLScrpts_list arch is locked</p>"));
  // Freed: the view is out.
  svc_.FreeDatabaseConnections();
  // After the free, the db_locks view is unset, not left pointing at the database object.
  EXPECT_FALSE(StatusViews().db_locks.IsSet());
}

TEST_F(DbConnectionsTest, OtherDriversStayClosedWithALogLine) {
  // Only SQLite is opened through the hook; any other driver leaves the connection closed and logs
  // its name.
  Configure("MySQL");
  OpenWithHook();
  EXPECT_EQ(Json("SELECT 1"), "");
  EXPECT_NE(LogText().find("драйвер MySQL не поддерживается"), std::string::npos);
}

// Each case puts one value under field v. Only a text that is a valid JSON number is written bare.
// A single comma is first turned into a point, so "1,5" gives bare 1.5, while "1,5,6" becomes
// "1.5,6" and is quoted. Values that overflow a double, or carry a trailing or leading point, a
// plus sign, a hex prefix or a leading zero, are quoted.
TEST(DataSetJsonTest, OnlyJsonNumbersStandBare) {
  struct Case {
    const char* value;
    const char* written;
  } cases[] = {
      {"12", "12"},       {"-2.5e3", "-2.5e3"}, {"1,5", "1.5"},          {"0", "0"},
      {"1e999", "\"1e999\""}, {"5.", "\"5.\""},   {".5", "\".5\""},        {"+1", "\"+1\""},
      {"0x10", "\"0x10\""},   {"01", "\"01\""},   {"1,5,6", "\"1.5,6\""}, {"]", "\"]\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TResultSet rs;
    rs.fields = {{"t", false}, {"v", false}};
    rs.rows = {{std::string("a"), std::string(c.value)}};
    const std::string arrays = DataSetToJsonArrays(rs, "t");
    // The expected text is the label array ["t","a"] followed by ["v", value], laid out like the
    // query output.
    EXPECT_EQ(arrays, std::string("[\r\n[\"t\",\"a\"],\r\n[\"v\",") + c.written + "]\r\n  ]");
    EXPECT_TRUE(nlohmann::json::accept(arrays));
    // Every case must also leave the Chart.js builder's output valid JSON.
    EXPECT_TRUE(nlohmann::json::accept(DataSetToChartJS(rs, "t")));
  }
}

}  // namespace
}  // namespace tamrel::test
