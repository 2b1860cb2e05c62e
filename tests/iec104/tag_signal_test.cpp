/*
 * Exercises the IEC 104 signal model through its public calls: the loader's record list and
 * substation record, the two category tables, single points of type TTagSignal and the list that
 * owns them. MakePoint builds each point on the heap with a signal category from the shared
 * TagCategoryList(). Values go in through SetArmValueTS or SetArmValueTIT and come out through
 * GetArmValue, so most tests write a value and then compare the stored octets, quality and time
 * stamp. RunSteps clears FPrNew before every write, so prNew reports only the latest write. Each
 * test builds its own lists.
 */
#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>

#include "iec104/arm_signals.h"
#include "iec104/tag_signal.h"

namespace tamrel {
namespace {

// ---- signal list ----

TEST(ArmSignals, RecordsAddressesAndFlags) {
  // A fresh list is empty, so the first AddRec lands at index 0, as GetRec(0) confirms below.
  TArmSignals list;
  TArmRec* ts = list.AddRec(1, SignalType::stTS, "Q1_pos", kArmRecLoaderFlags);
  ASSERT_NE(ts, nullptr);
  EXPECT_EQ(ts->FSigObjAddr, 0);
  EXPECT_EQ(ts->FCtrlObjAddr, 0);
  // The loader's word 8272 plus bfl_TxtAbsent, bfl_CifAbsent and bfl_KpAbsent.
  EXPECT_EQ(ts->fl.fln, 8272 | (1 << 13) | (1 << 14) | (1 << 15));
  // Op with FYes is true when the bit is set and with FNo when it is clear. The loader word sets
  // bfl_CifAdd and bfl_PrDisp and leaves bfl_Invers clear.
  EXPECT_TRUE(ts->fl.Op(FYes, TBitFlagArm::bfl_CifAdd));
  EXPECT_TRUE(ts->fl.Op(FYes, TBitFlagArm::bfl_PrDisp));
  EXPECT_TRUE(ts->fl.Op(FNo, TBitFlagArm::bfl_Invers));
  // Bit numbers are taken modulo 128.
  ts->fl.Op(FSet, 128 + static_cast<int>(TBitFlagArm::bfl_Invers));
  // Setting bit 128 + bfl_Invers reads back as bfl_Invers itself, which shows the wrap.
  EXPECT_TRUE(ts->fl.Op(FYes, TBitFlagArm::bfl_Invers));

  // The fifth and sixth arguments form the pair that FindRec searches, here (1, 5100). The fourth,
  // 100, is the monitoring address, which FindRec does not match.
  ts->SetParam(1, "", 1, 100, 1, 5100, nullptr);
  TArmRec* tit = list.AddRec(1, SignalType::stTIT, "P_kw", kArmRecLoaderFlags);
  tit->SetParam(1, "", 1, 200, 0, 0, nullptr);
  TArmRec* half = list.AddRec(1, SignalType::stTS, "half", kArmRecLoaderFlags);
  half->SetParam(1, "", 1, 300, 0, 5300, nullptr);

  // The numeric Fst values depend only on the record's signal type: 3 for the TS records and 4 for
  // the TIT record.
  EXPECT_EQ(static_cast<int>(ts->Fst), 3);
  EXPECT_EQ(static_cast<int>(tit->Fst), 4);
  EXPECT_TRUE(ts->PrTU());
  EXPECT_FALSE(tit->PrTU());
  // half has 0 as its fifth argument, so PrTU is false even though 5300 is set.
  EXPECT_FALSE(half->PrTU());  // both control addresses must be non-zero
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.GetRec(0), ts);
  EXPECT_EQ(list.GetRec(2), half);
  // Indices on either side of the range give nullptr rather than failing.
  EXPECT_EQ(list.GetRec(-1), nullptr);
  EXPECT_EQ(list.GetRec(3), nullptr);
  EXPECT_EQ(list.FindRec(1, 5100), ts);
  EXPECT_EQ(list.FindRec(1, 100), nullptr);  // monitoring address is no control address
  // FindRec compares both values of the pair, so (0, 5300) matches half, while (2, 5100) misses ts
  // because the first value differs.
  EXPECT_EQ(list.FindRec(0, 5300), half);
  EXPECT_EQ(list.FindRec(2, 5100), nullptr);
  // After Clear, index 0 is out of range again.
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.GetRec(0), nullptr);
}

// kCapacity is 15000, as the count check shows. Adds up to that size succeed, and the next one
// returns nullptr without changing the count.
TEST(ArmSignals, TheSignalAfterTheCapacityIsRefused) {
  TArmSignals list;
  for (int i = 0; i < TArmSignals::kCapacity; ++i)
    ASSERT_NE(list.AddRec(1, SignalType::stTS, "t", 0), nullptr);
  EXPECT_EQ(list.AddRec(1, SignalType::stTS, "t", 0), nullptr);
  EXPECT_EQ(list.Count(), 15000);
}

TEST(ArmSignals, SubstationRecordStartsWithItsFlags) {
  const TSst sst(1, "1");
  EXPECT_EQ(sst.FId, 1);
  EXPECT_EQ(sst.FName, "1");
  // A new substation starts with flag word 0x0F, and the per-substation list holds at most 60
  // entries.
  EXPECT_EQ(sst.flss.fln, 0x0F);
  EXPECT_EQ(TKpList::kCapacity, 60);
}

// ---- categories ----

TEST(TagCategories, BothLists) {
  const struct {
    TagCategName n;
    int len;
    const char* descr;
  } signals[] = {
      {TagCategName::tcn_TS, 1, "ТС"}, {TagCategName::tcn_TIT, 4, "ТИТ"},
      {TagCategName::tcn_TII, 4, "ТИИ"}, {TagCategName::tcn_TU, 1, "Телеуправление"},
  };
  const struct {
    TagCategName n;
    int len;
    const char* descr;
  } values[] = {
      {TagCategName::dcn_SingleTS1, 1, "ТС (1 бит)"},
      {TagCategName::dcn_DoubleTS, 1, "ТС (2 бит)"},
      {TagCategName::dcn_TITnorm, 2, "ТИТ нормализованное"},
      {TagCategName::dcn_TITscale1, 2, "ТИТ масштабированное"},
      {TagCategName::dcn_TITfloat, 4, "ТИТ с плав.точкой"},
      {TagCategName::dcn_TII, 4, "ТИИ"},
      {TagCategName::dcn_Diskr7, 1, "Дискретная(-64..63)"},
      {TagCategName::dcn_TS8a, 1, "8 ТС (байт)"},
      {TagCategName::dcn_TS32, 1, "32 ТС (4 байта)"},
      {TagCategName::dcn_TS16IZM, 1, "16 ТС с изм.(4 байта)"},
  };
  // The constructor argument picks the table: 1 gives the four signal categories and 2 the ten
  // value categories. The last check shows that 7 also gives the ten-entry table.
  const TTagCategoryList one(1), two(2);
  ASSERT_EQ(one.Count(), 4);
  ASSERT_EQ(two.Count(), 10);
  // Entries must keep the order of the expected table. GetPtc on the other list returns nullptr,
  // so the two lists share no names.
  for (size_t i = 0; i < std::size(signals); ++i) {
    EXPECT_EQ(one.List[i]->tcName, signals[i].n);
    EXPECT_EQ(one.List[i]->valuelen, signals[i].len);
    EXPECT_EQ(one.List[i]->FDescr, signals[i].descr);
    EXPECT_EQ(two.GetPtc(signals[i].n), nullptr);
  }
  for (size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(two.List[i]->tcName, values[i].n);
    EXPECT_EQ(two.List[i]->valuelen, values[i].len);
    EXPECT_EQ(two.List[i]->FDescr, values[i].descr);
    // GetPtc returns the entry owned by List, not a copy of it.
    EXPECT_EQ(two.GetPtc(values[i].n), two.List[i].get());
    EXPECT_EQ(one.GetPtc(values[i].n), nullptr);
  }
  EXPECT_EQ(TTagCategoryList(7).Count(), 10);
}

// ---- points ----

std::unique_ptr<TTagSignal> MakePoint(const char* name, int ca, int ioa, TagCategName kind, int ind) {
  // The point lives on the heap so its address stays fixed. The category comes from the shared
  // list, and ind is the index that IndArm returns.
  auto p = std::make_unique<TTagSignal>();
  p->Init(name, ca, ioa, TagCategoryList().GetPtc(kind), ind);
  return p;
}

// type_inf picks the value category: 0, 1 and -4 give the single-point form and 2 and 3 the
// double-point form. The low octet of the value is stored as it is, but the read keeps only bit 0
// or bits 0..1. For example, 0x106 stores 6 and reads back as 2.
TEST(TagSignal, DiscreteValueKinds) {
  const struct {
    int type_inf;
    int value;
    TagCategName kind;
    TQualityType qtype;
    uint8_t octet;
    int read_back;
  } cases[] = {
      {0, 1, TagCategName::dcn_SingleTS1, TQualityType::QTS1, 1, 1},
      {1, 0, TagCategName::dcn_SingleTS1, TQualityType::QTS1, 0, 0},
      {1, 2, TagCategName::dcn_SingleTS1, TQualityType::QTS1, 2, 0},  // read as bit 0
      {-4, 3, TagCategName::dcn_SingleTS1, TQualityType::QTS1, 3, 1},
      {2, 2, TagCategName::dcn_DoubleTS, TQualityType::QTS2, 2, 2},
      {3, 1, TagCategName::dcn_DoubleTS, TQualityType::QTS2, 1, 1},
      {3, 3, TagCategName::dcn_DoubleTS, TQualityType::QTS2, 3, 3},
      {2, 0x106, TagCategName::dcn_DoubleTS, TQualityType::QTS2, 6, 2},  // low octet, bits 0..1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type_inf) + "/" + std::to_string(c.value));
    auto p_holder = MakePoint("x", 1, 10, TagCategName::tcn_TS, 0);
    TTagSignal& p = *p_holder;
    // Quality 0 and stamp 45000.5. Every case must read back quality 0, float 0 and this same
    // stamp.
    p.SetArmValueTS(c.value, 0, 45000.5, c.type_inf);
    ASSERT_NE(p.Value.pdc, nullptr);
    EXPECT_EQ(p.Value.pdc->tcName, c.kind);
    EXPECT_EQ(p.Value.qtype, c.qtype);
    EXPECT_EQ(p.Value.bv[0], c.octet);
    EXPECT_TRUE(p.Value.prQualit);
    int iv = -1, q = -1;
    double f = -1;
    TDateTime t = 0;
    p.GetArmValue(iv, q, f, t);
    EXPECT_EQ(iv, c.read_back);
    EXPECT_EQ(q, 0);
    EXPECT_EQ(f, 0);
    EXPECT_EQ(t, 45000.5);
  }
}

// One write and what it must produce: the new flag, the stamp held after the write, and the value
// and quality that GetArmValue returns.
struct Step {
  int value;
  int quality;
  TDateTime dt;
  bool new_expected;
  TDateTime dt_after;
  int read_value;
  int read_quality;
};

// A negative type_inf sends the step through the measurement path, and any other value is passed
// on as the TS type code.
void RunSteps(TTagSignal& p, const std::vector<Step>& steps, int type_inf) {
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("step " + std::to_string(++n));
    // Without this reset, a new flag left by an earlier step would make an identical write look
    // new.
    p.FPrNew = false;
    if (type_inf < 0) p.SetArmValueTIT(s.value, s.quality, s.dt);
    else p.SetArmValueTS(s.value, s.quality, s.dt, type_inf);
    EXPECT_EQ(p.prNew(), s.new_expected);
    EXPECT_EQ(p.ValueDt(), s.dt_after);
    int iv, q;
    double f;
    TDateTime t = -1;
    p.GetArmValue(iv, q, f, t);
    // Measurements read back through the float, cut to int, and discrete points through the
    // integer output.
    EXPECT_EQ(type_inf < 0 ? static_cast<int>(f) : iv, s.read_value);
    EXPECT_EQ(q, s.read_quality);
    EXPECT_EQ(t, s.dt_after);
  }
}

// The rules shown here: repeating the value and quality is not new, but a non-zero stamp still
// replaces the old one; a stamp of 0 keeps the old one; a change of quality alone counts as new.
// In the last step, 0x101 stores 1, which equals the stored value, so it is not new.
TEST(TagSignal, DoublePointUpdates) {
  auto p_holder = MakePoint("Q1", 1, 10, TagCategName::tcn_TS, 0);
  TTagSignal& p = *p_holder;
  RunSteps(p, {
      {2, 0, 100.0, true, 100.0, 2, 0},      // first value
      {2, 0, 101.0, false, 101.0, 2, 0},     // the same again: not new, the stamp moves
      {2, 0x80, 0, true, 101.0, 2, 0x80},    // quality alone changes; dt 0 keeps the stamp
      {1, 0x80, 102.0, true, 102.0, 1, 0x80},
      {1, 0x80, 0, false, 102.0, 1, 0x80},   // identical, dt 0
      {1, 0, 0, true, 102.0, 1, 0},
      {0x101, 0, 103.0, false, 103.0, 1, 0}, // only the low octet is stored
  }, 3);
}

TEST(TagSignal, SinglePointFirstValueIsNewEvenWhenItEqualsTheStart) {
  // The server sets the quality flag on every point before any value arrives; the first
  // value still counts as new although its octets equal the empty point's.
  auto p_holder = MakePoint("S1", 1, 11, TagCategName::tcn_TS, 0);
  TTagSignal& p = *p_holder;
  // This sets the state the comment above describes before the first write.
  p.Value.prQualit = true;
  p.Value.Qualit = 0;
  RunSteps(p, {
      {0, 0, 0, true, 0, 0, 0},
      {0, 0, 0, false, 0, 0, 0},
      {1, 0, 50.0, true, 50.0, 1, 0},
  }, 1);
}

TEST(TagSignal, MeasurementUpdates) {
  auto p_holder = MakePoint("P", 1, 20, TagCategName::tcn_TIT, 3);
  TTagSignal& p = *p_holder;
  // The measurement path follows the same new-or-stamp rules as the discrete steps above.
  RunSteps(p, {
      {12, 0, 200.0, true, 200.0, 12, 0},
      {12, 0, 0, false, 200.0, 12, 0},
      {12, 0x80, 0, true, 200.0, 12, 0x80},
      {13, 0x80, 201.0, true, 201.0, 13, 0x80},
  }, -1);
  // After these writes the point holds the float value category and the Q8R quality type.
  EXPECT_EQ(p.Value.pdc, DataCategoryList().GetPtc(TagCategName::dcn_TITfloat));
  EXPECT_EQ(p.Value.qtype, TQualityType::Q8R);
}

// A value beyond the float range is stored as the largest float of its sign with the
// overflow bit (OV); one that is no finite number as 0 with IV. Other quality bits stay.
TEST(TagSignal, MeasurementOctets) {
  const double kInf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    int quality;
    std::array<uint8_t, 4> octets;
    double read;
    int read_quality;
  } cases[] = {
      {1.5, 0, {0x00, 0x00, 0xC0, 0x3F}, 1.5, 0},
      {-2.0, 0, {0x00, 0x00, 0x00, 0xC0}, -2.0, 0},
      {0.0, 0, {0x00, 0x00, 0x00, 0x00}, 0.0, 0},
      {0.1, 0, {0xCD, 0xCC, 0xCC, 0x3D}, static_cast<double>(0.1f), 0},
      {FLT_MAX, 0, {0xFF, 0xFF, 0x7F, 0x7F}, FLT_MAX, 0},
      {1e300, 0, {0xFF, 0xFF, 0x7F, 0x7F}, FLT_MAX, 0x01},
      {-1e300, 0, {0xFF, 0xFF, 0x7F, 0xFF}, -FLT_MAX, 0x01},
      {3.5e38, 0x10, {0xFF, 0xFF, 0x7F, 0x7F}, FLT_MAX, 0x11},
      {kInf, 0, {0x00, 0x00, 0x00, 0x00}, 0.0, 0x80},
      {-kInf, 0, {0x00, 0x00, 0x00, 0x00}, 0.0, 0x80},
      {std::nan(""), 0x80, {0x00, 0x00, 0x00, 0x00}, 0.0, 0x80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    auto p_holder = MakePoint("P", 1, 20, TagCategName::tcn_TIT, 0);
    TTagSignal& p = *p_holder;
    // Each case starts from a fresh point with stamp 1.0. For example, 3.5e38 with quality 0x10
    // becomes FLT_MAX with quality 0x11, because the incoming bit stays.
    p.SetArmValueTIT(c.v, c.quality, 1.0);
    // All four stored octets are compared in order against the expected table.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p.Value.bv[static_cast<size_t>(i)], c.octets[static_cast<size_t>(i)]) << i;
    int iv, q;
    double f;
    TDateTime t;
    p.GetArmValue(iv, q, f, t);
    EXPECT_EQ(f, c.read);
    EXPECT_EQ(q, c.read_quality);
    // The integer output stays 0 for a measurement.
    EXPECT_EQ(iv, 0);
  }
}

// Before any write, GetArmValue gives value 0 and quality 128 and leaves the caller's stamp alone;
// both strings are empty. After one TS write the point counts as received.
TEST(TagSignal, PointWithoutValue) {
  auto p_holder = MakePoint("E", 1, 30, TagCategName::tcn_TS, 0);
  TTagSignal& p = *p_holder;
  int iv = 9, q = 9;
  double f = 9;
  TDateTime t = 777.0;
  p.GetArmValue(iv, q, f, t);
  EXPECT_EQ(iv, 0);
  EXPECT_EQ(q, 128);
  EXPECT_EQ(f, 0);
  EXPECT_EQ(t, 777.0);  // the caller's stamp stays
  EXPECT_FALSE(p.prReceive());
  EXPECT_EQ(p.ValueStr(), "");
  EXPECT_EQ(p.QualityStr(), "");
  EXPECT_EQ(p.QualityByte(), 128);
  p.SetArmValueTS(1, 0, 5.0, 1);
  EXPECT_TRUE(p.prReceive());
  EXPECT_EQ(p.ValueStr(), "1");
  EXPECT_EQ(p.QualityStr(), "0");
}

// Copying takes the name, the addresses, the index, the categories, the quality, the octets and
// the stamp. The new and received flags and IEC_Type_TS start cleared, even though the source had
// IEC_Type_TS set to 2.
TEST(TagSignal, CopyTakesNameAddressesAndValue) {
  auto src_holder = MakePoint("M", 2, 40, TagCategName::tcn_TIT, 7);
  TTagSignal& src = *src_holder;
  src.SetArmValueTIT(1.5, 0x10, 300.0);
  src.SetIEC_Type_TS(2);
  const TTagSignal copy(&src);
  EXPECT_EQ(copy.Name(), "M");
  EXPECT_EQ(copy.AsduAddress(), 2);
  EXPECT_EQ(copy.ObjAddress(), 40);
  EXPECT_EQ(copy.IndArm(), 7);
  EXPECT_EQ(copy.Value.ptc, src.Value.ptc);
  EXPECT_EQ(copy.Value.pdc, src.Value.pdc);
  EXPECT_EQ(copy.Value.Qualit, 0x10);
  EXPECT_TRUE(copy.Value.prQualit);
  EXPECT_EQ(copy.Value.bv, src.Value.bv);
  EXPECT_EQ(copy.ValueDt(), 300.0);
  EXPECT_FALSE(copy.prNew());
  EXPECT_FALSE(copy.prReceive());
  EXPECT_EQ(copy.IEC_Type_TS(), 0);
}

// AddTag refuses a point with an empty name or with the same pair of non-zero addresses. A zero in
// either address skips that check, so Z1 and Z2 both go in.
TEST(TagSignalList, AddFindAndRefuse) {
  TTagSignalList list;
  auto p_holder = MakePoint("A", 1, 100, TagCategName::tcn_TS, 0);
  TTagSignal& p = *p_holder;
  TTagSignal* a = list.AddTag(p);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, &p);  // a copy; the caller reuses its own point
  p.Init("B", 1, 100, TagCategoryList().GetPtc(TagCategName::tcn_TS), 1);
  EXPECT_EQ(list.AddTag(p), nullptr);  // same non-zero addresses
  p.Init("", 1, 101, TagCategoryList().GetPtc(TagCategName::tcn_TS), 1);
  EXPECT_EQ(list.AddTag(p), nullptr);  // empty name
  // Zero in either address: duplicates are kept.
  p.Init("Z1", 1, 0, TagCategoryList().GetPtc(TagCategName::tcn_TS), 2);
  TTagSignal* z1 = list.AddTag(p);
  p.Init("Z2", 1, 0, TagCategoryList().GetPtc(TagCategName::tcn_TS), 3);
  TTagSignal* z2 = list.AddTag(p);
  p.Init("Z3", 0, 100, TagCategoryList().GetPtc(TagCategName::tcn_TS), 4);
  TTagSignal* z3 = list.AddTag(p);
  ASSERT_NE(z1, nullptr);
  ASSERT_NE(z2, nullptr);
  ASSERT_NE(z3, nullptr);
  p.Init("C", 2, 100, TagCategoryList().GetPtc(TagCategName::tcn_TIT), 5);
  TTagSignal* c = list.AddTag(p);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(list.Count(), 5);

  const struct {
    int ca, ioa, index;
    TTagSignal* point;
  } finds[] = {
      {1, 100, 0, a}, {1, 0, 1, z1}, {0, 100, 3, z3}, {2, 100, 4, c}, {1, 101, -1, nullptr}, {3, 100, -1, nullptr},
  };
  for (const auto& f : finds) {
    // got starts as a non-null pointer, so a miss must clearly overwrite it with nullptr.
    TTagSignal* got = reinterpret_cast<TTagSignal*>(1);
    // Z1 and Z2 share the pair (1, 0), and FindTag returns the first one, at index 1.
    EXPECT_EQ(list.FindTag(f.ca, f.ioa, &got), f.index) << f.ca << "/" << f.ioa;
    EXPECT_EQ(got, f.point);
  }
  EXPECT_EQ(list.GetTag(0), a);
  EXPECT_EQ(list.GetTag(4), c);
  EXPECT_EQ(list.GetTag(5), nullptr);
  EXPECT_EQ(list.GetTag(-1), nullptr);
  // Points keep their address while the list grows.
  for (int i = 0; i < 1000; ++i) {
    p.Init("g", 9, 1000 + i, TagCategoryList().GetPtc(TagCategName::tcn_TS), 6 + i);
    ASSERT_NE(list.AddTag(p), nullptr);
  }
  // The first pointer still works after 1000 more adds.
  EXPECT_EQ(list.GetTag(0), a);
  EXPECT_EQ(a->Name(), "A");
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  // FindTag with no output pointer still returns -1 for a miss.
  EXPECT_EQ(list.FindTag(1, 100), -1);
}

}  // namespace
}  // namespace tamrel
