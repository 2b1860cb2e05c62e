// Changes per second through the value entry and the fan-out with the day archives on (one
// change-file record per change of a measured tag, one journal line per change of a
// discrete tag) against the same with the archive subsystem not installed, and the alarm
// pass (with the grid rebuild) over a full table of 25101 supervised tags; and one line of a
// log file.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_service.h"
#include "core/config.h"
#include "core/log.h"
#include "core/progdir.h"
#include "core/tag.h"
#include "core/value_path.h"

namespace tamrel {
namespace {

std::vector<std::string> g_names;
std::vector<std::string> g_values;  // "0".."999"
std::string g_dir;

// User and system time of the whole process so far.
double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

TArchiveService& Service() {
  static TArchiveService* s = new TArchiveService();
  return *s;
}

// A full table of internal register tags with limits 10/20/80/90; every tenth tag is a
// discrete one with a journal. All measured tags write change files.
void SetUpTable() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tamrel-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    g_dir = tmpl;
    SetProgramDir(g_dir);
    Core().Reset();
    g_names.resize(kMaxTags + 1);
    for (int n = 1; n <= kMaxTags; ++n) {
      Tx2& t = Core().Tx_arr[n];
      g_names[n] = "Tag_" + std::to_string(n);
      t.perem = g_names[n];
      t.Rus_name = "Тэг " + std::to_string(n);
      t.Obj_Rus_Name = "Подстанция";
      t.slot = kSlotOpcDa;
      t.MB_TypeReg = -1;
      if (n % 10 == 0) {
        t.diskr_perem = true;
        t.Arch_Ghurnal = true;
        t.importance = 3;
      } else {
        t.analog_perem = true;
        t.Arch_Izmen = true;
        t.LoLoLevel = 10;
        t.LoLevel = 20;
        t.HiLevel = 80;
        t.HiHiLevel = 90;
      }
      TagGuard g(t);
      t.Text(g) = "???";
    }
    Core().EndLoad(kMaxTags);
    for (int i = 0; i < 1000; ++i) g_values.push_back(std::to_string(i % 100));
    // The day's files exist after the first change of each tag: create them before timing.
    Service().Start();
    for (int n = 1; n <= kMaxTags; ++n)
      Set_val_from_source(g_names[n], n, n % 10 ? "50" : "1", 192, 45000.5, 45000.5);
    Service().Stop();
  });
}

// Each iteration: `threads` threads store `rounds` rounds of changes over the 22590 measured
// tags (thread k takes every threads-th tag), every store a change; with the archives on
// every store writes its change-file record before it returns (with one round per iteration
// every record goes to a file of its own).
// `journal`: the 2510 discrete tags instead, each change a line of the one journal file.
void ChangeRounds(benchmark::State& state, bool archives, bool journal = false) {
  const int threads = static_cast<int>(state.range(0));
  const int rounds = static_cast<int>(state.range(1));
  if (archives) Service().Start();
  else Service().Stop();
  unsigned v = 0;
  int64_t changes = 0;
  const double cpu_before = ProcessCpuSeconds();
  for (auto _ : state) {
    std::vector<std::thread> ths;
    std::atomic<int64_t> done{0};
    for (int k = 0; k < threads; ++k)
      ths.emplace_back([&, k, base = v] {
        int64_t mine = 0;
        for (int r = 1; r <= rounds; ++r)
          for (int n = k + 1; n <= kMaxTags; n += threads) {
            if ((n % 10 == 0) != journal) continue;
            const unsigned x = base + static_cast<unsigned>(r);
            Set_val_from_source(g_names[n], n,
                                journal ? (x % 2 ? "1" : "0") : g_values[(x + n) % 1000], 192,
                                45000.5, 45000.5);
            ++mine;
          }
        done += mine;
      });
    for (auto& t : ths) t.join();
    v += static_cast<unsigned>(rounds);
    changes += done.load();
  }
  state.SetItemsProcessed(changes);
  state.counters["file_writes_per_change"] = archives ? 1.0 : 0.0;
  // The processor time of every thread of the process per change: on a machine that other
  // work loads, the rate follows the share of the processors the threads get, this does not.
  state.counters["cpu_us_per_change"] =
      changes > 0 ? (ProcessCpuSeconds() - cpu_before) * 1e6 / static_cast<double>(changes) : 0;
}

void BM_ChangesArchivesOff(benchmark::State& state) {
  SetUpTable();
  ChangeRounds(state, false);
}
BENCHMARK(BM_ChangesArchivesOff)->ArgNames({"threads", "rounds"})->Args({1, 1})->Args({1, 10})
    ->Args({8, 1})->Args({8, 10})
    ->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ChangesArchivesOn(benchmark::State& state) {
  SetUpTable();
  ChangeRounds(state, true);
}
BENCHMARK(BM_ChangesArchivesOn)->ArgNames({"threads", "rounds"})->Args({1, 1})->Args({1, 10})
    ->Args({8, 1})->Args({8, 10})->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_JournalChanges(benchmark::State& state) {
  SetUpTable();
  ChangeRounds(state, true, true);
}
BENCHMARK(BM_JournalChanges)->ArgNames({"threads", "rounds"})->Args({1, 10})->Args({8, 10})
    ->UseRealTime()->Unit(benchmark::kMillisecond);

// The alarm pass and the grid rebuild over 25101 supervised tags, nothing changed between
// passes; `state.range(0)` percent of the measured tags are out of their limits (raised rows
// listed in the grid; every discrete tag is raised, so with 100 every row is listed).
void BM_AlarmPass(benchmark::State& state) {
  SetUpTable();
  TArchiveService& s = Service();
  s.Start();
  s.BuildAlarmList();
  const int percent = static_cast<int>(state.range(0));
  for (int n = 1; n <= kMaxTags; ++n) {
    const bool out = n % 100 < percent;
    Set_val_from_source(g_names[n], n, n % 10 == 0 ? "1" : out ? "95" : "50", 192, 45000.5, 45000.5);
  }
  s.Periodic_step();  // raises
  s.Periodic_step();  // the grid of the raised rows
  // The step as Timer1 runs it, with the share of the alarm pass and of the grid rebuild.
  using Clock = std::chrono::steady_clock;
  Clock::duration pass{}, grid{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    s.Alarms().Update_Alarms();
    const auto t1 = Clock::now();
    s.Grid().Alarms_to_JSON(s.Alarms());
    const auto t2 = Clock::now();
    pass += t1 - t0;
    grid += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["pass_ms"] = std::chrono::duration<double, std::milli>(pass).count() / n;
  state.counters["grid_ms"] = std::chrono::duration<double, std::milli>(grid).count() / n;
  state.counters["rows"] = s.Alarms().Kol_alarms_tek();
  const auto text = s.Grid().Text();
  state.counters["grid_lines"] = static_cast<double>(std::count(text->begin(), text->end(), '\n'));
}
BENCHMARK(BM_AlarmPass)->Arg(0)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// One line of a log file of the program folder (a 100-octet line, as a refused peer's):
// opened, written and closed per line, so the file's bound is looked at on every line.
void BM_LogLine(benchmark::State& state) {
  SetUpTable();
  const std::string text(80, 'x');
  for (auto _ : state) Write_log(text, "bench_log.txt");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLine)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tamrel

// The bench's program folder (a day's files of every tag) is removed when it ends.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!tamrel::g_dir.empty()) {
    tamrel::Service().Stop();
    std::error_code ec;
    std::filesystem::remove_all(tamrel::g_dir, ec);
  }
  return 0;
}
