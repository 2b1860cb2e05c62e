// A small script bound to a tag: each store of a new value into the tag runs the fan-out,
// whose hook creates an engine and a Lua state, opens the standard libraries, registers the
// host functions, runs the script (which reads the tag and stores into another one through
// the value entry) and frees everything again. The figure is script runs per second.
#include <benchmark/benchmark.h>

#include <string>

#include "core/config.h"
#include "core/progdir.h"
#include "core/tag.h"
#include "core/value_path.h"
#include "scripts/lua_hook.h"

namespace tamrel {
namespace {

struct Setup {
  TLuaHook hook;
  int a = 0;
  Setup(const char* script) {
    SetProgramDir("/tmp");
    CoreContext& c = Core();
    c.Reset();
    MutableConfig() = TProjectConfig{};
    TLUA_scripts s;
    s.Name_s = "bench";
    s.str_sc = {script};
    MutableConfig().Lua_scripts_arr.push_back(s);
    MutableConfig().Kol_lua_scripts = 1;
    const char* names[] = {"A", "B"};
    for (int n = 1; n <= 2; ++n) {
      Tx2& t = c.Tx_arr[n];
      t.perem = names[n - 1];
      t.slot = kSlotInternal;
      t.MB_TypeReg = -1;
      TagGuard g(t);
      t.Text(g) = "???";
    }
    c.Tx_arr[1].Script = "bench";
    c.EndLoad(2);
    SetLuaBindingForTests(true);
    Bind_tag_scripts();
    hook.Install();
    a = 1;
    Set_val_from_source("A", a, "0", 192, Now(), Now());  // first value: no run yet
  }
  ~Setup() {
    hook.Remove();
    SetLuaBindingForTests(false);
    Core().Reset();
  }
};

void RunsPerSecond(benchmark::State& state, const char* script) {
  Setup s(script);
  long long v = 0;
  for (auto _ : state) Set_val_from_source("A", s.a, std::to_string(++v), 192, Now(), Now());
  if (Core().Tx_arr[2].TextNow() == "???" && std::string(script).find("SetNewValue") != std::string::npos)
    state.SkipWithError("the script did not run");
  state.counters["runs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_TagScript(benchmark::State& state) {
  RunsPerSecond(state, "SetNewValue('B', GetFloatValue('A') * 2)");
}
BENCHMARK(BM_TagScript);

// The same store with an empty script: the cost of the engine and its state alone.
void BM_EmptyScript(benchmark::State& state) { RunsPerSecond(state, ""); }
BENCHMARK(BM_EmptyScript);

}  // namespace
}  // namespace tamrel

BENCHMARK_MAIN();
