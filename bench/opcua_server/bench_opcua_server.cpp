// Changes pushed through the change fan-out into the OPC UA server (the opc_ua4 stand-in on
// node-opcua) holding 25101 variables, with one client subscribed to the changing ones:
// offered changes per second, delivered/offered and the latency at the client (arrival minus
// source time, p50 and p99); and the fan-out's cost per change with the OPC UA server
// plugged in beside the no-op consumers.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridges/opcua_server.h"
#include "core/config.h"
#include "core/progdir.h"
#include "core/tag.h"
#include "core/value_path.h"
#include "tests/support/opcua_peer.h"
#include "tests/support/tempdir.h"

namespace tamrel {
namespace {

constexpr int kChanging = 1000;  // tags 1..kChanging change; the client watches them

std::vector<std::string> g_names;
std::vector<std::string> g_values;

struct Server {
  test::TempProgramDir dir;
  OpcUaServerBridge bridge;
  std::unique_ptr<test::OpcUaPeer> peer;
  bool ok = false;
};

Server* g_server = nullptr;

void SetUpTable() {
  static bool done = false;
  if (done) return;
  done = true;
  Core().Reset();
  g_names.resize(kMaxTags + 1);
  for (int n = 1; n <= kMaxTags; ++n) {
    Tx2& t = Core().Tx_arr[n];
    g_names[n] = "Tag_" + std::to_string(n);
    t.perem = g_names[n];
    t.slot = kSlotOpcDa;
    t.analog_perem = true;
    t.MB_TypeReg = -1;
    TagGuard g(t);
    t.Text(g) = "???";
  }
  Core().EndLoad(kMaxTags);
  for (int i = 0; i < 100000; ++i) g_values.push_back(std::to_string(i));
}

// The server with every variable and one subscribed client, started once.
Server* StartServer() {
  if (g_server) return g_server->ok ? g_server : nullptr;
  SetUpTable();
  ::unsetenv("TAMREL_STANDIN_JOURNAL");
  g_server = new Server();
  const std::string lib = std::string(TAMREL_BINARY_DIR) + "/opc_ua4.so";
  if (::symlink(lib.c_str(), g_server->dir.file("opc_ua4.so").c_str()) != 0) return nullptr;
  const int port = 20000 + static_cast<int>(::getpid() % 10000);
  MutableConfig().OPC_UA_srv_enabled = true;
  MutableConfig().OPC_UA_srv_port = port;
  Core().OPC_UA_srv_enabled = true;
  g_server->bridge.Start_OPC_UA_server();
  g_server->peer = std::make_unique<test::OpcUaPeer>(port);
  if (!g_server->peer->Connected(std::chrono::seconds(120))) return nullptr;
  nlohmann::json nodes = nlohmann::json::array();
  for (int n = 1; n <= kChanging; ++n) nodes.push_back("ns=1;i=" + std::to_string(n));
  if (!g_server->peer->Request({{"op", "quiet"}, {"on", true}})["ok"].get<bool>()) return nullptr;
  if (!g_server->peer->Request({{"op", "subscribe"}, {"nodes", nodes}}, std::chrono::seconds(120))["ok"].get<bool>())
    return nullptr;
  // One round of changes before measuring: the subscription's first notifications are past.
  for (int n = 1; n <= kChanging; ++n) Set_val_from_source(g_names[n], n, "0", 192, Now(), Now());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  g_server->ok = true;
  return g_server;
}

// range(0): offered changes per second (0: as fast as the fan-out takes them).
void BM_OpcUaServerDelivery(benchmark::State& state) {
  Server* s = StartServer();
  if (!s) {
    state.SkipWithError("OPC UA server or client did not start (node-opcua installed?)");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  s->peer->Request({{"op", "quiet"}, {"on", true}});  // clears the client's counts
  const int64_t rate = state.range(0);
  static unsigned v = 1;
  int n = 1;
  int64_t offered = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (rate > 0) {
      const auto due = start + std::chrono::nanoseconds(offered * 1000000000LL / rate);
      std::this_thread::sleep_until(due);
    }
    Set_val_from_source(g_names[n], n, g_values[v % g_values.size()], 192, Now(), Now());
    ++offered;
    if (++n > kChanging) {
      n = 1;
      ++v;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the tail reaches the client
  nlohmann::json st = s->peer->Request({{"op", "stats"}});
  const double delivered = st.value("count", 0);
  state.counters["offered_per_s"] = benchmark::Counter(static_cast<double>(offered) / seconds);
  state.counters["delivered_per_s"] = benchmark::Counter(delivered / seconds);
  state.counters["delivered_ratio"] = benchmark::Counter(offered ? delivered / static_cast<double>(offered) : 0);
  state.counters["p50_ms"] = benchmark::Counter(st["p50"].is_number() ? st["p50"].get<double>() : -1);
  state.counters["p99_ms"] = benchmark::Counter(st["p99"].is_number() ? st["p99"].get<double>() : -1);
  state.SetItemsProcessed(offered);
}
// About four seconds of offered changes at each rate, one run each.
BENCHMARK(BM_OpcUaServerDelivery)->Arg(1000)->Iterations(4000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpcUaServerDelivery)->Arg(5000)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpcUaServerDelivery)->Arg(20000)->Iterations(80000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpcUaServerDelivery)->Arg(0)->Iterations(400000)->UseRealTime()->Unit(benchmark::kMillisecond);

// One change per iteration, tag after tag over the whole table; every pass stores values no
// earlier pass stored.
void StoreIntoEveryTag(benchmark::State& state, unsigned first_value) {
  static unsigned passes = 0;
  unsigned& v = passes;
  v += first_value;
  int n = 1;
  const TDateTime t = Now();
  for (auto _ : state) {
    Set_val_from_source(g_names[n], n, g_values[v % g_values.size()], 192, t, t);
    if (++n > kMaxTags) {
      n = 1;
      ++v;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The fan-out's cost per change: the OPC UA server plugged in ...
void BM_FanOutWithOpcUaServer(benchmark::State& state) {
  Server* s = StartServer();
  if (!s) {
    state.SkipWithError("OPC UA server did not start");
    return;
  }
  StoreIntoEveryTag(state, 50000);
}
BENCHMARK(BM_FanOutWithOpcUaServer)->UseRealTime();

// ... and beside the no-op consumers (the server switched off).
void BM_FanOutNoOpConsumer(benchmark::State& state) {
  SetUpTable();
  const bool was = Core().OPC_UA_srv_enabled.exchange(false);
  StoreIntoEveryTag(state, 70000);
  Core().OPC_UA_srv_enabled = was;
}
BENCHMARK(BM_FanOutNoOpConsumer)->UseRealTime();

}  // namespace
}  // namespace tamrel

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (tamrel::g_server) {
    tamrel::g_server->peer.reset();
    tamrel::g_server->bridge.Stop();
  }
  benchmark::Shutdown();
  return 0;
}
