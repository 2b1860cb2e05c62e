// The IEC 101 slave's point table and data frames: points built from the tag table, the value
// hook's updates, and which owed points a data frame carries with which type and cause.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/datetime.h"
#include "core/tag.h"
#include "iec101/points101.h"
#include "iec101/replies101.h"
#include "tests/iec101/iec101_rig.h"
#include "tests/support/iec101_master_codec.h"
#include "tests/support/tag_fixture.h"

namespace tamrel::iec101 {
namespace {

using tamrel::test::m101::Hex;

Tiec101_tag P(int kind, int ioa, int state = 0, double value = 0, uint8_t q = 0) {
  return test::TestPoint(kind, ioa, state, value, q);
}

// The data frames one after the other until nothing is owed, as hex.
std::vector<std::string> Drain(TPoints101& pts, bool without_ts = false, int limit = 10) {
  std::vector<std::string> out;
  const TIecDevice dev = test::TestDevice();
  std::vector<uint8_t> f;
  while (FormKadr_with_data(pts, dev, without_ts, limit, kCtrlUserData, f)) out.push_back(Hex(f));
  return out;
}

TEST(Iec101DataFrames, ObjectLimits) {
  struct Row {
    int configured;
    bool without_ts;
    int limit;
  } rows[] = {{3, false, 5}, {5, false, 5}, {15, false, 15}, {20, false, 15}, {3, true, 5},
              {25, true, 25}, {28, true, 28}, {30, true, 20}};
  for (const Row& r : rows)
    EXPECT_EQ(ClampObjectLimit(r.configured, r.without_ts), r.limit) << r.configured;
}

TEST(Iec101DataFrames, OneKindPerFrameInPassOrder) {
  TPoints101 pts({{}, P(kKindMeasurement, 7, 0, 1.5), P(kKindDouble, 5, 2), P(kKindSingle, 3, 1),
                  P(kKindSingle, 4, 0, 0, kQualityInvalid)});
  pts.MarkOpros();
  EXPECT_EQ(Drain(pts), (std::vector<std::string>{
                            // single points (the invalid one with IV), then double, then measured
                            "68 0C 0C 68 08 01 01 02 14 01 03 00 01 04 00 80 A9 16",
                            "68 09 09 68 08 01 03 01 14 01 05 00 02 29 16",
                            "68 0D 0D 68 08 01 0D 01 14 01 07 00 00 00 C0 3F 00 32 16",
                        }));
  EXPECT_FALSE(pts.iec101_tag[1].otvet_opros);
}

// A measurement that a float cannot carry goes as the largest float of its sign with the
// overflow bit, or as 0 with IV when it is no finite number; never as an infinity.
TEST(Iec101DataFrames, MeasurementsBeyondTheFloatRange) {
  const double kInf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    uint8_t quality;
    const char* element;  // float octets and QDS
  } rows[] = {{1.5, 0, "00 00 C0 3F 00"},      {1e300, 0, "FF FF 7F 7F 01"}, {-1e300, 0, "FF FF 7F FF 01"},
              {3.5e38, 0, "FF FF 7F 7F 01"},   {kInf, 0, "00 00 00 00 80"},  {-kInf, 0, "00 00 00 00 80"},
              {std::nan(""), 0, "00 00 00 00 80"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    TPoints101 pts({{}, P(kKindMeasurement, 7, 0, r.value, r.quality)});
    pts.MarkOpros();
    const auto frames = Drain(pts);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].substr(36, 14), r.element) << frames[0];
  }
}

TEST(Iec101DataFrames, LimitSplitsFrames) {
  std::vector<Tiec101_tag> v(1);
  for (int i = 0; i < 12; ++i) v.push_back(P(kKindSingle, 100 + i, i & 1));
  TPoints101 pts(std::move(v));
  pts.MarkOpros();
  const auto frames = Drain(pts, false, 5);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].substr(21, 2), "05");  // qualifier: 5 objects
  EXPECT_EQ(frames[1].substr(21, 2), "05");
  EXPECT_EQ(frames[2].substr(21, 2), "02");
}

// A change carries the time of its value; a value that turned invalid the time the loss was
// learned (11 s after the last good value here), not that of the value it keeps.
TEST(Iec101DataFrames, SpontaneousChangesCarryTheirTime) {
  const TDateTime t = EncodeDateTime(2023, 5, 17, 13, 45, 12, 345);
  FakeClock clock(EncodeDateTime(2023, 5, 17, 13, 45, 23, 456));
  ScopedClock scoped(clock);
  TPoints101 pts({{}, P(kKindMeasurement, 0x0102), P(kKindSingle, 0x0003), P(kKindDouble, 0x0004)});
  pts.SetValue(4, 0, 1, 0, 230.5, t, 0);
  pts.iec101_tag[2].nom_tx = 12;
  pts.SetValue(1, 12, 2, 1, 0, t, 0);
  pts.iec101_tag[3].nom_tx = 13;
  pts.SetValue(1, 13, 3, 2, 0, t, kQualityInvalid);  // invalid: the state stays 0
  EXPECT_EQ(Drain(pts), (std::vector<std::string>{
                            "68 10 10 68 08 01 1E 01 03 01 03 00 01 39 30 2D 0D 11 05 17 00 16",
                            "68 10 10 68 08 01 1F 01 03 01 04 00 80 A0 5B 2D 0D 11 05 17 13 16",
                            "68 14 14 68 08 01 24 01 03 01 02 01 00 80 66 43 00 39 30 2D 0D 11 05 "
                            "17 2E 16",
                        }));
  // Without time tags the same changes go as the plain types, cause 3.
  pts.SetValue(4, 0, 1, 0, 1, t, 0);
  const auto plain = Drain(pts, true);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].substr(18, 8), "0D 01 03");
}

TEST(Iec101DataFrames, OneTypeAndOneCausePerFrame) {
  const TDateTime t = EncodeDateTime(2024, 1, 2, 3, 4, 5, 6);
  TPoints101 pts({{}, P(kKindSingle, 1), P(kKindSingle, 2), P(kKindSingle, 3), P(kKindSingle, 4)});
  for (int i = 1; i <= 4; ++i) pts.iec101_tag[static_cast<size_t>(i)].nom_tx = i;
  pts.MarkBackgroundScan();                  // all owed with cause 2
  pts.SetValue(1, 2, 2, 1, 0, t, 0);         // 2 changed: time-tagged, cause 3
  pts.iec101_tag[4].otvet_opros = true;      // 4 interrogated: cause 20
  pts.SetValue(1, 3, 3, 1, 0, t, 0);         // 3 changed as well
  pts.iec101_tag[3].otvet_opros = true;      // ... and interrogated
  const auto frames = Drain(pts);
  std::vector<std::string> type_cause;
  for (const auto& f : frames) type_cause.push_back(f.substr(18, 11));
  // The interrogation's data goes first and without time tag; the changes of 2 and 3 follow
  // as their own events, 3's after its cause 20 report.
  EXPECT_EQ(type_cause, (std::vector<std::string>{"01 01 02 01",    // 1, background
                                                  "01 02 14 01",    // 3 and 4, GI
                                                  "1E 02 03 01"}));  // 2 and 3, events
  pts.RecomputeNewData();
  EXPECT_FALSE(pts.new_data);
}

TEST(Iec101DataFrames, InterrogationOverridesTheBackgroundScan) {
  TPoints101 pts({{}, P(kKindSingle, 1), P(kKindSingle, 2)});
  pts.MarkBackgroundScan();
  pts.MarkOpros();
  const auto frames = Drain(pts);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].substr(18, 11), "01 02 14 01");
}

class Iec101Points : public tamrel::test::TagTableTest {
 protected:
  int Tag(const std::string& name, int mb_type, int reg, int type_ts, const std::string& text,
          int tu = 0) {
    const int n = AddTag(name);
    test::BindTag(Core().Tx_arr[n], mb_type, reg, type_ts, text, tu);
    return n;
  }
};

TEST_F(Iec101Points, BuiltFromTheTagTable) {
  const int sp = Tag("sp", 1, 10, 1, "1", 110);
  const int dp = Tag("dp", 1, 11, 2, "True");
  const int dp_bad = Tag("dp_bad", 1, 12, 2, "??");
  Tag("coil", 0, 13, 0, "1");
  const int me = Tag("me", 4, 14, 0, "12.5");
  const int me_bad = Tag("me_bad", 4, 15, 0, "??");
  const int a = Tag("q_on", 1, 16, 3, "1");
  const int b = Tag("q_off", 1, 16, 3, "0");
  Core().Tx_arr[b].IEC_Nomer_pryamoj = a;
  Load();
  const std::vector<Tiec101_tag> p = BuildPoints101(Core());
  ASSERT_EQ(p.size(), 7u);  // entry 0, sp, dp, dp_bad, me, me_bad, the pair
  struct Row {
    int n, ioa, tu, kind, state;
    double value;
    int quality;
  } rows[] = {
      {sp, 10, 110, kKindSingle, 1, 0, 0},     {dp, 11, 0, kKindDouble, 2, 0, 0},
      {dp_bad, 12, 0, kKindDouble, 0, 0, 0x80}, {me, 14, 0, kKindMeasurement, 0, 12.5, 0},
      {me_bad, 15, 0, kKindMeasurement, 0, 0, 0x80}, {a, 16, 0, kKindDouble, 2, 0, 0},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    const Tiec101_tag& q = p[i + 1];
    EXPECT_EQ(q.nom_tx, r.n) << i;
    EXPECT_EQ(q.Adr_IOA, r.ioa) << i;
    EXPECT_EQ(q.Adr_IOA_TU, r.tu) << i;
    EXPECT_EQ(q.type_TS_TI, r.kind) << i;
    EXPECT_EQ(q.Value_TS, r.state) << i;
    EXPECT_EQ(q.Value_TI, r.value) << i;
    EXPECT_EQ(q.Quality, r.quality) << i;
    EXPECT_EQ(Core().Tx_arr[r.n].nomer_in_slave_101.load(), static_cast<int>(i + 1)) << i;
  }
  // The inverse tag of the pair serves the direct tag's point: B's value + 2 x A's value.
  EXPECT_EQ(Core().Tx_arr[b].nomer_in_slave_101.load(), 6);
  EXPECT_EQ(p[6].type_TS_30_31, 3);
}

TEST(Iec101Hook, UpdatesOnlyItsPoint) {
  TPoints101 pts({{}, P(kKindDouble, 1, 2), P(kKindMeasurement, 2, 0, 7)});
  pts.iec101_tag[1].nom_tx = 5;
  pts.iec101_tag[2].nom_tx = 6;
  const TDateTime t = 45000.25;
  struct Row {
    int kind, n, index, state;
    double value;
    int quality;
    int want_state;
    double want_value;
    int want_quality;
    bool owed;
  } rows[] = {
      {1, 5, 1, 1, 0, 0, 1, 7, 0, true},                // the double point goes off
      {1, 5, 1, 2, 0, 0x80, 1, 7, 0x80, true},          // invalid: state kept, IV set
      {4, 6, 2, 0, 9.5, 0, 1, 9.5, 0, true},            // the measurement
      {4, 6, 2, 0, -123456789, 0x80, 1, 9.5, 0x80, true},  // invalid: value kept
      {1, 7, 1, 2, 0, 0, 1, 9.5, 0x80, false},          // another tag's number: nothing
      {1, 5, 0, 2, 0, 0, 1, 9.5, 0x80, false},          // index 0
      {1, 5, 3, 2, 0, 0, 1, 9.5, 0x80, false},          // past the table
  };
  for (const Row& r : rows) {
    pts.iec101_tag[1].otvet_sporadik = pts.iec101_tag[2].otvet_sporadik = false;
    pts.new_data = false;
    pts.SetValue(r.kind, r.n, r.index, r.state, r.value, t, r.quality);
    EXPECT_EQ(pts.iec101_tag[1].Value_TS, r.want_state) << r.n << "/" << r.index;
    EXPECT_EQ(pts.iec101_tag[2].Value_TI, r.want_value) << r.n << "/" << r.index;
    const Tiec101_tag& hit = pts.iec101_tag[r.kind == 4 ? 2 : 1];
    if (r.owed) {
      EXPECT_EQ(hit.Quality, r.want_quality);
    }
    EXPECT_EQ(pts.new_data, r.owed) << r.n << "/" << r.index;
    EXPECT_EQ(hit.otvet_sporadik, r.owed);
  }
  // A two-tag double point takes the state whatever tag number brings it.
  pts.iec101_tag[1].type_TS_30_31 = 3;
  pts.SetValue(1, 99, 1, 3, 0, t, 0);
  EXPECT_EQ(pts.iec101_tag[1].Value_TS, 3);
  // ... and is invalid while either half is: its state is known only from both contacts.
  const int direct = pts.iec101_tag[1].nom_tx, inverse = 99;
  const struct Half {
    int n;
    int state;
    int quality;
    uint8_t want;
  } halves[] = {{inverse, 0, kQualityInvalid, kQualityInvalid}, {direct, 2, 0, kQualityInvalid},
                {direct, 0, 0, kQualityInvalid}, {inverse, 1, 0, 0}, {direct, 0, kQualityInvalid, kQualityInvalid},
                {inverse, 0, 0, kQualityInvalid}, {direct, 2, 0, 0}};
  for (const Half& h : halves) {
    pts.SetValue(1, h.n, 1, h.state, 0, t, h.quality);
    EXPECT_EQ(pts.iec101_tag[1].Quality, h.want) << h.n << " " << h.quality;
  }
}

}  // namespace
}  // namespace tamrel::iec101
