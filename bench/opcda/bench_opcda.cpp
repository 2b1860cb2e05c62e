// OPC DA client against the simulated server:
//  - ReadOPC (one synchronous cache read per item, then the value entry) for 1000, 10000 and
//    25000 items, with the server's values unchanged since the last read (the usual scheduled
//    read) and with every value changed (every store runs the fan-out);
//  - DA 2.0 callbacks of 25000 items: one batch handed to the client's sink (items per second
//    through the callback, the value entry and the fan-out), and the live case of a server
//    whose 25000 items all change every 500 ms, delivered by the server's update thread: the
//    time from the change to the last item stored, per 500 ms cycle.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/progdir.h"
#include "core/tag.h"
#include "opcda/opc_client.h"
#include "tests/support/opcda_sim/sim_server.h"

namespace tamrel {
namespace {

using com::Variant;
using Clock = std::chrono::steady_clock;

// A tag table of n OPC DA tags on items "i1".."in" of one simulated server.
struct Rig {
  test::opcsim::SimRuntime rt;
  test::opcsim::SimServer* server = nullptr;
  std::unique_ptr<OpcDaClient> client;
  int n = 0;

  Rig(int items, bool callbacks, int rate_ms) : n(items) {
    static const bool dir = [] {
      char tmpl[] = "/tmp/tamrel-bench-opcda-XXXXXX";
      if (mkdtemp(tmpl)) SetProgramDir(tmpl);
      return true;
    }();
    (void)dir;
    Core().Reset();
    MutableConfig() = TProjectConfig{};
    server = &rt.AddServer("", "Sim.Bench.1");
    server->EnableJournal(false);
    for (int k = 1; k <= n; ++k) {
      Tx2& t = Core().Tx_arr[k];
      t.perem = "T" + std::to_string(k);
      t.slot = kSlotOpcDa;
      t.AppName = "Sim.Bench.1";
      t.TopicName = "i" + std::to_string(k);
      t.analog_perem = true;
      server->SetItem(t.TopicName, Variant::R8(k));
    }
    Core().EndLoad(n);
    OpcDaClientEnv env;
    env.runtime = &rt;
    client = std::make_unique<OpcDaClient>(env);
    TOpcOptions o;
    o.DataCallback = callbacks;
    o.OPCUpdateRate = rate_ms;
    client->SetOptions(o);
    client->CreateOPC();
  }
  ~Rig() {
    client->DeleteOPC();
    client.reset();
  }
  // Every value changed at once.
  void ChangeAll(int v) {
    std::vector<std::pair<std::string, Variant>> values;
    values.reserve(static_cast<size_t>(n));
    for (int k = 1; k <= n; ++k) values.emplace_back("i" + std::to_string(k), Variant::R8(v * 100000.0 + k));
    server->SetValues(values);
  }
};

void BM_ReadOPC(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  const bool changing = state.range(1) != 0;
  Rig rig(items, false, 500);
  rig.client->ReadOPC();
  int v = 0;
  for (auto _ : state) {
    if (changing) {
      state.PauseTiming();
      rig.ChangeAll(++v);
      state.ResumeTiming();
    }
    rig.client->ReadOPC();
  }
  state.SetItemsProcessed(state.iterations() * items);
  state.counters["items"] = items;
}
BENCHMARK(BM_ReadOPC)
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({25000, 0})
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Args({25000, 1})
    ->Unit(benchmark::kMillisecond);

// One OnDataChange of 25000 items, every value a change.
void BM_CallbackBatch25000(benchmark::State& state) {
  constexpr int kItems = 25000;
  Rig rig(kItems, false, 500);
  std::vector<uint32_t> handles(kItems);
  std::vector<uint16_t> qualities(kItems, 192);
  std::vector<Variant> values(kItems);
  for (int k = 0; k < kItems; ++k) handles[static_cast<size_t>(k)] = static_cast<uint32_t>(k + 1);
  const std::shared_ptr<OpcTables> tables = rig.client->Tables();
  int v = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++v;
    for (int k = 0; k < kItems; ++k) values[static_cast<size_t>(k)] = Variant::R8(v * 100000.0 + k);
    state.ResumeTiming();
    StoreDa2Values(*tables, kItems, handles.data(), values.data(), qualities.data());
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_CallbackBatch25000)->Unit(benchmark::kMillisecond);

// The server's update thread delivers 25000 changed items every 500 ms. Per cycle: the time
// from the first item of the callback stored to the last (the iteration time), and the time
// from the change to the last item stored, which includes the wait for the server's next
// update (worst_lag_ms).
void BM_CallbackLive25000Every500ms(benchmark::State& state) {
  constexpr int kItems = 25000;
  Rig rig(kItems, true, 500);
  const Tx2& first = Core().Tx_arr[1];
  const Tx2& last = Core().Tx_arr[kItems];
  auto wait_text = [](const Tx2& t, const std::string& text) {
    while (t.TextNow() != text) std::this_thread::sleep_for(std::chrono::microseconds(100));
    return Clock::now();
  };
  wait_text(last, std::to_string(kItems));  // the advise's first delivery
  int v = 0;
  double worst_lag = 0;
  for (auto _ : state) {
    const auto cycle = Clock::now();
    ++v;
    rig.ChangeAll(v);
    const auto t_first = wait_text(first, std::to_string(v * 100000 + 1));
    const auto t_last = wait_text(last, std::to_string(v * 100000 + kItems));
    state.SetIterationTime(std::chrono::duration<double>(t_last - t_first).count());
    worst_lag = std::max(worst_lag, std::chrono::duration<double>(t_last - cycle).count());
    std::this_thread::sleep_until(cycle + std::chrono::milliseconds(500));
  }
  state.SetItemsProcessed(state.iterations() * kItems);
  state.counters["worst_lag_ms"] = worst_lag * 1000;
}
BENCHMARK(BM_CallbackLive25000Every500ms)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamrel

BENCHMARK_MAIN();
