// A large drawing over a full tag table: drawn on one line (a minified SVG) it is prepared in
// about the time the same drawing takes with one element per line, and a stop during the
// preparation ends it at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/tag.h"
#include "tests/support/tag_fixture.h"
#include "web_interface/svg_scheme.h"
#include "web_interface/svg_scheme_thread.h"
#include "web_interface/tx_groups.h"

namespace tamrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kElements = 6000;

class SchemeScaleTest : public test::TagTableTest {
 protected:
  SchemeScaleTest() {
    // 25101 tags; the measurements first, the switches (with acknowledgement of "on") last.
    for (int n = 1; n <= kMaxTags; ++n) {
      Tx2& t = Tag(AddTag("Tag_" + std::to_string(n)));
      t.Rus_name = "Измерение " + std::to_string(n);
      const bool sw = n > 20000;
      t.diskr_perem = sw;
      t.analog_perem = !sw;
      t.Kvitir1 = sw && n % 2 == 0;
      t.Upravlenie = n % 5 == 0 ? 1 : 0;
      if (!sw) {
        t.format_v = "0.00 N";
        t.unit_of_measure = "кВ";
      }
    }
    Load();
    PrepareTagGroups();
    // Element i: a value with its id, a value alone, or a switch state (every other one
    // blinking), each bound to a tag of its own.
    for (int i = 0; i < kElements; ++i) {
      const std::string xy = " x=\"" + std::to_string(i % 80 * 10) + "\" y=\"" + std::to_string(i / 80 * 10) + "\"";
      if (i % 3 == 2) {
        const std::string n = "Tag_" + std::to_string(20001 + i / 3);
        elements_.push_back("<rect id=\"" + n + "_on\"" + xy + " width=\"8\" height=\"8\" style=\"fill:red;opacity:1;\"/>");
      } else {
        const std::string n = "Tag_" + std::to_string(1 + i * 3);
        elements_.push_back(i % 3 == 0 ? "<text id=\"" + n + "\"" + xy + ">{{val." + n + "}}</text>"
                                       : "<text" + xy + ">{{val." + n + "}}</text>");
      }
    }
  }

  TPreparedScheme Drawing(const std::string& name, bool one_line) const {
    const std::string root = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"800\" height=\"800\" viewBox=\"0 0 800 800\">";
    TPreparedScheme s;
    s.Name_sh = name;
    if (one_line) {
      std::string line = root;
      for (const std::string& e : elements_) line += e;
      s.SVG = {line + "</svg>"};
    } else {
      s.SVG.push_back(root);
      s.SVG.insert(s.SVG.end(), elements_.begin(), elements_.end());
      s.SVG.push_back("</svg>");
    }
    return s;
  }

  // The shortest of three preparations of the drawing.
  Clock::duration Prepare(bool one_line) const {
    Clock::duration best = Clock::duration::max();
    for (int k = 0; k < 3; ++k) {
      TSvgSchemeTable t;
      t.Schemes_arr.push_back(Drawing(one_line ? "line" : "lines", one_line));
      t.Kol_schemes = 1;
      const auto t0 = Clock::now();
      EXPECT_TRUE(PrepareSvgSchemes(t));
      best = std::min(best, Clock::now() - t0);
      if (best > 10s) break;  // far off already
    }
    return best;
  }

  std::vector<std::string> elements_;
};

TEST_F(SchemeScaleTest, ADrawingOnOneLineIsPreparedAboutAsFastAsOneElementPerLine) {
  const auto lines = Prepare(false);
  const auto line = Prepare(true);
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  EXPECT_LE(ms(line), 2 * std::max(ms(lines), 20.0)) << "one line " << ms(line) << " ms, one element per line " << ms(lines) << " ms";
  RecordProperty("one_line_ms", std::to_string(ms(line)));
  RecordProperty("one_element_per_line_ms", std::to_string(ms(lines)));
  EXPECT_TRUE(dir_.Exists("svg_tmp/line.svg2"));
}

TEST_F(SchemeScaleTest, AStopDuringAOneLinePreparationEndsItAtOnce) {
  constexpr int kSchemes = 100;
  TSvgSchemeTable t;
  for (int i = 0; i < kSchemes; ++i) t.Schemes_arr.push_back(Drawing("s" + std::to_string(i), true));
  t.Kol_schemes = kSchemes;
  Tsvg_create_thread thr(std::move(t));
  std::this_thread::sleep_for(50ms);
  const auto t0 = Clock::now();
  thr.TerminateAndJoin();
  EXPECT_LT(Clock::now() - t0, 2s);
  int written = 0;
  if (fs::exists(dir_.file("svg_tmp")))
    for (const auto& e : fs::directory_iterator(dir_.file("svg_tmp"))) written += e.is_regular_file();
  EXPECT_LT(written, kSchemes) << "the preparation ran to its end";
}

}  // namespace
}  // namespace tamrel
