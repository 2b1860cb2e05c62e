// The two source bridges of this folder:
//  - plug-in callbacks into the value entry (the scripted plug-in loaded in slot 4 with 1000
//    tags), calls per second on one thread and on four;
//  - one read pass of an OPC UA client connection over 25101 changed tags on a scripted
//    library (the bridge's own cost: the library's calls plus the value entry);
//  - an OPC UA client connection on its stand-in (node-opcua) to an independent node-opcua
//    server: the time from a value set on the server to the new value in the tag;
//  - commands through the command entry, in bursts of 100: to plug-in tags until the plug-in
//    has taken each (its echo is the tag's value), and to an OPC UA client tag until the
//    server has been written each.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridges/opcua_client.h"
#include "bridges/plugin_host.h"
#include "core/config.h"
#include "core/tag.h"
#include "core/value_path.h"
#include "tests/bridges/fake_ua_cli.h"
#include "tests/support/line_client.h"
#include "tests/support/opcua_server_fixture.h"
#include "tests/support/tempdir.h"

namespace tamrel {
namespace {

constexpr int kPluginTags = 1000;

// The tag table of the plug-in benchmark (loaded once).
struct PluginSetUp {
  test::TempProgramDir dir;
  bool ok = false;
};
PluginSetUp* g_plugin = nullptr;

PluginSetUp* StartPlugin() {
  if (g_plugin) return g_plugin->ok ? g_plugin : nullptr;
  g_plugin = new PluginSetUp();
  ::unsetenv("TAMREL_STANDIN_JOURNAL");
  ::mkdir(g_plugin->dir.file("plg").c_str(), 0755);
  const std::string lib = std::string(TAMREL_BINARY_DIR) + "/plg/plg_universal.so";
  if (::symlink(lib.c_str(), g_plugin->dir.file("plg/plg_universal.so").c_str()) != 0) return nullptr;
  Core().Reset();
  std::string conf;
  for (int i = 0; i < kPluginTags; ++i) {
    Tx2& t = Core().Tx_arr[i + 1];
    t.perem = "p" + std::to_string(i);
    t.slot = 204;
    t.AppName = "d";
    t.TopicName = t.perem;
    t.MB_TypeReg = -1;
    conf += "tag d " + t.perem + " 10 0;";
  }
  Core().EndLoad(kPluginTags);
  MutableConfig().Plugins_conf_str[4] = conf;
  PluginHost& host = PluginHost::Get();
  host.timings.start_pause_ms = 0;
  host.Start_plugins();
  for (int i = 0; i < 500 && host.Slot(4).TagsCount.load() != kPluginTags; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  g_plugin->ok = host.Slot(4).TagsCount.load() == kPluginTags;
  return g_plugin->ok ? g_plugin : nullptr;
}

// Every call a new value for the next tag (a change, so the fan-out runs).
void BM_PluginCallback(benchmark::State& state) {
  if (!StartPlugin()) {
    state.SkipWithError("the scripted plug-in did not load");
    return;
  }
  const TCallbackNewValuePlg cb = PluginCallback(4);
  const int thread = static_cast<int>(state.thread_index());
  double v = 1 + thread * 1e9;
  int i = thread;
  for (auto _ : state) {
    cb(i, 0, v, 1, 46000.5, 0, 0, 0, 0, 0, 0, 0);
    i += state.threads();
    if (i >= kPluginTags) {
      i = thread;
      v += 1;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PluginCallback)->Threads(1)->Threads(4)->UseRealTime();

// Bursts of commands to plug-in tags, each burst until every command has reached the
// plug-in (the scripted plug-in echoes a written value as the tag's new value).
void BM_PluginCommands(benchmark::State& state) {
  if (!StartPlugin()) {
    state.SkipWithError("the scripted plug-in did not load");
    return;
  }
  constexpr int kBurst = 100;
  static int round = 0;
  for (auto _ : state) {
    ++round;
    std::vector<std::string> want(kBurst);
    for (int i = 0; i < kBurst; ++i) {
      want[static_cast<size_t>(i)] = std::to_string(round * 1000 + i);
      SetNewValueToPerem("p" + std::to_string(i), want[static_cast<size_t>(i)]);
    }
    for (int i = 0; i < kBurst; ++i)
      while (Core().Tx_arr[i + 1].TextNow() != want[static_cast<size_t>(i)])
        std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_PluginCommands)->UseRealTime()->Unit(benchmark::kMillisecond);

// One pass of a connection's thread with every tag changed.
void BM_OpcUaClientReadPass(benchmark::State& state) {
  static test::TempProgramDir dir;
  static test::FakeUaCli fake;
  static OpcUaClientBridge* bridge = nullptr;
  constexpr int kTags = kMaxTags;
  PluginHost::Get().Stop_plugins();  // no plug-in thread reads the table any more
  if (!bridge) {
    Core().Reset();
    for (int n = 1; n <= kTags; ++n) {
      Tx2& t = Core().Tx_arr[n];
      t.perem = "u" + std::to_string(n);
      t.slot = kSlotOpcUaClient;
      t.AppName = "plc";
      t.TopicName = "n=" + std::to_string(n);
      t.MB_TypeReg = -1;
    }
    Core().EndLoad(kTags);
    TOPCUA_clienst_drivers d;
    d.Name = "plc";
    MutableConfig().OPCUA_clienst_drivers.assign(2, d);
    MutableConfig().Kol_opc_ua_clients = 1;
    bridge = new OpcUaClientBridge();
    bridge->timings = UaCliTimings{0, 0, 0, 0, 0, 0, 0};
    bridge->UseEntries(test::FakeUaCli::Entries(), false);
    bridge->Bind_OPC_UA_tags();
    bridge->Thread(1).StartSteps();
    bridge->Thread(1).Pass();
  }
  static int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    for (int t = 0; t < kTags; ++t) {
      test::FakeUaValue v;
      v.changed = true;
      v.d = round * 100000.0 + t;
      fake.SetValue(0, t, v);
    }
    state.ResumeTiming();
    bridge->Thread(1).Pass();
  }
  state.counters["tags_per_pass"] = kTags;
  state.SetItemsProcessed(state.iterations() * kTags);
}
BENCHMARK(BM_OpcUaClientReadPass)->Unit(benchmark::kMillisecond)->Iterations(10);

// One OPC UA client connection on its stand-in to an independent node-opcua server, with the
// tag "level" on its Double node, connected and holding the node's first value.
struct UaClientSetUp {
  test::TempProgramDir dir;
  std::unique_ptr<test::OpcUaServerFixture> server;
  std::unique_ptr<OpcUaClientBridge> bridge;
  Tx2* tag = nullptr;
};

// False, with the state skipped, when the connection could not be made.
bool StartUaClient(UaClientSetUp& u, benchmark::State& state) {
  if (!test::NodeOpcUaAvailable()) {
    state.SkipWithError("node-opcua is not installed");
    return false;
  }
  PluginHost::Get().Stop_plugins();
  ::unsetenv("TAMREL_STANDIN_JOURNAL");
  const std::string lib = std::string(TAMREL_BINARY_DIR) + "/opc_ua_cli4.so";
  if (::symlink(lib.c_str(), u.dir.file("opc_ua_cli4.so").c_str()) != 0) {
    state.SkipWithError("no library");
    return false;
  }
  const int port = test::FreePort();
  u.server = std::make_unique<test::OpcUaServerFixture>(port);
  if (!u.server->Ready(std::chrono::seconds(60))) {
    state.SkipWithError("the OPC UA server did not start");
    return false;
  }
  Core().Reset();
  Tx2& t = Core().Tx_arr[1];
  t.perem = "level";
  t.slot = kSlotOpcUaClient;
  t.AppName = "plant";
  t.TopicName = "n=1003";
  t.MB_TypeReg = -1;
  Core().EndLoad(1);
  TOPCUA_clienst_drivers d;
  d.Name = "plant";
  d.ConnectionString1 = "opc.tcp://127.0.0.1:" + std::to_string(port);
  d.Timeout_nedostovern = 10;
  MutableConfig().OPCUA_clienst_drivers.assign(2, d);
  MutableConfig().Kol_opc_ua_clients = 1;
  u.bridge = std::make_unique<OpcUaClientBridge>();
  u.bridge->timings.start_pause_ms = 0;
  u.bridge->timings.stagger_ms = 0;
  u.bridge->Bind_OPC_UA_tags();
  for (int i = 0; i < 3000 && t.TextNow() != "2.5"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (t.TextNow() != "2.5") {
    state.SkipWithError("the client did not connect");
    return false;
  }
  u.tag = &t;
  return true;
}

// A value set on the server until it is the tag's text.
void BM_OpcUaClientLatency(benchmark::State& state) {
  UaClientSetUp u;
  if (!StartUaClient(u, state)) return;
  Tx2& t = *u.tag;
  test::OpcUaServerFixture& server = *u.server;
  std::vector<double> ms;
  int v = 0;
  for (auto _ : state) {
    const std::string want = std::to_string(++v);
    const auto start = std::chrono::steady_clock::now();
    server.Set("ns=1;i=1003", v);
    while (t.TextNow() != want) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double took =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ms.push_back(took);
    state.SetIterationTime(took / 1000);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  u.bridge->Stop_opc_ua_clients();
}
BENCHMARK(BM_OpcUaClientLatency)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

// Bursts of set-points to one OPC UA client tag, each burst until the server has been
// written every one.
void BM_OpcUaClientCommands(benchmark::State& state) {
  UaClientSetUp u;
  if (!StartUaClient(u, state)) return;
  test::OpcUaServerFixture& server = *u.server;
  constexpr int kBurst = 100;
  int v = 0;
  bool lost = false;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) SetNewValueToPerem("level", std::to_string(++v));
    for (int got = 0; got < kBurst;) {
      const nlohmann::json ev = server.NextEvent(std::chrono::seconds(10));
      if (ev.is_null()) {
        lost = true;
        break;
      }
      if (ev.value("ev", "") == "write") ++got;
    }
    if (lost) break;
  }
  if (lost) state.SkipWithError("a write did not reach the server");
  state.SetItemsProcessed(state.iterations() * kBurst);
  u.bridge->Stop_opc_ua_clients();
}
BENCHMARK(BM_OpcUaClientCommands)->UseRealTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamrel

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  tamrel::PluginHost::Get().Stop_plugins();
  benchmark::Shutdown();
  return 0;
}
