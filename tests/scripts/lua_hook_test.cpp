// The per-tag hook in the fan-out: the binding of tags to scripts, a script storing into
// other tags through the value entry, the refusals that keep a script storing into its own
// or a calling tag from deadlocking or recursing without end, script errors and missing
// libraries that are logged while the fan-out goes on, and the SQL helpers on a temporary
// SQLite database.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <thread>

#include "archive/archive_service.h"
#include "core/find_val.h"
#include "host/registry.h"
#include "scripts/lua_api.h"
#include "scripts/scripts_facade.h"
#include "tests/scripts/lua_fixture.h"

namespace tamrel::test {
namespace {

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

class LuaHook : public LuaTest {};

TEST_F(LuaHook, BindingFollowsTheTagsScriptAndStaysOffWithoutTheTestHook) {
  const int a = AddTag("A"), b = AddTag("B"), c = AddTag("C"), d = AddTag("D");
  AddScript("first", "print('first')");
  AddScript("second", "print('second')");
  AddScript("second", "print('shadowed')");
  UseScript(a, "second");
  UseScript(b, "first");
  UseScript(c, "missing");
  Load();
  SetLuaBindingForTests(false);
  Bind_tag_scripts();
  for (int n : {a, b, c, d}) EXPECT_FALSE(Tag(n).Find_scriptLUA.load());
  SetLuaBindingForTests(true);
  Bind_tag_scripts();
  EXPECT_TRUE(Tag(a).Find_scriptLUA.load());
  EXPECT_EQ(Tag(a).prog_LUA_nomer.load(), 2);
  EXPECT_EQ(Tag(b).prog_LUA_nomer.load(), 1);
  EXPECT_FALSE(Tag(c).Find_scriptLUA.load());
  EXPECT_FALSE(Tag(d).Find_scriptLUA.load());
  EXPECT_NE(LogText().find("Ошибка Lua: тэг C: нет Lua-скрипта missing"), std::string::npos);
  EXPECT_EQ(Run(a).printed, "second");
  EXPECT_EQ(Run(d).printed, "<no run>");
  // A script number out of range runs nothing.
  Tag(b).prog_LUA_nomer = 4;
  EXPECT_EQ(Run(b).printed, "<no run>");
}

TEST_F(LuaHook, AChangedValueRunsTheScriptWhichStoresThroughTheValueEntry) {
  const int a = AddTag("A"), b = AddTag("B", kSlotDevice), sum = AddTag("Sum", kSlotMqtt);
  AddScript("double", "SetNewValue('B', GetFloatValue('A') * 2)");
  AddScript("sum", "SetNewValue('Sum', GetFloatValue('A') + GetFloatValue('B'))");
  UseScript(a, "double");
  UseScript(b, "sum");
  LoadAndBind();
  // The first value after "???" is no change between two valid texts: no run.
  Store(a, "1");
  EXPECT_EQ(Runs().size(), 0u);
  EXPECT_EQ(TextOf(b), "???");
  Store(a, "3");
  EXPECT_EQ(TextOf(b), "6");
  EXPECT_EQ(Runs().size(), 1u);  // B's first value is no change between valid texts either
  Store(a, "4");
  EXPECT_EQ(TextOf(b), "8");
  EXPECT_EQ(TextOf(sum), "12");  // B's script ran inside A's, on the same thread
  EXPECT_EQ(Snap(sum).Quality, 192);
  EXPECT_EQ(Runs().size(), 3u);
  // The same text again is no change: nothing runs.
  Store(a, "4");
  EXPECT_EQ(Runs().size(), 3u);
}

TEST_F(LuaHook, AnAnalogTagRunsItsScriptAlsoForAnInvalidValue) {
  const int a = AddTag("A"), d = AddTag("D");
  Tag(a).analog_perem = true;
  AddScript("p", "print(ParamStrLua(0))");
  UseScript(a, "p");
  UseScript(d, "p");
  LoadAndBind();
  Store(a, "??");
  Store(d, "1");
  Store(d, "??");
  ASSERT_EQ(Runs().size(), 1u);
  EXPECT_EQ(Runs()[0].printed, "NULL");
}

// An internal tag's fan-out runs under its lock, and so does its script.
TEST_F(LuaHook, AStoreIntoATagWhoseLockTheThreadHoldsIsRefused) {
  const int self = AddTag("Self"), a = AddTag("A"), b = AddTag("B");
  AddScript("inc", "SetNewValue('Self', GetFloatValue('Self') + 1)");
  AddScript("toB", "SetNewValue('B', GetFloatValue('A'))");
  AddScript("toA", "SetNewValue('A', GetFloatValue('B') + 100)");
  UseScript(self, "inc");
  UseScript(a, "toB");
  UseScript(b, "toA");
  LoadAndBind();
  Store(self, "1");
  Store(self, "2");
  EXPECT_EQ(TextOf(self), "2");
  EXPECT_NE(LogText().find("Ошибка SetNewValue Self: тэг занят этим же потоком, значение 3 не "
                           "записано"),
            std::string::npos);
  // A's script stores into B, whose script stores back into A: refused, A's lock is ours.
  Store(a, "1");
  Store(b, "1");
  Store(a, "5");
  EXPECT_EQ(TextOf(a), "5");
  EXPECT_EQ(TextOf(b), "5");
  EXPECT_NE(LogText().find("Ошибка SetNewValue A: тэг занят этим же потоком, значение 105 не "
                           "записано"),
            std::string::npos);
  // The locks are free again: another thread can store.
  std::thread other([&] { Store(a, "7"); });
  other.join();
  EXPECT_EQ(TextOf(b), "7");
}

// A tag of a source kind without a lock recurses through its own script until the value
// entry refuses the ninth nesting.
TEST_F(LuaHook, ARecursionDeeperThanEightIsRefusedByTheValueEntry) {
  const int x = AddTag("X", kSlotDevice);
  AddScript("inc", "SetNewValue('X', GetFloatValue('X') + 1)");
  UseScript(x, "inc");
  LoadAndBind();
  Store(x, "0");
  Store(x, "1");
  EXPECT_EQ(TextOf(x), "8");
  EXPECT_EQ(Count(LogText(), "вложенность больше 8, значение 9 не записано"), 1u);
  EXPECT_EQ(Runs().size(), 8u);
}

TEST_F(LuaHook, AScriptErrorIsWrittenToItsFileAndTheFanOutGoesOn) {
  const int a = AddTag("A"), b = AddTag("B");
  AddScript("bad", "SetNewValue('B', 1)\nerror('no ' .. ParamStrLua(0))\nSetNewValue('B', 2)");
  UseScript(a, "bad");
  LoadAndBind();
  Store(a, "1");
  Store(a, "2");
  Store(a, "3");
  EXPECT_EQ(TextOf(a), "3");
  EXPECT_EQ(Core().OldVal(a), "3");
  EXPECT_EQ(TextOf(b), "1");
  const std::string when = DateTimeToStr(Now());
  // The second failure in a row is not written again.
  EXPECT_EQ(FileText("bad.txt"), when + " bad:2: no 2\r\n");
  EXPECT_EQ(LogText(), "");
}

TEST_F(LuaHook, ErrorFileNames) {
  const int a = AddTag("A"), b = AddTag("B");
  AddScript("../up", "error('e1')");
  AddScript("", "error('e2')");
  UseScript(a, "../up");
  UseScript(b, "");
  LoadAndBind();
  Tag(b).Find_scriptLUA = true;  // a script without a name, bound by number
  Tag(b).prog_LUA_nomer = 2;
  EXPECT_EQ(Run(a).error, "../up:1: e1");
  EXPECT_EQ(Run(b).error, "lua_2:1: e2");
  EXPECT_NE(LogText().find("Ошибка Lua: недопустимое имя файла ошибок скрипта \"../up\": ../up:1: e1"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/../up.txt"));
  EXPECT_NE(FileText("lua_2.txt").find("lua_2:1: e2"), std::string::npos);
}

TEST_F(LuaHook, AMissingLibraryIsLoggedOnceAndTheFanOutGoesOn) {
  const int a = AddTag("A"), b = AddTag("B"), c = AddTag("C"), d = AddTag("D");
  AddScript("none", "SetNewValue('D', 1)", "liblua-absent.so.9");
  AddScript("notlua", "SetNewValue('D', 2)", "libm.so.6");
  AddScript("dll", "print('default')", "lua5.3.0.DLL");
  UseScript(a, "none");
  UseScript(b, "notlua");
  UseScript(c, "dll");
  LoadAndBind();
  for (const char* v : {"1", "2", "3"}) {
    Store(a, v);
    Store(b, v);
    Store(c, v);
  }
  EXPECT_EQ(TextOf(a), "3");
  EXPECT_EQ(TextOf(b), "3");
  EXPECT_EQ(TextOf(d), "???");
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "Ошибка Lua: библиотека liblua-absent.so.9 не загружена: "), 1u) << log;
  EXPECT_EQ(Count(log, "Ошибка Lua: библиотека libm.so.6 не загружена: нет функции luaL_newstate"), 1u)
      << log;
  EXPECT_EQ(Count(log, "\n"), 2u) << log;
  // The ".dll" name of another platform means the default library, which runs.
  ASSERT_EQ(Runs().size(), 2u);
  EXPECT_EQ(Runs()[0].printed, "default");
  EXPECT_EQ(LuaLibraryFile("lua5.3.0.dll"), "liblua5.3.so.0");
  EXPECT_EQ(LuaLibraryFile(""), "liblua5.3.so.0");
  EXPECT_EQ(LuaLibraryFile("/opt/lua/liblua.so"), "/opt/lua/liblua.so");
}

// The facade: the start binds and plugs the hook in, the stop takes it out again.
TEST_F(LuaHook, FacadeStartAndStop) {
  hook_.Remove();
  const int a = AddTag("A"), b = AddTag("B");
  AddScript("s", "SetNewValue('B', GetFloatValue('A') + 1)");
  UseScript(a, "s");
  Load();
  host::Facades facades;
  PlugScriptsFacade(facades);
  facades.scripts->FreeLuaStates();  // safe before the start
  facades.scripts->Start();
  Store(a, "1");
  Store(a, "2");
  EXPECT_EQ(TextOf(b), "3");
  facades.scripts->FreeLuaStates();
  EXPECT_FALSE(Consumers().lua.IsSet());
  Store(a, "5");
  EXPECT_EQ(TextOf(b), "3");
}

class LuaSql : public LuaTest {
 protected:
  LuaSql() {
    TDatabase_connections c;
    c.Name_c = "arch";
    c.DB_driver = "SQLite";
    c.Parameters = {"DriverID=SQLite", "Database=" + dir_.file("test.db")};
    MutableConfig().Db_connections_arr.push_back(c);
    MutableConfig().Kol_db_connections = 1;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(dir_.file("test.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "CREATE TABLE m (t TEXT, v REAL, w INTEGER);"
                           "INSERT INTO m VALUES ('10:00', 1.5, 3), ('11:00', -2, 4);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    runner_ = AddTag("Runner");
    script_ = AddScript("sql", "");
    UseScript(runner_, "sql");
    LoadAndBind();
    SetText(runner_, "1");
    TDbConnections::SetOpenConnectionsForTests(true);
    svc_.Start();
  }
  ~LuaSql() override {
    svc_.Stop();
    TDbConnections::SetOpenConnectionsForTests(false);
  }
  LuaOutcome RunText(const std::string& text) {
    SetScript(script_, text);
    return Run(runner_);
  }
  TArchiveService svc_;
  int runner_ = 0, script_ = 0;
};

TEST_F(LuaSql, HelpersOnATemporarySqliteDatabase) {
  EXPECT_EQ(RunText("print(SQLQueryToJSON('arch', 'SELECT t, v FROM m ORDER BY t'))").printed,
            "[\r\n{\r\n\"t\": \"10:00\",\r\n\"v\": \"1.5\"\r\n},\r\n"
            "{\r\n\"t\": \"11:00\",\r\n\"v\": \"-2.0\"\r\n}\r\n]");
  EXPECT_EQ(RunText("print(SQLQueryToJSON('arch', 'SELECT * FROM m WHERE w > 9'))").printed, "[]");
  EXPECT_EQ(RunText("print(SQLQueryToJSON('other', 'SELECT 1'))").printed, "NULL");
  const std::string chart =
      RunText("print(SQLQueryToJsonForChartJS('arch', 'SELECT t, v, w FROM m ORDER BY t', 't'))")
          .printed;
  EXPECT_EQ(chart, svc_.SQLQueryToChartJS_on_connection("arch", "SELECT t, v, w FROM m ORDER BY t",
                                                        "t", 0));
  EXPECT_NE(chart.find("\"labels\""), std::string::npos);
  EXPECT_EQ(RunText("print(SQLQueryToJsonForChartJS('other', 'SELECT 1', 't'))").printed, "{}");
  // A statement is queued on its connection; nothing executes the queue.
  RunText("ExecSQL('arch', 'DELETE FROM m') ExecSQL('other', 'DELETE FROM m')");
  EXPECT_EQ(svc_.Db().QueuedStatements("arch"), (std::vector<std::string>{"DELETE FROM m"}));
  EXPECT_EQ(RunText("print(SQLQueryToJSON('arch', 'SELECT count(*) AS n FROM m'))").printed,
            "[\r\n{\r\n\"n\": \"2\"\r\n}\r\n]");
}

}  // namespace
}  // namespace tamrel::test
