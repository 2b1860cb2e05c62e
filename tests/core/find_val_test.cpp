/*
 * Tests of Find_Val, which resolves a name into a TFind_Val record holding a value, a flag, a tag
 * number and a quality. Tag names match case-sensitively, and when two tags share a name the first
 * one wins. A fixed set of words is checked before any tag. When change tracking is on in the core
 * context, some of those words report the last change published through Set_val_from_source. The
 * fixture's SetText writes a tag's text and quality before each lookup.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/find_val.h"
#include "core/tag.h"
#include "core/value_path.h"
#include "tests/support/tag_fixture.h"

namespace tamrel {
namespace {

class FindValTest : public test::TagTableTest {
 protected:
  // Text and quality are both written while one TagGuard is held for the whole body.
  void SetText(int n, const std::string& text, uint8_t q) {
    TagGuard g(Tag(n));
    Tag(n).Text(g) = text;
    Tag(n).Quality(g) = q;
  }
};

TEST_F(FindValTest, TagValuesAreMappedAndFlagged) {
  // Empty text and runs of question marks give NULL with flag 1. True and False give 1 and 0.
  // Numbers pass unchanged with flag 0, and other text passes unchanged with flag 1.
  struct Case {
    const char* text;
    const char* value;
    int flag;
  } cases[] = {{"??", "NULL", 1},  {"???", "NULL", 1},   {"", "NULL", 1},
               {"True", "1", 0},   {"False", "0", 0},     {"12.5", "12.5", 0},
               {"abc", "abc", 1},  {"-12345", "-12345", 0}, {"1E5", "1E5", 0}};
  int n = AddTag("T");
  // A second tag with the same name shows that the lookup returns the lower tag number.
  AddTag("T");
  Load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SetText(n, c.text, 192);
    TFind_Val r;
    // A stale quality; a hit overwrites it with the tag's own 192.
    r.Quality = 7;
    Find_Val("T", r);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.flag, c.flag);
    EXPECT_EQ(r.Nomer_Perem, 1);  // the first of two tags of that name
    EXPECT_EQ(r.Quality, 192);
    EXPECT_EQ(TextOf(n), c.text);  // the tag's own text is untouched
  }
}

TEST_F(FindValTest, UnknownNameLeavesTheCallersFields) {
  AddTag("T");
  Load();
  TFind_Val r;
  r.value = "stale";
  r.Nomer_Perem = 9;
  r.Quality = 5;
  // Lowercase "t" misses tag "T". A miss writes an empty value and flag 1, but the number and
  // quality stay as the caller set them.
  Find_Val("t", r);
  EXPECT_EQ(r.value, "");
  EXPECT_EQ(r.flag, 1);
  EXPECT_EQ(r.Nomer_Perem, 9);
  EXPECT_EQ(r.Quality, 5);
}

TEST_F(FindValTest, FixedWordsComeBeforeTags) {
  // These tags share names with fixed words, and the words win. "Всегда" in either case gives 1,
  // not the tag. "Value" gives empty rather than 77 because change tracking is off in this test.
  int n = AddTag("Value");
  AddTag("Всегда");
  Load();
  SetText(n, "77", 192);
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {{"Всегда", "1"}, {"всегда", "1"}, {"Value", ""}, {"value", ""},
               {"Текущая_переменная", ""}, {"Value_Old", ""}, {"тек_пер_стар_зн-е", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFind_Val r;
    Find_Val(c.name, r);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.Nomer_Perem, 0);
    EXPECT_EQ(r.flag, 0);  // nothing else is written
  }
}

TEST_F(FindValTest, CurrentChangeWordsReturnTheLastPublishedChange) {
  // Change tracking is switched on before the tags are loaded and before any value is set.
  Core().Cur_change_enabled = true;
  int n = AddTag("AI", kSlotOpcDa);
  Tag(n).Reg_Name = "R";
  Tag(n).Obj_Rus_Name = "О";
  Tag(n).Obj_Eng_Name = "O";
  int m = AddTag("Unnamed", kSlotOpcDa);  // no register/object names: not recorded
  Load();
  // AI changes twice, so the current-change words give the later value and the old-value words
  // give the one before it. The later change to Unnamed is not recorded, so it never becomes the
  // current change.
  Set_val_from_source("AI", n, "1", 192, 1, 1);
  Set_val_from_source("AI", n, "2", 192, 1, 1);
  Set_val_from_source("Unnamed", m, "9", 192, 1, 1);
  for (const char* w : {"Value", "value", "Текущая_переменная", "текущая_переменная"}) {
    TFind_Val r;
    Find_Val(w, r);
    EXPECT_EQ(r.value, "2") << w;
  }
  for (const char* w : {"Value_Old", "value_old", "Тек_пер_стар_зн-е", "тек_пер_стар_зн-е"}) {
    TFind_Val r;
    Find_Val(w, r);
    EXPECT_EQ(r.value, "1") << w;
  }
}

}  // namespace
}  // namespace tamrel
