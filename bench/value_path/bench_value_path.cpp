// Changes per second through the value entry with the default (no-op) consumers, on a full
// 25101-tag table, and name lookups.
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/find_val.h"
#include "core/tag.h"
#include "core/value_path.h"

namespace tamrel {
namespace {

std::vector<std::string> g_names;
std::vector<std::string> g_values;  // "0".."999"

// A full table: OPC DA register tags, every tenth an internal tag, all retransmitted.
void SetUpTable() {
  static std::once_flag once;
  std::call_once(once, [] {
    Core().Reset();
    g_names.resize(kMaxTags + 1);
    for (int n = 1; n <= kMaxTags; ++n) {
      Tx2& t = Core().Tx_arr[n];
      g_names[n] = "Tag_" + std::to_string(n);
      t.perem = g_names[n];
      t.slot = n % 10 == 0 ? kSlotInternal : kSlotOpcDa;
      t.MB_TypeReg = 4;
      t.MB_NomerReg = n;
      t.analog_perem = true;
      TagGuard g(t);
      t.Text(g) = "???";
    }
    Core().EndLoad(kMaxTags);
    for (int i = 0; i < 1000; ++i) g_values.push_back(std::to_string(i));
  });
}

// Each thread stores into its own tags (n = thread index + 1, stepping by the thread count);
// every store is a change.
void BM_SetValFromSource(benchmark::State& state) {
  SetUpTable();
  const int threads = state.threads();
  const int first = state.thread_index() + 1;
  int n = first;
  unsigned v = 0;
  for (auto _ : state) {
    Set_val_from_source(g_names[n], n, g_values[v % 1000], 192, 45000.5, 45000.5);
    n += threads;
    if (n > kMaxTags) {
      n = first;
      ++v;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetValFromSource)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// Internal tags only: the tag lock is taken three times per store.
void BM_SetValFromSourceInternal(benchmark::State& state) {
  SetUpTable();
  const int threads = state.threads();
  const int first = (state.thread_index() + 1) * 10;
  int n = first;
  unsigned v = 0;
  for (auto _ : state) {
    Set_val_from_source(g_names[n], n, g_values[v % 1000], 192, 45000.5, 45000.5);
    n += 10 * threads;
    if (n > kMaxTags) {
      n = first;
      ++v;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetValFromSourceInternal)->Threads(1)->Threads(8)->UseRealTime();

void BM_FindVal(benchmark::State& state) {
  SetUpTable();
  unsigned i = static_cast<unsigned>(state.thread_index()) * 7919u;
  for (auto _ : state) {
    TFind_Val r;
    Find_Val(g_names[1 + (i * 2654435761u) % kMaxTags], r);
    benchmark::DoNotOptimize(r);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindVal)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace tamrel

BENCHMARK_MAIN();
