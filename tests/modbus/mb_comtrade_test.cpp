// The pieces of the record download that need no line: the file-name stamp, the
// identification zone of each relay type, the replacement file and its pairs, the memory of
// downloaded records, the record folder, and the weekday code of the relay clock.
#include "modbus/mb_comtrade.h"

#include <gtest/gtest.h>

#include "core/progdir.h"
#include "modbus/mb_relay_clock.h"
#include "tests/support/tempdir.h"

namespace tamrel {
namespace {

TEST(MbComtrade, StampOfARecordDate) {
  const struct {
    TOscDate date;
    std::string stamp;
  } rows[] = {
      // Year 23, May 11, 14:05, 7123 ms.
      {{23, 5 << 8 | 11, 14 << 8 | 5, 7123}, "230511_140507123"},
      {{0, 1 << 8 | 1, 0, 0}, "000101_000000000"},
      {{99, 12 << 8 | 31, 23 << 8 | 59, 59999}, "991231_235959999"},
      // Only the low 5 bits of the day and 6 of the minute count.
      {{7, 3 << 8 | 0xE9, 8 << 8 | 0xC7, 5}, "070309_080700005"},
      // A value too wide for its place is written in full.
      {{2023, 1 << 8 | 2, 3 << 8 | 4, 65535}, "20230102_030465535"},
  };
  for (const auto& r : rows) EXPECT_EQ(MakeOscillFileName(r.date), r.stamp);
}

TEST(MbComtrade, IdentificationZoneOfEachType) {
  // The words at 3.. as each type lays them out, and the records each zone can list.
  const struct {
    int type;
    std::vector<int> words;  // from word 3
    uint32_t cfg, data;
    int count, capacity;
  } rows[] = {
      {1, {301, 523, 4}, 301, 523, 4, 8},
      {6, {301, 523, 4}, 301, 523, 4, 7},
      {2, {301, 1, 4465, 3}, 301, 70001, 3, 25},
      {3, {10, 0, 5, 2}, 10, 5, 2, 25},
      {4, {10, 0, 5, 30}, 10, 5, 30, 25},
      {5, {10, 2, 0, 19}, 10, 131072, 19, 18},
  };
  for (const auto& r : rows) {
    TMbRegs zone{};
    for (size_t i = 0; i < r.words.size(); ++i) zone[3 + i] = r.words[i];
    const TSepamIdent id = ParseSepamIdent(zone, r.type);
    EXPECT_EQ(id.cfg_size, r.cfg) << r.type;
    EXPECT_EQ(id.data_size, r.data) << r.type;
    EXPECT_EQ(id.count, r.count) << r.type;
    EXPECT_EQ(SepamZoneCapacity(SepamTypes()[static_cast<size_t>(r.type)]), r.capacity) << r.type;
    EXPECT_EQ(id.listed, std::min(r.count, r.capacity)) << r.type;
  }
  // The dates follow from the type's first date word, four words a record.
  TMbRegs zone{};
  for (int w = 1; w <= 40; ++w) zone[static_cast<size_t>(w)] = 1000 + w;
  EXPECT_EQ(SepamRecordDate(zone, SepamTypes()[1], 1), (TOscDate{1006, 1007, 1008, 1009}));
  EXPECT_EQ(SepamRecordDate(zone, SepamTypes()[2], 2), (TOscDate{1011, 1012, 1013, 1014}));
}

TEST(MbComtrade, ReplacementFileLines) {
  const std::string file =
      "1999;2013\r\n"
      "  REL670 ;  RELAY ; comment\r\n"
      "abc\r\n"            // 3 characters: skipped
      "STATION NAME\r\n"   // no ';': replaced by "0"
      "\r\n"
      "A,B;\r\n"           // replaced by nothing
      "\xDF\xF7;\xDF\xF7\xE5\xE9\xEA\xE0\n";  // windows-1251 bytes kept as they are
  const std::vector<TParam_cfg_sepam> want = {
      {"1999", "2013"},
      {"REL670 ", "RELAY "},
      {"STATION NAME", "0"},
      {"A,B", ""},
      {"\xDF\xF7", "\xDF\xF7\xE5\xE9\xEA\xE0"},
  };
  EXPECT_EQ(ParseSepamCfg(file), want);

  std::string many;
  for (int i = 0; i < 45; ++i) many += "text" + std::to_string(i) + ";x\n";
  const auto kept = ParseSepamCfg(many);
  ASSERT_EQ(kept.size(), 39u);
  EXPECT_EQ(kept.back().before1, "text38");
}

TEST(MbComtrade, ReplacementsTakeTheFirstOccurrenceInOrder) {
  std::string cfg = "ST1,REL670,1999\r\nREL670 again,1999\r\n";
  std::vector<std::string> heard;
  ApplySepamReplacements(cfg, {{"REL670", "RELAY"}, {"1999", "2013"}, {"missing", "x"}, {"RELAY", "R"}},
                         [&](const TParam_cfg_sepam& p) { heard.push_back(p.before1); });
  EXPECT_EQ(cfg, "ST1,R,2013\r\nREL670 again,1999\r\n");
  EXPECT_EQ(heard, (std::vector<std::string>{"REL670", "1999", "RELAY"}));
}

TEST(MbComtrade, MemoryKeepsTheLast69) {
  TOscillMemory m;
  for (uint16_t i = 1; i <= 69; ++i) m.Add({i, 0, 0, 0});
  EXPECT_EQ(m.Kol_Oscills_(), 69);
  EXPECT_TRUE(m.Contains({1, 0, 0, 0}));
  m.Add({70, 0, 0, 0});  // the count reaches 70: the oldest goes
  EXPECT_EQ(m.Kol_Oscills_(), 69);
  EXPECT_FALSE(m.Contains({1, 0, 0, 0}));
  EXPECT_TRUE(m.Contains({2, 0, 0, 0}));
  EXPECT_TRUE(m.Contains({70, 0, 0, 0}));
  EXPECT_FALSE(m.Contains({70, 0, 0, 1}));  // all four words count
}

TEST(MbComtrade, RecordFolder) {
  test::TempProgramDir dir;
  const struct {
    std::string text, path;
    bool usable;
  } rows[] = {
      {"/var/osc", "/var/osc", true},
      {"\\var\\osc\\", "/var/osc", true},
      {"osc", dir.path() + "/osc", true},
      {"records\\osc", dir.path() + "/records/osc", true},
      {"", dir.path(), true},
      {"C:\\Oscill", "", false},
      {"d:", "", false},
  };
  for (const auto& r : rows) {
    const TOscillFolder f = ResolveOscillFolder(r.text);
    EXPECT_EQ(f.path, r.path) << r.text;
    EXPECT_EQ(f.problem.empty(), r.usable) << r.text;
  }
}

TEST(MbComtrade, RelayWeekdayCodes) {
  // 1 Sunday ... 7 Saturday.
  const int want[] = {0, 2, 3, 4, 5, 6, 1, 7};
  for (int d = 1; d <= 7; ++d) EXPECT_EQ(RelayWeekdayCode(d), want[d]) << d;
}

}  // namespace
}  // namespace tamrel
