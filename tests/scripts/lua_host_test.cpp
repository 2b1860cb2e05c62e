// The Lua host: every host function by the script that calls it and what the script sees
// (through print) or the error it ends with, and the effects outside the script: values
// stored through the value entry, the error file, the log, the standard output.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/find_val.h"
#include "scripts/lua_host_functions.h"
#include "tests/scripts/lua_fixture.h"
#include "tests/support/wait.h"

namespace tamrel::test {
namespace {

class LuaHost : public LuaTest {
 protected:
  LuaHost() {
    src_ = AddTag("Src");
    txt_ = AddTag("Txt");
    bad_ = AddTag("Bad");
    flag_ = AddTag("Flag");
    dst_ = AddTag("Dst");
    runner_ = AddTag("Runner");
    Tag(runner_).Rus_name = "Запуск";
    script_ = AddScript("tbl", "");
    UseScript(runner_, "tbl");
    LoadAndBind();
    SetText(src_, "12.5");
    SetText(txt_, "abc");
    SetText(bad_, "??");
    SetText(flag_, "True");
    SetText(runner_, "7");
  }
  LuaOutcome RunText(const std::string& text) {
    SetScript(script_, text);
    return Run(runner_);
  }
  int src_ = 0, txt_ = 0, bad_ = 0, flag_ = 0, dst_ = 0, runner_ = 0, script_ = 0;
};

struct Row {
  const char* script;
  const char* printed;  // what the last print showed
};

// The clock of the tests stands at 45000.5 (2023-03-15 12:00). 2024-03-07 is day 45358.
const Row kRows[] = {
    // Tag values through the name lookup.
    {"print(GetStrValue('Src'))", "12.5"},
    {"print(GetStrValue('Bad'))", "NULL"},
    {"print(GetStrValue('Flag'))", "1"},
    {"print(GetStrValue('Nope'))", "NULL"},
    {"print(GetStrValue('Всегда'))", "1"},
    {"print(GetStrValue('Src', 'last'))", "last"},
    {"print(GetStrValue({}))", "table:"},
    {"print(select('#', GetStrValue()), GetStrValue())", "1\tnil"},
    {"print(GetFloatValue('Src') * 2)", "25.0"},
    {"print(GetFloatValue('Txt'), GetFloatValue('Bad'), GetFloatValue('Nope'))", "0.0\t0.0\t0.0"},
    {"print(GetFloatValue())", "nil"},
    // Dates and times.
    {"print(EncodeDateLua(2024, 3, 7))", "45358.0"},
    {"print(EncodeDateLua(2024, 3))", "0.0"},
    {"print(EncodeTimeLua(12, 0, 0, 0))", "0.5"},
    {"print(EncodeDateLua(2024, 3, 7) + EncodeTimeLua(6, 0, 0, 0))", "45358.25"},
    {"print(EncodeTimeLua(1, 2))", "0.0"},
    {"print(FormatDateTimeLua('dd.mm.yyyy hh:nn:ss', EncodeDateLua(2024, 3, 7) + "
     "EncodeTimeLua(13, 5, 9, 0)))",
     "07.03.2024 13:05:09"},
    {"print(FormatDateTimeLua('yyyy', 'x'))", "x"},
    {"print(FormatDateTimeLua('yyyy'))", "yyyy"},
    {"print(NowLua(), FormatDateTimeLua('yyyy-mm-dd hh:nn', NowLua()))", "45000.5\t2023-03-15 12:00"},
    // Number formatting.
    {"print(FloatToStrFormat(3.14159, 15, 2))", "3.14"},
    {"print(FloatToStrFormat(2.675, 15, 2))", "2.68"},
    {"print(FloatToStrFormat(-0.001, 15, 2), FloatToStrFormat(7, 15, 0))", "0.00\t7"},
    {"print(FloatToStrFormat(3.14159, 15, 2.0))", "2.0"},
    {"print(FloatToStrFormat(1234.5, 3, 1))", "1.23E+03"},
    {"print(FloatToStrFormat(3.14159, 15))", "15"},
    // Parameter strings.
    {"print(GetParamVal('a=1&b=2', 'b', 'd'))", "2"},
    {"print(GetParamVal('a=1&b=2', 'c', 'd'))", "d"},
    {"print('<' .. GetParamVal('a=&b=2', 'a', 'd') .. '>')", "<>"},
    {"print(GetParamVal('xa=1', 'a', 'd'))", "1"},
    {"print(GetParamVal('a=1', 'a', nil))", "nil"},
    {"print(GetParamVal('a=1', 'a'))", "a"},
    // Parameters of the run: the tag's value text, name and display name.
    {"print(ParamStrLua(0), ParamStrLua(1), ParamStrLua(2), '<' .. ParamStrLua(3) .. '>', "
     "ParamStrLua(11), ParamStrLua(-1))",
     "7\tRunner\tЗапуск\t<>\tError\tError"},
    {"print(ParamStrLua(1.0))", "1.0"},
    // A function that returns its last argument returns it with its own type; a number read
    // as a text keeps its type too.
    {"print(math.type(FloatToStrFormat(3.14159, 15, 2.5)), FloatToStrFormat(3.14159, 15, 2.5))",
     "float\t2.5"},
    {"print(math.type(FloatToStrFormat(1, 15, 2.0)), math.type(ParamStrLua(1.5)))", "float\tfloat"},
    {"print(math.type(FormatDateTimeLua('yyyy', 1, 7)), math.type(GetStrValue('Src', 3)))",
     "integer\tinteger"},
    {"print(math.type(GetFloatValue(12)), GetFloatValue(12))", "float\t0.0"},
    {"print(GetParamVal('', 'a', 2.5), GetParamVal('', 'a', 2.0), GetParamVal('', 'a', -7))",
     "2.5\t2.0\t-7"},
    {"print(GetParamVal('2.0=x&3=y&1e+20=z', 2.0, 'd'), GetParamVal('3=y', 3, 'd'), "
     "GetParamVal('1e+20=z', 1e20, 'd'))",
     "x\ty\tz"},
    {"print(GetParamCount(), GetParamCount('any', 2))", "0\t0"},
    // Test functions.
    {"print(HelloWorld(1, 2))", "101\t102"},
    {"print(select('#', HelloWorld2()), select('#', HelloWorld3(5)))", "0\t0"},
    {"print(select('#', zelk(1, 2)))", "0"},
    // SQL helpers without an open connection.
    {"print(select('#', ExecSQL('db', 'DELETE FROM t')), select('#', ExecSQL('db')))", "0\t0"},
    {"print(SQLQueryToJSON('none', 'SELECT 1'))", "NULL"},
    {"print(SQLQueryToJsonForChartJS('none', 'SELECT 1', 't'))", "{}"},
    {"print(SQLQueryToJSON('none'), SQLQueryToJsonForChartJS('a', 'b'))", "none\tb"},
    // print and the standard libraries.
    {"print(1, nil, true, 'x', 2.5)", "1\tnil\ttrue\tx\t2.5"},
    {"print()", ""},
    {"print(string.format('%03d', 7), math.floor(2.7), #tostring(os.time()) > 0)", "007\t2\ttrue"},
    {"print('one') print('two')", "two"},
};

TEST_F(LuaHost, EveryHostFunctionByScript) {
  for (const Row& r : kRows) {
    const LuaOutcome o = RunText(r.script);
    EXPECT_EQ(o.error, "") << r.script;
    if (std::string(r.printed) == "table:")
      EXPECT_EQ(o.printed.rfind("table:", 0), 0u) << r.script << " -> " << o.printed;
    else
      EXPECT_EQ(o.printed, r.printed) << r.script;
  }
  EXPECT_FALSE(dir_.Exists("tbl.txt"));
}

struct ErrorRow {
  const char* script;
  const char* error;  // the whole message
};

const ErrorRow kErrorRows[] = {
    {"EncodeDateLua(2024, 2, 30)", "tbl:1: EncodeDateLua(2024, 2, 30): недопустимая дата"},
    {"x = 1\nEncodeDateLua(2024.0, 3, 7)", "tbl:2: EncodeDateLua(0, 3, 7): недопустимая дата"},
    {"EncodeTimeLua(24, 0, 0, 0)", "tbl:1: EncodeTimeLua(24, 0, 0, 0): недопустимое время"},
    {"FormatDateTimeLua('yyyy', 1e300)", "tbl:1: FormatDateTimeLua: недопустимая дата 1E300"},
    {"error('boom')", "tbl:1: boom"},
    {"error('plain', 0)", "plain"},
    {"error(42)", "42"},
    {"error({})", "(error object is a table value)"},
    {"x = = 1", "tbl:1: unexpected symbol near '='"},
    {"local t = nil\nprint(t.x)", "tbl:2: attempt to index a nil value (local 't')"},
};

// Each error follows a clean run, so each is written.
TEST_F(LuaHost, ScriptErrorsGoToTheErrorFile) {
  std::string expected_file;
  for (const ErrorRow& r : kErrorRows) {
    const LuaOutcome o = RunText(r.script);
    EXPECT_EQ(o.error, r.error) << r.script;
    expected_file += DateTimeToStr(Now()) + " " + r.error + "\r\n";
    EXPECT_EQ(RunText("x = 1").error, "");
  }
  EXPECT_EQ(FileText("tbl.txt"), expected_file);
  EXPECT_EQ(LogText(), "");
  // The engine was fine after each error: the next run works.
  EXPECT_EQ(RunText("print(GetStrValue('Src'))").printed, "12.5");
}

// Converting a number argument to text lets Lua run finalizers, which may call host
// functions themselves: each call keeps its own arguments and results.
TEST_F(LuaHost, HostCallsInsideFinalizersKeepTheirOwnArguments) {
  const LuaOutcome o = RunText(
      "local bad = 0\n"
      "for i = 1, 20000 do\n"
      "  setmetatable({}, {__gc = function() FloatToStrFormat(-1, 15, 3) GetStrValue('Src') end})\n"
      "  if FloatToStrFormat(i, 15, 1) ~= i .. '.0' then bad = bad + 1 end\n"
      "end\n"
      "print(bad)");
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.printed, "0");
}

TEST_F(LuaHost, HelloWorldWritesToStandardOutput) {
  testing::internal::CaptureStdout();
  RunText("HelloWorld(3, 4.0, 'x', 4.5) HelloWorld2() HelloWorld3()");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Hello World from Lua\nArguments: 4\n1: 3\n2: 4\n3: 0\n4: 0\n"
            "Hello World 2 from Lua\nHello World 3 from Lua\n");
}

TEST_F(LuaHost, SetNewValueStoresThroughTheValueEntry) {
  clock_.Set(45001.25);
  EXPECT_EQ(RunText("print(select('#', SetNewValue('Dst', 2.5)))").printed, "0");
  TagSnapshot s = Snap(dst_);
  EXPECT_EQ(s.Text, "2.5");
  EXPECT_EQ(s.Quality, 192);
  EXPECT_EQ(s.Source_timestamp1, 45001.25);
  EXPECT_EQ(s.Server_timestamp1, 45001.25);
  EXPECT_EQ(Core().OldVal(dst_), "2.5");
  // Integers and numeric strings are numbers; the general format of the value entry.
  RunText("SetNewValue('Dst', 40 + 2)");
  EXPECT_EQ(TextOf(dst_), "42");
  RunText("SetNewValue('Dst', '1e3')");
  EXPECT_EQ(TextOf(dst_), "1000");
  RunText("SetNewValue('Dst', 1/3)");
  EXPECT_EQ(TextOf(dst_), "0.333333333333333");
  // Not a number, a wrong count, an unknown tag or a fixed word: nothing is stored.
  for (const char* s2 : {"SetNewValue('Dst', 'abc')", "SetNewValue('Dst')",
                         "SetNewValue('Dst', 1, 2)", "SetNewValue('Nope', 1)",
                         "SetNewValue('Value', 1)"})
    EXPECT_EQ(RunText(s2).error, "") << s2;
  EXPECT_EQ(TextOf(dst_), "0.333333333333333");
  EXPECT_EQ(LogText(), "");
}

TEST_F(LuaHost, SleepluaWaitsTheGivenTime) {
  const auto t0 = std::chrono::steady_clock::now();
  RunText("sleeplua(50)");
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(50));
  EXPECT_LT(waited, std::chrono::milliseconds(1000));
  // A wrong count, a number that is no integer, a negative time: no wait.
  const auto t1 = std::chrono::steady_clock::now();
  RunText("sleeplua() sleeplua(5000.5) sleeplua(-5) sleeplua(5000, 1)");
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(1000));
}

// A stopping service is not held up by a script: a sleep ends and a loop is ended.
TEST_F(LuaHost, AStoppingServiceEndsARunningScript) {
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Core().Service_stopping = true;
  });
  const auto t0 = std::chrono::steady_clock::now();
  LuaOutcome sleep = RunText("sleeplua(600000) print('after sleep')");
  stopper.join();
  EXPECT_EQ(sleep.printed, "after sleep");
  LuaOutcome loop = RunText("while true do end");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(loop.error, "скрипт прерван: служба останавливается");
}

// The display name of a tag without a Rus_name of its own is its name, as in the alarm list.
TEST_F(LuaHost, TheDisplayNameParameterOfATagWithoutRusNameIsItsName) {
  Tag(runner_).Rus_name = "";
  EXPECT_EQ(RunText("print(ParamStrLua(2))").printed, "Runner");
}

// A script that fails on every run writes its error once; it is written again after the
// script has run cleanly.
TEST_F(LuaHost, AnErrorIsWrittenOnceUntilTheScriptRunsCleanly) {
  const char* script = "local v = tonumber(ParamStrLua(0)) if v >= 10 then error('много: ' .. v) end";
  for (const char* v : {"10", "11", "12", "5", "13", "14"}) {
    SetText(runner_, v);
    EXPECT_EQ(RunText(script).error, std::atof(v) >= 10 ? std::string("tbl:1: много: ") + v : "") << v;
  }
  const std::string when = DateTimeToStr(Now());
  EXPECT_EQ(FileText("tbl.txt"), when + " tbl:1: много: 10\r\n" + when + " tbl:1: много: 13\r\n");
}

// A script that never ends is ended as an error after its instruction limit, so the thread
// that stored the value goes on.
TEST_F(LuaHost, AScriptThatNeverEndsIsEndedAfterItsInstructionLimit) {
  std::atomic<bool> done{false};
  LuaOutcome o;
  std::thread run([&] {
    o = RunText("local n = 0 while true do n = n + 1 end");
    done = true;
  });
  const bool ended = WaitFor([&] { return done.load(); }, std::chrono::seconds(60));
  if (!ended) Core().Service_stopping = true;  // frees the thread of a run that was not ended
  run.join();
  ASSERT_TRUE(ended) << "the run was not ended";
  EXPECT_EQ(o.error, "скрипт прерван: выполнено 100000000 инструкций");
  EXPECT_NE(FileText("tbl.txt").find(o.error), std::string::npos);
  // A long but finite script is not ended.
  EXPECT_EQ(RunText("local n = 0 for i = 1, 1000000 do n = n + i end print(n)").printed, "500000500000");
}

TEST(LuaRules, ParamValueAndFixedFormat) {
  EXPECT_EQ(GetParamValue("k=v&k=w", "k", "d"), "v");
  EXPECT_EQ(GetParamValue("a=1=2&b", "a", "d"), "1=2");
  EXPECT_EQ(GetParamValue("", "", "d"), "d");
  struct F {
    double v;
    int p, d;
    const char* s;
  } rows[] = {
      {0, 15, 2, "0.00"},          {9.996, 15, 2, "10.00"},      {0.005, 15, 2, "0.01"},
      {0.004, 15, 2, "0.00"},      {0.6, 15, 0, "1"},            {0.4, 15, 0, "0"},
      {-2.5, 15, 1, "-2.5"},       {123456.789, 15, 1, "123456.8"}, {1e20, 15, 2, "1.00000000000000E+20"},
      {999.6, 3, 0, "1.00E+03"},   {1.25, 2, 3, "1.300"},        {1.0 / 3, 4, 6, "0.333300"},
      {5, 15, 30, "5.000000000000000000"},
  };
  for (const F& r : rows) EXPECT_EQ(FloatToStrFixed(r.v, r.p, r.d), r.s) << r.v;
}

}  // namespace
}  // namespace tamrel::test
