// The formula language in the fan-out: a formula tag computes its value from its own new
// value and the current values of the tags it names, and its consumers receive the result.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/datetime.h"
#include "core/find_val.h"
#include "core/value_path.h"
#include "scripts/formula_engine.h"
#include "tests/support/tag_fixture.h"

namespace tamrel {
namespace {

// Fixture with T1, T2 and a formula tag F holding "(x+T1)*T2", where x is the text just stored
// into F and T1, T2 are read as they stand at that moment.
class FormulaFanout : public test::TagTableTest {
 protected:
  FormulaFanout() {
    t1_ = AddTag("T1", kSlotDevice);
    t2_ = AddTag("T2", kSlotDevice);
    f_ = AddTag("F", kSlotDevice);
    Tag(f_).Formula = "(x+T1)*T2";
    // PublishedOf reads F's results from the spy's Publish_mqtt_value calls, so F is flagged for
    // MQTT publishing.
    Tag(f_).is_mqtt_publish_retrans = true;
    Load();
    spy_.Install();
    InstallFormulaEngine();
  }
  // The engine is removed here so it does not stay installed after the fixture is gone.
  ~FormulaFanout() override { RemoveFormulaEngine(); }

  void Store(int n, const std::string& text) {
    // Goes through the value entry with quality 192 and the current time for both timestamps, so
    // each call runs the full fan-out.
    Set_val_from_source(Tag(n).perem, n, text, 192, Now(), Now());
  }
  std::vector<std::string> PublishedOf(int n) {
    std::vector<std::string> out;
    const std::string prefix = "Publish_mqtt_value(" + std::to_string(n) + ",";
    for (const std::string& c : spy_.Calls())
      if (c.rfind(prefix, 0) == 0) out.push_back(c.substr(prefix.size(), c.size() - prefix.size() - 3));
    return out;
  }
  uint8_t QualityOf(int n) { return Snap(n).Quality; }

  test::SpyConsumers spy_;
  int t1_ = 0, t2_ = 0, f_ = 0;
};

// Trace: (1+2)*3 = 9, then (2+4)*3 = 18, then T2 unreadable gives (3+4)*0 = 0 with quality still
// 192.
TEST_F(FormulaFanout, EveryChangeRecomputesWithTheCurrentReferencedValues) {
  Store(t1_, "2");
  Store(t2_, "3");
  EXPECT_TRUE(PublishedOf(f_).empty());  // only the formula tag's own changes run its formula
  Store(f_, "1");
  EXPECT_EQ(PublishedOf(f_), (std::vector<std::string>{"9"}));
  EXPECT_EQ(TextOf(f_), "9");
  EXPECT_EQ(QualityOf(f_), 192);

  Store(t1_, "4");
  Store(f_, "2");  // (2 + 4) * 3
  EXPECT_EQ(PublishedOf(f_).back(), "18");

  Store(t2_, "??");  // a bad referenced value reads as 0
  Store(f_, "3");
  EXPECT_EQ(PublishedOf(f_).back(), "0");
  EXPECT_EQ(QualityOf(f_), 192);

  // A comma as the decimal separator is accepted in a referenced value and reads as 1.5.
  Store(t2_, "1,5");
  Store(f_, "4");  // (4 + 4) * 1.5
  EXPECT_EQ(PublishedOf(f_).back(), "12");
}

TEST_F(FormulaFanout, FailuresGiveThreeQuestionMarks) {
  Tag(f_).Formula = "x/T1";
  Store(t1_, "0");
  Store(f_, "5");
  EXPECT_EQ(PublishedOf(f_).back(), "???");
  EXPECT_EQ(QualityOf(f_), 0);
  EXPECT_EQ(TextOf(f_), "??");  // not the evaluator's 0

  // A valid store after a failure recovers at once: 6/2 = 3 with quality 192.
  Store(t1_, "2");
  Store(f_, "6");
  EXPECT_EQ(PublishedOf(f_).back(), "3");
  EXPECT_EQ(QualityOf(f_), 192);

  Store(f_, "abc");  // the tag's own text is not a number
  EXPECT_EQ(PublishedOf(f_).back(), "???");
  EXPECT_EQ(QualityOf(f_), 0);

  // 300 nested pairs are deeper than the evaluator accepts, so the formula fails.
  Tag(f_).Formula = std::string(300, '(') + "x" + std::string(300, ')');
  Store(f_, "7");
  EXPECT_EQ(PublishedOf(f_).back(), "???");

  Tag(f_).Formula = "x*1e400";  // a literal no double holds
  Store(f_, "8");
  EXPECT_EQ(PublishedOf(f_).back(), "???");
  EXPECT_EQ(QualityOf(f_), 0);
  EXPECT_EQ(TextOf(f_), "??");
}

// 1.2346*2 = 2.4692 goes to consumers in full, while the tag's text is cut to 2.46.
TEST_F(FormulaFanout, ConsumersGetTheFullResultTheTagKeepsTwoDecimals) {
  Tag(f_).Formula = "x*2";
  Store(f_, "1.2346");
  EXPECT_EQ(PublishedOf(f_).back(), "2.4692");
  EXPECT_EQ(TextOf(f_), "2.46");
}

TEST_F(FormulaFanout, LookupGoesThroughTheNameLookup) {
  Store(t1_, "True");
  std::string v;
  EXPECT_TRUE(FindValLookup("T1", v));
  EXPECT_EQ(v, "1");
  EXPECT_FALSE(FindValLookup("Nobody", v));
  Store(t2_, "-12345");  // a sentinel-looking value is a value
  // The result shows the word adds 1 here: -12345 + 1 = -12344.
  Tag(f_).Formula = "T2+Всегда";
  Store(f_, "0");
  EXPECT_EQ(PublishedOf(f_).back(), "-12344");
}

// Fan-outs on several threads compile and evaluate at the same moment.
class FormulaFanoutThreads : public test::TagTableTest {
 protected:
  static constexpr int kThreads = 4;
  // Four formula tags share T1 and T2 and have no spy, so only their stored text is checked.
  FormulaFanoutThreads() {
    t1_ = AddTag("T1", kSlotDevice);
    t2_ = AddTag("T2", kSlotDevice);
    for (int i = 0; i < kThreads; ++i) {
      std::string name = "F";
      name += std::to_string(i);
      f_[i] = AddTag(name, kSlotDevice);
      Tag(f_[i]).Formula = "x*T2+T1";
    }
    Load();
    InstallFormulaEngine();
  }
  ~FormulaFanoutThreads() override { RemoveFormulaEngine(); }
  int t1_ = 0, t2_ = 0, f_[kThreads] = {};
};

// With T1 = 1 and T2 = 2 each store of v must leave v*2+1, for example thread 3 at k = 5 stores 53
// and expects 107; the values of different threads never coincide, so a mixed-up result would
// show.
TEST_F(FormulaFanoutThreads, EachTagGetsItsOwnResult) {
  Set_val_from_source("T1", t1_, "1", 192, Now(), Now());
  Set_val_from_source("T2", t2_, "2", 192, Now(), Now());
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this, i] {
      const int n = f_[i];
      for (int k = 0; k < kRounds; ++k) {
        const int v = k * 10 + i;
        Set_val_from_source(Tag(n).perem, n, std::to_string(v), 192, Now(), Now());
        ASSERT_EQ(TextOf(n), std::to_string(v * 2 + 1));
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace tamrel
