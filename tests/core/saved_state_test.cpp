#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/codepage.h"
#include "core/progdir.h"
#include "core/saved_state.h"
#include "core/tag.h"
#include "core/value_path.h"
#include "tests/support/tag_fixture.h"

namespace tamrel {
namespace {

class SavedStateTest : public test::TagTableTest {
 protected:
  void Set(int n, const std::string& text, TDateTime src) {
    TagGuard g(Tag(n));
    Tag(n).Text(g) = text;
    Tag(n).Source_timestamp1(g) = src;
  }
  // Simulates a restart: same project, values gone.
  void Restart() {
    std::vector<std::tuple<std::string, uint8_t, bool>> tags;
    for (int i = 1; i <= count_; ++i)
      tags.emplace_back(Tag(i).perem, Tag(i).slot, Tag(i).diskr_perem);
    Core().Reset();
    count_ = 0;
    for (auto& [name, slot, diskr] : tags) {
      int n = AddTag(name, slot);
      Tag(n).diskr_perem = diskr;
    }
    Load();
  }
};

TEST_F(SavedStateTest, SaveRestoreRoundTrip) {
  int a = AddTag("A", kSlotOpcDa);
  int b = AddTag("Б", kSlotOpcDa);  // Cyrillic names go to disk in windows-1251
  int d = AddTag("D", kSlotOpcDa);
  Tag(d).diskr_perem = true;
  int e = AddTag("E", kSlotOpcDa);  // analog: its acknowledgement is not saved
  Load();
  Set(a, "12.5", 45000.5);
  Set(b, "???", 45000.25);
  Set(d, "1", 45001);
  Set(e, "3", 45001);
  for (int n : {d, e}) {
    TagGuard g(Tag(n));
    Tag(n).Need_kvitir(g) = true;
  }
  Save_tmp_values();
  EXPECT_EQ(dir_.Read("tmp.val2"), Utf8ToCp1251("A=12.5;time=45000.5\r\nБ=???;time=45000.25\r\n"
                                                "D=1;time=45001\r\nE=3;time=45001\r\n"));
  EXPECT_EQ(dir_.Read("tmp.kvt"), Utf8ToCp1251("A=0\r\nБ=0\r\nD=1\r\nE=0\r\n"));

  Restart();
  Load_tmp_values();
  TagSnapshot s = Snap(a);
  EXPECT_EQ(s.Text, "12.5");
  EXPECT_EQ(s.Quality, 192);
  EXPECT_DOUBLE_EQ(s.Source_timestamp1, 45000.5);
  EXPECT_DOUBLE_EQ(s.Server_timestamp1, 45000.5);
  EXPECT_DOUBLE_EQ(s.Do_not_write_this_timestamp_to_arch_chg, 45000.5);
  EXPECT_EQ(Snap(b).Text, "???");
  EXPECT_EQ(Snap(b).Quality, 0);
  EXPECT_TRUE(Snap(d).Need_kvitir);
  EXPECT_FALSE(Snap(e).Need_kvitir);
  EXPECT_FALSE(dir_.Exists("tmp.val2"));
  EXPECT_FALSE(dir_.Exists("tmp.kvt"));
}

TEST_F(SavedStateTest, LinesThatAreNotRestored) {
  struct Case {
    const char* line;
    const char* text;  // after the restore ("???" = not restored)
    TDateTime time;
  } cases[] = {
      {"T=TRUE;time=45000", "???", 0},       // a capital E in a text that is no number
      {"T=1.5E20;time=45000", "1.5E20", 45000},  // a number in exponent form is restored
      // ... and goes through the value entry, which takes a negative exponent for 0
      {"T=9.99999974737875E-6;time=45000", "0", 45000},
      {"T=true;time=45000", "true", 45000},  // small letters are restored
      {"T=;time=45000", "???", 0},           // empty value
      {"X=5;time=45000", "???", 0},          // not this tag's line
      {"T5;time=45000", "???", 0},           // no "="
      {"T=5000", "5000", 5000},              // no ";time=": the value is also the time
      {"T=12", "12", 45000.5},               // time below 4000: now
      {"T=7;time=abc", "7", 45000.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Core().Reset();
    count_ = 0;
    int n = AddTag("T", kSlotOpcDa);
    Load();
    dir_.Write("tmp.val2", std::string(c.line) + "\r\n");
    Load_tmp_values();
    EXPECT_EQ(TextOf(n), c.text);
    EXPECT_DOUBLE_EQ(Snap(n).Source_timestamp1, c.time);
    EXPECT_FALSE(dir_.Exists("tmp.val2"));
  }
}

TEST_F(SavedStateTest, OldTimeFallsBackToTheTagsOwnSourceTime) {
  int n = AddTag("T", kSlotOpcDa);
  Load();
  {
    TagGuard g(Tag(n));
    Tag(n).Source_timestamp1(g) = 44000;
  }
  dir_.Write("tmp.val2", "T=12;time=3999\r\n");
  Load_tmp_values();
  EXPECT_DOUBLE_EQ(Snap(n).Source_timestamp1, 44000);
}

TEST_F(SavedStateTest, ValueFromTheSourceBeforeTheRestoreIsKept) {
  int a = AddTag("A", kSlotOpcDa);
  int b = AddTag("B", kSlotOpcDa);
  Load();
  Set_val_from_source("A", a, "99", 192, 45000.1, 45000.1);
  dir_.Write("tmp.val2", "A=1;time=45000\r\n");  // fewer lines than tags
  Load_tmp_values();
  EXPECT_EQ(TextOf(a), "99");
  EXPECT_EQ(TextOf(b), "???");
}

// A source that stores while the restore of its tag is under way keeps its value: the
// restore claims the tag and stores in one step.
TEST_F(SavedStateTest, ValueFromTheSourceDuringTheRestoreIsKept) {
  int n = AddTag("A", kSlotInternal);
  Load();
  dir_.Write("tmp.val2", "A=1;time=45000\r\n");
  std::thread source([&] {
    Tag(n).EnterSectionTx();  // a store of the source holds the tag's lock ...
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // ... while the restore runs
    Set_val_from_source("A", n, "99", 192, 45000.9, 45000.9);
    Tag(n).LeaveSectionTx();
  });
  while (!Tag(n).section_tx.Held()) std::this_thread::yield();
  Load_tmp_values();
  source.join();
  EXPECT_EQ(TextOf(n), "99");
  EXPECT_DOUBLE_EQ(Snap(n).Source_timestamp1, 45000.9);
}

TEST_F(SavedStateTest, RestoreDoesNotApplyTheFormulaAgain) {
  test::TestFormulaEngine engine;
  Consumers().formula.Set(&engine);
  int n = AddTag("F", kSlotOpcDa);
  Tag(n).Formula = "x*2";
  Load();
  dir_.Write("tmp.val2", "F=4;time=45000\r\n");
  Load_tmp_values();
  EXPECT_EQ(TextOf(n), "4");
  EXPECT_EQ(engine.compiled, 0);
  Set_val_from_source("F", n, "5", 192, 1, 1);  // a live value still goes through it
  EXPECT_EQ(TextOf(n), "10");
}

TEST_F(SavedStateTest, LineBreaksInsideAValueAreSavedAsBlanks) {
  int n = AddTag("T", kSlotOpcDa);
  int m = AddTag("U", kSlotOpcDa);
  Load();
  Set(n, "a\r\nb", 45000);
  Set(m, "2", 45000);
  Save_tmp_values();
  EXPECT_EQ(dir_.Read("tmp.val2"), "T=a  b;time=45000\r\nU=2;time=45000\r\n");
}

TEST_F(SavedStateTest, AcknowledgementFileOnlyMarksDiscreteTags) {
  int d = AddTag("D", kSlotOpcDa);
  Tag(d).diskr_perem = true;
  int a = AddTag("A", kSlotOpcDa);
  int d2 = AddTag("D2", kSlotOpcDa);
  Tag(d2).diskr_perem = true;
  Load();
  {
    TagGuard g(Tag(d2));
    Tag(d2).Need_kvitir(g) = true;
  }
  dir_.Write("tmp.kvt", "D=1\r\nA=1\r\nD2=0\r\n");
  Load_tmp_values();
  EXPECT_TRUE(Snap(d).Need_kvitir);
  EXPECT_FALSE(Snap(a).Need_kvitir);
  EXPECT_TRUE(Snap(d2).Need_kvitir);  // nothing is cleared from this file
  EXPECT_FALSE(dir_.Exists("tmp.kvt"));
}

TEST_F(SavedStateTest, NothingToRestoreWithoutFiles) {
  int n = AddTag("T", kSlotOpcDa);
  Load();
  EXPECT_NO_THROW(Load_tmp_values());
  EXPECT_EQ(TextOf(n), "???");
}

TEST_F(SavedStateTest, SaveFailureReachesTheCaller) {
  AddTag("T", kSlotOpcDa);
  Load();
  SetProgramDir(dir_.file("missing-folder"));
  EXPECT_THROW(Save_tmp_values(), std::runtime_error);
  SetProgramDir(dir_.path());
}

}  // namespace
}  // namespace tamrel
