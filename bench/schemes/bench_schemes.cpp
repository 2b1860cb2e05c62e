// The start-up preparation of 100 mimic schemes over a full tag table (25101 tags): every
// tag is bound on one of the schemes (value markers with formats, switch states with and
// without acknowledgement, controlled measurements), each scheme also holds links to other
// schemes, pop-ups and range colours, the first one the alarm grid. The whole preparation as
// the scheme thread runs it, files included (each written to a temporary name, synced and
// renamed). Argument 0: files on disk, 1: on tmpfs, 2: on tmpfs with every drawing on one line
// (a minified SVG).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/progdir.h"
#include "core/tag.h"
#include "web_interface/svg_scheme.h"

namespace tamrel {
namespace {

constexpr int kSchemes = 100;

std::string Name(int n) { return "Obj" + std::to_string(n / 250) + "_Sig" + std::to_string(n); }

void LoadTags() {
  CoreContext& c = Core();
  c.Reset();
  for (int n = 1; n <= kMaxTags; ++n) {
    Tx2& t = c.Tx_arr[n];
    t.perem = Name(n);
    t.Rus_name = "Сигнал " + std::to_string(n) + ". Объект " + std::to_string(n / 250);
    t.diskr_perem = n % 4 == 1 || n % 4 == 2;
    t.analog_perem = !t.diskr_perem;
    t.format_v = n % 4 == 0 ? "0.00 N" : n % 4 == 3 ? "0.0" : "";
    t.unit_of_measure = "кВ";
    t.Upravlenie = n % 8 == 1 ? 1 : n % 4 == 3 ? 2 : 0;
    t.Kvitir1 = n % 16 == 1;
    t.Kvitir0 = n % 4 == 2;
  }
  c.EndLoad(kMaxTags);
}

TSvgSchemeTable Template() {
  TSvgSchemeTable t;
  const int per = (kMaxTags + kSchemes - 1) / kSchemes;
  for (int s = 0; s < kSchemes; ++s) {
    TPreparedScheme sc;
    sc.Name_sh = "scheme" + std::to_string(s);
    sc.comment = "Схема " + std::to_string(s);
    auto& l = sc.SVG;
    l.push_back("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1920\" height=\"1080\" viewBox=\"0 0 1920 1080\">");
    l.push_back("  <rect x=\"0\" y=\"0\" width=\"1920\" height=\"1080\" style=\"fill:#f4f4f4;\"/>");
    if (s == 0)
      l.push_back("  <rect id=\"alarms_foreignobject\" x=\"10\" y=\"900\" width=\"900\" height=\"150\" transform=\"scale(1.5)\"/>");
    for (int k = 1; k <= 5; ++k) {
      const std::string other = "scheme" + std::to_string((s + k) % kSchemes) + ".html";
      l.push_back("  <rect id=\"nav" + std::to_string(k) + "\" x=\"1800\" y=\"" + std::to_string(30 * k) +
                  "\" width=\"100\" height=\"20\" data-link=\"" + (k == 5 ? "POPUP_" : "") + other + "\"/>");
    }
    for (int n = s * per + 1; n <= std::min(kMaxTags, (s + 1) * per); ++n) {
      const std::string N = Name(n);
      const std::string xy = " x=\"" + std::to_string(n % 60 * 30) + "\" y=\"" + std::to_string(n % 30 * 30) + "\"";
      switch (n % 4) {
        case 0: l.push_back("  <text" + xy + ">{{val." + N + "}}</text>"); break;
        case 1: l.push_back("  <rect id=\"" + N + "_on\"" + xy + " width=\"20\" height=\"20\" style=\"fill:#00a000;opacity:1;\"/>"); break;
        case 2: l.push_back("  <rect id=\"" + N + "_off\"" + xy + " width=\"20\" height=\"20\"/>"); break;
        default: l.push_back("  <text id=\"" + N + "\"" + xy + " style=\"font-size:12px;\">{{val." + N + "}}</text>"); break;
      }
      if (n % 25 == 0) {
        l.push_back("  <g id=\"range_out_" + N + "\">");
        l.push_back("    <rect" + xy + " width=\"30\" height=\"5\" style=\"fill: #00a000;\"/>");
        l.push_back("  </g>");
      }
    }
    l.push_back("</svg>");
    t.Schemes_arr.push_back(std::move(sc));
  }
  t.Kol_schemes = kSchemes;
  return t;
}

// The tag table and the schemes, built once; the program folder is a fresh temporary one
// below /tmp (disk) or /dev/shm (memory), chosen by the benchmark's argument.
struct Setup {
  Setup() {
    LoadTags();
    table = Template();
    one_line = table;
    for (int i = 1; i <= table.Kol_schemes; ++i) {
      lines += table.Schemes_arr[static_cast<size_t>(i)].SVG.size();
      std::vector<std::string>& svg = one_line.Schemes_arr[static_cast<size_t>(i)].SVG;
      std::string joined;
      for (const std::string& l : svg) joined += l;
      svg = {joined};
    }
  }
  TSvgSchemeTable table;
  TSvgSchemeTable one_line;
  size_t lines = 0;
};

Setup& S() {
  static Setup s;
  return s;
}

void BM_PrepareSvgSchemes(benchmark::State& state) {
  Setup& s = S();
  const bool one_line = state.range(0) == 2;
  std::string tmpl = state.range(0) ? "/dev/shm/tamrel-bench-schemes-XXXXXX" : "/tmp/tamrel-bench-schemes-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    state.SkipWithError("no temporary folder");
    return;
  }
  SetProgramDir(tmpl);
  for (auto _ : state) {
    state.PauseTiming();
    TSvgSchemeTable t = one_line ? s.one_line : s.table;
    state.ResumeTiming();
    if (!PrepareSvgSchemes(t)) state.SkipWithError("preparation failed");
    benchmark::DoNotOptimize(t);
  }
  std::filesystem::remove_all(tmpl);
  state.SetLabel(one_line ? "one line a drawing, files on tmpfs" : state.range(0) ? "files on tmpfs" : "files on disk");
  state.counters["schemes"] = kSchemes;
  state.counters["tags"] = kMaxTags;
  state.counters["lines"] = one_line ? kSchemes : static_cast<double>(s.lines);
}
BENCHMARK(BM_PrepareSvgSchemes)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamrel

BENCHMARK_MAIN();
