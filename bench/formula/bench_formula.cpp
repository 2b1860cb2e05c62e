// A typical formula with two tag references on a full tag table: compiled, evaluated once
// and freed, as the fan-out does on every change, through the name lookup of the table.
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>

#include "core/consumers.h"
#include "core/tag.h"
#include "scripts/formula_engine.h"

namespace tamrel {
namespace {

constexpr const char* kFormula = "(x + Tag12000) * Tag25000 / 10";

void LoadTable() {
  static bool loaded = false;
  if (loaded) return;
  CoreContext& c = Core();
  c.Reset();
  for (int n = 1; n <= kMaxTags; ++n) {
    Tx2& t = c.Tx_arr[n];
    t.perem = "Tag" + std::to_string(n);
    TagGuard g(t);
    t.Text(g) = std::to_string(n % 1000) + ".25";
    t.Quality(g) = 192;
  }
  c.EndLoad(kMaxTags);
  loaded = true;
}

// The fan-out's formula step: lock, compile, clear the status, evaluate, free.
void BM_FormulaStep(benchmark::State& state) {
  LoadTable();
  FormulaEngine engine;
  double x = 1.5, sum = 0;
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(FormulaLock());
    TExprNode* tree = engine.CompileExpression(kFormula);
    engine.SetStatus(tree, 0);
    sum += engine.EvalExpression(tree, x);
    if (engine.GetStatus(tree) != 0) state.SkipWithError("formula failed");
    engine.FreeExpression(tree);
    x += 1;
  }
  benchmark::DoNotOptimize(sum);
  state.counters["evals/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FormulaStep);

// Evaluation alone of a tree compiled once (the references are constants by then).
void BM_EvalOnly(benchmark::State& state) {
  LoadTable();
  auto tree = CompileExpression(kFormula, FindValLookup);
  double x = 1.5, sum = 0;
  for (auto _ : state) {
    sum += EvalExpression(*tree, x);
    x += 1;
  }
  benchmark::DoNotOptimize(sum);
  state.counters["evals/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EvalOnly);

}  // namespace
}  // namespace tamrel

BENCHMARK_MAIN();
