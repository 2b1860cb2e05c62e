/*
 * Tests name lookup over the tag table. FindTag, FindTags and FindOtherTag match case-sensitively
 * and search only slots 1 to Kol_tx, both after a load and when Kol_tx has been set directly.
 * ValidTag and the clamp in EndLoad limit the usable range to 1..kMaxTags, and Snap returns a
 * tag's fields as a single copy.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/tag.h"
#include "tests/support/tag_fixture.h"

namespace tamrel {
namespace {

using namespace std::chrono_literals;

class NameIndexTest : public test::TagTableTest {};

TEST_F(NameIndexTest, FirstMatchIsLowestNumberAndCaseSensitive) {
  AddTag("A");
  AddTag("b");
  AddTag("A");
  AddTag("B");
  Load();
  Core().Tx_arr[5].perem = "A";  // beyond Kol_tx: never found
  EXPECT_EQ(Core().FindTag("A"), 1);
  EXPECT_EQ(Core().FindTag("B"), 4);
  EXPECT_EQ(Core().FindTag("b"), 2);
  EXPECT_EQ(Core().FindTag("a"), 0);
  EXPECT_EQ(Core().FindTags("A"), (std::vector<int>{1, 3}));
  // FindOtherTag returns the lowest match other than the given number: from 1 it gives 3, from 3
  // it gives 1, and for a name held by only that tag it gives 0.
  EXPECT_EQ(Core().FindOtherTag("A", 1), 3);
  EXPECT_EQ(Core().FindOtherTag("A", 3), 1);
  EXPECT_EQ(Core().FindOtherTag("b", 2), 0);
}

TEST_F(NameIndexTest, ScansTheTableBeforeTheIndexIsBuilt) {
  AddTag("X");
  AddTag("X");
  // Kol_tx is set directly, without Load or EndLoad, and lookups must still find both the first
  // and the second "X".
  Core().Kol_tx = 2;
  EXPECT_EQ(Core().FindTag("X"), 1);
  EXPECT_EQ(Core().FindOtherTag("X", 1), 2);
}

TEST_F(NameIndexTest, FullTableUsesSlots1To25101) {
  // With every slot filled, the top slot 25101 is found and valid, while 0 and 25102 are not.
  for (int i = 1; i <= kMaxTags; ++i) Core().Tx_arr[i].perem = "t" + std::to_string(i);
  Core().EndLoad(kMaxTags);
  EXPECT_EQ(Core().Kol_tx, kMaxTags);
  EXPECT_EQ(Core().FindTag("t25101"), 25101);
  EXPECT_EQ(Core().FindTag("t1"), 1);
  EXPECT_TRUE(Core().ValidTag(25101));
  EXPECT_FALSE(Core().ValidTag(25102));
  EXPECT_FALSE(Core().ValidTag(0));
  Core().EndLoad(kMaxTags + 5);  // clamped
  EXPECT_EQ(Core().Kol_tx, kMaxTags);
}

TEST_F(NameIndexTest, SnapshotIsOneConsistentCopy) {
  int n = AddTag("S");
  Load();
  {
    TagGuard g(Tag(n));
    Tag(n).Text(g) = "12.5";
    Tag(n).AsFloat(g) = 12.5;
    Tag(n).Quality(g) = 192;
  }
  TagSnapshot s = Snap(n);
  EXPECT_EQ(s.Text, "12.5");
  EXPECT_EQ(s.AsFloat, 12.5);
  EXPECT_EQ(s.Quality, 192);
  EXPECT_EQ(Tag(n).plg_nomer_tag_in_plugin, -1);  // unbound from load on
}

}  // namespace
}  // namespace tamrel
