// Loading a full-size project: 25101 tags, every per-tag list and one entry of every table.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <string>

#include "core/gpr_reader.h"
#include "tests/support/gpr_builder.h"

namespace {

// Built once per process, so the build stays out of every timed load. Tag n copies the sample
// project's kinds[n % size], then gets a unique name and register number n.
const std::string& FullSizeFile() {
  static const std::string bytes = [] {
    tamrel::test::GprBuilder b = tamrel::test::SampleProject();
    const std::vector<tamrel::test::GprTag> kinds = b.tags;
    b.tags.clear();
    b.tags.reserve(tamrel::kMaxTags);
    for (int n = 1; n <= tamrel::kMaxTags; ++n) {
      tamrel::test::GprTag t = kinds[static_cast<size_t>(n) % kinds.size()];
      t.perem = "Tag_" + std::to_string(n);
      t.Rus_name = "Параметр  номер " + std::to_string(n) + " ";
      t.MB_NomerReg = n;
      b.tags.push_back(std::move(t));
    }
    return b.Build();
  }();
  return bytes;
}

// ru_maxrss is the process peak so far and never falls. That is why it is read before and after
// the runs rather than per load.
long PeakRssKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void BM_LoadMainGpr25101(benchmark::State& state) {
  const std::string& bytes = FullSizeFile();
  auto core = std::make_unique<tamrel::CoreContext>();
  const long rss_before = PeakRssKb();
  for (auto _ : state) {
    state.PauseTiming();
    // The reset and the fresh config happen outside the timed region, so only LoadMainGprBytes is
    // measured.
    core->Reset();
    tamrel::TProjectConfig cfg;
    state.ResumeTiming();
    const tamrel::TGprLoadResult r = tamrel::LoadMainGprBytes(*core, cfg, bytes, false);
    // A load that errors, or that yields a tag count other than kMaxTags, marks the run as failed
    // instead of reporting a time.
    if (r.error || core->Kol_tx.load() != tamrel::kMaxTags) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(cfg);
  }
  state.counters["file_MB"] = static_cast<double>(bytes.size()) / 1e6;
  // The peak is divided by 1024 to turn kilobytes into megabytes.
  state.counters["peak_rss_MB"] = static_cast<double>(PeakRssKb()) / 1024.0;
  state.counters["peak_rss_before_MB"] = static_cast<double>(rss_before) / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_LoadMainGpr25101)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
