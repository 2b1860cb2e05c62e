/*
 * Tests the fan-out that follows a new tag value, whether stored by Set_val_from_source (through
 * Store) or by the SetNewValueToPerem command entry. After storing, the code hands the value to
 * the consumers in an order the tests pin down separately for analog and discrete tags. Each step
 * runs only when both its core switch and its tag setting allow it. EverythingOn and Configure
 * switch every step on, and SpyConsumers records each consumer call as a string. The tests also
 * cover the dead band, bad texts, IEC 101 double points, filters and throttling of change records,
 * isolation of consumer exceptions, and the formula step in FormulaTest.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/codepage.h"
#include "core/find_val.h"
#include "core/tag.h"
#include "core/value_path.h"
#include "tests/support/tag_fixture.h"

namespace tamrel {
namespace {

using test::SpyConsumers;
using test::TestFormulaEngine;
using Calls = std::vector<std::string>;

class FanoutTest : public test::TagTableTest {
 protected:
  void SetUp() override { spy_.Install(); }
  // Stores with quality 192 and a server timestamp 0.001 of a day after the source timestamp.
  void Store(int n, const std::string& v, double ts = 45000.25) {
    Set_val_from_source(Tag(n).perem, n, v, 192, ts, ts + 0.001);
  }
  // rfind(prefix, 0) == 0 is a starts-with test, so only calls to the named consumer are counted.
  int Count(const std::string& prefix) {
    int k = 0;
    for (auto& c : spy_.Calls())
      if (c.rfind(prefix, 0) == 0) ++k;
    return k;
  }
  // Switches on every core-level step, so only the tag's own settings decide which consumers are
  // called.
  void EverythingOn() {
    CoreContext& c = Core();
    c.OPC_UA_srv_enabled = true;
    c.Iec61850_enabled = true;
    c.IEC104_slave_enabled = true;
    c.Service_started = true;
    c.Kol_iec101_slave = 1;
    c.Use_DB_archive = true;
    c.Kol_DB_archive = 1;
    c.Cur_change_enabled = true;
  }
  // Sets a tag option for each consumer, including the names that the alarm history and other
  // consumers receive.
  void Configure(Tx2& t) {
    t.iec61850_tag_is = true;
    t.iec61850_L_DEV = 1;
    t.iec61850_L_NODE = 2;
    t.iec61850_L_DATA = 3;
    t.is_mqtt_publish_retrans = true;
    t.MB_NomerReg = 7;
    t.nomer_in_slave_101 = 5;
    t.Arch_Izmen = true;
    t.Arch_Ghurnal = true;
    t.archiv_to_bd = true;
    t.archiv_to_bd_on_changing = true;
    t.Find_scriptLUA = true;
    t.Reg_Name = "R";
    t.Obj_Rus_Name = "Объект";
    t.Obj_Eng_Name = "Obekt";
    t.Rus_name = "Выключатель";
  }
  SpyConsumers spy_;
};

TEST_F(FanoutTest, RegisterTagFullSequenceInOrder) {
  EverythingOn();
  int n = AddTag("AI", kSlotOpcDa);
  Configure(Tag(n));
  Tag(n).MB_TypeReg = 4;
  Tag(n).analog_perem = true;
  Load();
  Store(n, "10", 45000.2);  // first change: never a change record
  spy_.Clear();
  // The calls made by this second store are compared in full and in order.
  Store(n, "12.5", 45000.25);
  const Calls expected = {
      "Set_new_val_to_perem(10,1,0,12.5,0,45000.25,45000.251)",
      "iec_61850(1,2,3,12.5,0,0,45000.25)",
      "Publish_mqtt_value(1,12.5,1)",
      "Write_IEC104_point(1,12.5)",
      "Set_101_value(4,7,1,5,0,12.5,45000.5,0)",
      "Write_MB_images(1,12.5)",
      "Write_dtx_history(AI,1,12.5)",
      "Write_reg_txt(1,12.5)",
      "Write_chg_to_db(1,192,12.5,45000.25)",
      "RunTagLuaScript(1)",
  };
  EXPECT_EQ(spy_.Calls(), expected);
  // CurChange holds the latest change: the tag's name and number, and its old and new texts.
  TCurChange cc = Core().CurChange();
  EXPECT_EQ(cc.Cur_change_name, "AI");
  EXPECT_EQ(cc.Cur_change_n, 1);
  EXPECT_EQ(cc.Cur_change_old_text, "10");
  EXPECT_EQ(cc.Cur_change_text, "12.5");
}

TEST_F(FanoutTest, DiscreteTagFullSequenceInOrder) {
  EverythingOn();
  int n = AddTag("DI", kSlotOpcDa);
  Configure(Tag(n));
  Tag(n).MB_TypeReg = 1;
  Tag(n).diskr_perem = true;
  Tag(n).importance = 1;
  Tag(n).IEC_Type_TS = 1;
  Load();
  Store(n, "0", 45000.2);
  spy_.Clear();
  // "True" is stored as "1", and the alarm history line uses Rus_name as its heading and the
  // on-text "Включение".
  Store(n, "True", 45000.25);
  const Calls expected = {
      "Set_new_val_to_perem(0,1,1,1,0,45000.25,45000.251)",
      "iec_61850(1,2,3,1,1,0,45000.25)",  // the stored text "1", not "True"
      "Publish_mqtt_value(1,1,1)",
      "Write_MB_images(1,1)",
      "Set_101_value(1,7,1,5,1,0,45000.5,0)",
      "Write_IEC104_point(1,1)",
      "Write_dtx_history(DI,1,1)",
      "Write_reg_txt(1,1)",
      "Event_to_db_change(1,45000.25)",
      "Add_history_alarm(Выключатель,1,Включение,1,1)",
      "Write_chg_to_db(1,192,1,45000.25)",
      "RunTagLuaScript(1)",
  };
  EXPECT_EQ(spy_.Calls(), expected);
  EXPECT_EQ(Snap(n).olv_value_good_qality, "1");
  spy_.Clear();
  // Text0 replaces the off-text in the alarm entry, and the entry is not marked as a new alarm.
  Tag(n).Text0 = "Отключен";
  Store(n, "0", 45000.3);
  EXPECT_EQ(spy_.last_alarm.Text1, "Отключен");
  EXPECT_FALSE(spy_.last_alarm.New_alarm);
}

// The heading of the fan-out's history entry is the display name: the tag's own name when it
// has no Rus_name, as the alarm list gives it.
TEST_F(FanoutTest, TheHistoryHeadingOfATagWithoutRusNameIsItsName) {
  int n = AddTag("DI_no_name", kSlotOpcDa);
  Tag(n).diskr_perem = true;
  Tag(n).importance = 1;
  Tag(n).Rus_name = "";
  Load();
  Store(n, "0");
  Store(n, "1");
  EXPECT_EQ(spy_.last_alarm.Zagolovok, "DI_no_name");
  EXPECT_EQ(spy_.last_alarm.Text1, "Включение");
}

TEST_F(FanoutTest, BadTextsGoOutAsBadAndLeaveImagesAlone) {
  EverythingOn();
  int n = AddTag("AI", kSlotOpcDa);
  Configure(Tag(n));
  Tag(n).MB_TypeReg = 4;
  Load();
  Store(n, "5");
  spy_.Clear();
  Set_val_from_source("AI", n, "??", 0, 1, 1);
  const Calls expected = {
      "Set_new_quality_to_perem(1,2147483648,45000.25,45000.251)",
      "iec_61850(1,2,3,0,0,2,45000.25)",
      "Publish_mqtt_value(1,??,1)",
      "Write_IEC104_point(1,?\?)",
      "Write_chg_to_db(1,0,5,45000.25)",  // the change record carries the bad quality
  };
  EXPECT_EQ(spy_.Calls(), expected);
}

// For a discrete tag, a bad text is sent to IEC 101 as 0 with 128 instead of 0 as the last
// argument, while IEC 104 still receives the text.
TEST_F(FanoutTest, DiscreteBadValueMarksIec101InvalidAndStillUpdatesIec104) {
  CoreContext& c = Core();
  c.IEC104_slave_enabled = true;
  c.Service_started = true;
  c.Kol_iec101_slave = 1;
  int n = AddTag("DI", kSlotOpcDa);
  Tag(n).MB_TypeReg = 1;
  Tag(n).MB_NomerReg = 3;
  Tag(n).diskr_perem = true;
  Load();
  Store(n, "1");
  spy_.Clear();
  Set_val_from_source("DI", n, "??", 0, 1, 1);
  const Calls expected = {
      "Set_101_value(1,3,1,0,0,0,45000.5,128)",
      "Write_IEC104_point(1,?\?)",
  };
  EXPECT_EQ(spy_.Calls(), expected);
}

TEST_F(FanoutTest, CoilFollowsOnAndOffTexts) {
  struct Case {
    const char* text;
    bool written;
  } cases[] = {{"True", true}, {"2", false}, {"abc", true}, {"-1", true},
               {"0.5", false}, {"??", false}, {"False", true}, {"", true}};
  int n = AddTag("C", kSlotInternal);
  Tag(n).MB_TypeReg = 0;
  Tag(n).diskr_perem = true;
  Load();
  // Driven through the command entry, which stores the text before the fan-out.
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.text);
    spy_.Clear();
    SetNewValueToPerem("C", cs.text);
    EXPECT_EQ(Count("Write_MB_images"), cs.written ? 1 : 0);
  }
  // The retransmission direction set here stops the Modbus image write even for a valid "1".
  Tag(n).Napravl_retrans_IEC_or_ModBus = 1;  // IEC 104 only
  spy_.Clear();
  SetNewValueToPerem("C", "1");
  EXPECT_EQ(Count("Write_MB_images"), 0);
}

TEST_F(FanoutTest, TwoTagDoublePointOfIec101) {
  Core().Kol_iec101_slave = 1;
  int d = AddTag("Direct", kSlotOpcDa);
  int i = AddTag("Inverse", kSlotOpcDa);
  for (int k : {d, i}) {
    Tag(k).MB_TypeReg = 1;
    // With numbers 10 + k, the two addresses are 11 and 12.
    Tag(k).MB_NomerReg = 10 + k;
    Tag(k).IEC_Type_TS = 3;
    Tag(k).diskr_perem = true;
  }
  Tag(i).IEC_Type_Invers = 1;
  Tag(i).IEC_Nomer_pryamoj = d;
  Load();
  // Returns the latest Set_101_value call, because earlier calls stay in the spy's list.
  auto last_state = [&] {
    std::string last;
    for (auto& c : spy_.Calls())
      if (c.rfind("Set_101_value", 0) == 0) last = c;
    return last;
  };
  Store(d, "1");
  Store(i, "0");
  // The call sent on the inverse store carries the inverse tag's own address 12 and tag number 2.
  EXPECT_EQ(last_state(), "Set_101_value(1,12,2,0,2,0,45000.5,0)");  // on + off = 2
  Store(d, "0");
  EXPECT_EQ(last_state(), "Set_101_value(1,11,1,0,0,0,45000.5,0)");  // both off = 0
  Store(i, "1");
  Store(d, "1");
  EXPECT_EQ(last_state(), "Set_101_value(1,11,1,0,3,0,45000.5,0)");  // both on = 3
}

// A half of the pair whose own address is 0 sends nothing, but its half still reaches the
// direct tag, so the next state sent for the pair is complete.
TEST_F(FanoutTest, TwoTagDoublePointKeepsTheHalfOfATagWithoutAddress) {
  Core().Kol_iec101_slave = 1;
  int d = AddTag("Direct", kSlotOpcDa);
  int i = AddTag("Inverse", kSlotOpcDa);
  for (int k : {d, i}) {
    Tag(k).MB_TypeReg = 1;
    Tag(k).IEC_Type_TS = 3;
  }
  Tag(i).IEC_Type_Invers = 1;
  Tag(i).IEC_Nomer_pryamoj = d;
  Load();
  // pryamoe and obratnoje are the halves expected on the direct tag after each store.
  struct Case {
    int reg_direct, reg_inverse;
    int store_tag;  // 0 direct, 1 inverse
    const char* text;
    int sent;  // Set_101_value calls of this store
    int pryamoe, obratnoje;
  };
  const Case cases[] = {
      {11, 0, 1, "1", 0, 0, 1},  // inverse without address: stored, not sent
      {11, 0, 0, "1", 1, 2, 1},  // direct then sends on + on = 3
      {0, 12, 0, "0", 0, 0, 1},  // direct without address: stored, not sent
      {0, 12, 1, "0", 1, 0, 0},  // inverse then sends 0 + 0
  };
  // Addresses are changed between cases without a new Load, and each store uses the address the
  // tag has at that moment.
  for (const Case& cs : cases) {
    SCOPED_TRACE(std::string(cs.store_tag ? "inverse " : "direct ") + cs.text);
    Tag(d).MB_NomerReg = cs.reg_direct;
    Tag(i).MB_NomerReg = cs.reg_inverse;
    spy_.Clear();
    Store(cs.store_tag ? i : d, cs.text);
    EXPECT_EQ(Count("Set_101_value"), cs.sent);
    EXPECT_EQ(Tag(d).IEC_Value_pryamoe101.load(), cs.pryamoe);
    EXPECT_EQ(Tag(d).IEC_Value_obratnoje101.load(), cs.obratnoje);
  }
  // With the inverse address at 0, storing the inverse half and then the direct half sends on + on
  // = 3 from the direct tag's address 11.
  Tag(d).MB_NomerReg = 11;
  Tag(i).MB_NomerReg = 0;
  Store(i, "1");
  spy_.Clear();
  Store(d, "1");
  EXPECT_EQ(spy_.Calls().back(), "Set_101_value(1,11,1,0,3,0,45000.5,0)");
}

// With IEC_Type_TS 2, a single tag sends "1" as state 2 and "0" as state 1. It sends even with
// address 0, unlike a half of a two-tag pair.
TEST_F(FanoutTest, DoublePointOfOneTag) {
  Core().Kol_iec101_slave = 1;
  int n = AddTag("DP", kSlotOpcDa);
  Tag(n).MB_TypeReg = 1;
  Tag(n).IEC_Type_TS = 2;
  Load();
  Store(n, "1");
  EXPECT_EQ(spy_.Calls().back(), "Set_101_value(1,0,1,0,2,0,45000.5,0)");
  Store(n, "0");
  EXPECT_EQ(spy_.Calls().back(), "Set_101_value(1,0,1,0,1,0,45000.5,0)");
}

TEST_F(FanoutTest, DeadBandEndsSmallChangesButTextAndOldTextMove) {
  int n = AddTag("AI", kSlotOpcDa);
  Tag(n).MB_TypeReg = 4;
  Tag(n).Apertura = 0.5;
  Load();
  Store(n, "10");
  EXPECT_EQ(Count("Write_MB_images"), 1);
  Store(n, "10.4");
  EXPECT_EQ(Count("Write_MB_images"), 1);  // ended after the dead-band
  EXPECT_EQ(TextOf(n), "10.4");
  EXPECT_EQ(Core().OldVal(n), "10.4");
  Store(n, "10.6");
  EXPECT_EQ(Count("Write_MB_images"), 2);
  EXPECT_EQ(Snap(n).Last_value_in_Aperture, 10.6);
  Store(n, "10.7");
  EXPECT_EQ(Count("Write_MB_images"), 2);
}

TEST_F(FanoutTest, DeadBandNeverHoldsBackAChangeToOrFromABadText) {
  Core().IEC104_slave_enabled = true;
  Core().Service_started = true;
  int n = AddTag("AI", kSlotOpcDa);
  Tag(n).MB_TypeReg = 4;
  Tag(n).Apertura = 0.5;
  Load();
  // Each text in turn, and whether it goes out. A number after a bad text goes out and
  // becomes the reference the next change is measured from.
  const struct {
    const char* text;
    bool passes;
  } steps[] = {{"10", true}, {"??", true},   {"10.1", true}, {"10.4", false},
               {"??", true}, {"12", true},   {"12.3", false}, {"12.6", true}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.text);
    spy_.Clear();
    Set_val_from_source("AI", n, s.text, 192, 1, 1);  // AsFloat stays put for "??"
    EXPECT_EQ(Count("Write_IEC104_point"), s.passes ? 1 : 0);
  }
}

TEST_F(FanoutTest, AcknowledgementNeverOnTheFirstGoodValue) {
  Core().Use_DB_archive = true;
  Core().Kol_DB_archive = 1;
  int n = AddTag("DI", kSlotOpcDa);
  Tag(n).diskr_perem = true;
  Tag(n).Kvitir1 = true;
  Tag(n).archiv_to_bd_on_changing = true;
  Load();
  // Acknowledgement is requested only on the third store, the change from 0 to 1, and never for
  // the first good value.
  Store(n, "1");
  EXPECT_FALSE(Snap(n).Need_kvitir);
  EXPECT_EQ(Count("Write_chg_to_db"), 0);  // the first change is never a change record
  Store(n, "0");
  EXPECT_FALSE(Snap(n).Need_kvitir);
  EXPECT_EQ(Count("Write_chg_to_db"), 1);
  Store(n, "1");
  EXPECT_TRUE(Snap(n).Need_kvitir);
}

TEST_F(FanoutTest, RestoredTimeStampIsNotArchivedAgain) {
  Core().Use_DB_archive = true;
  Core().Kol_DB_archive = 1;
  int n = AddTag("AI", kSlotOpcDa);
  Tag(n).archiv_to_bd_on_changing = true;
  Load();
  Store(n, "1", 45000.1);
  {
    // The field accessor takes the guard, so the timestamp is written under the tag's lock.
    TagGuard g(Tag(n));
    Tag(n).Do_not_write_this_timestamp_to_arch_chg(g) = 45000.2;
  }
  // The first store produced no record because it was the first change. This store is skipped
  // because its timestamp equals the marked one. The store at 45000.3 then gives the first record.
  Store(n, "2", 45000.2);
  EXPECT_EQ(Count("Write_chg_to_db"), 0);
  Store(n, "3", 45000.3);
  EXPECT_EQ(Count("Write_chg_to_db"), 1);
}

// With Arhivir_not_often at 60, records in these steps are at least 60 s of monotonic time apart.
// After the first record, 30 s gives none and 31 s more (61 s in all) gives one. A day's backward
// wall-clock step with 61 s gives another. An hour's forward wall-clock step with only 1 s gives
// nothing.
TEST_F(FanoutTest, ChangeRecordThrottleWhenSwitchedOn) {
  Core().Use_DB_archive = true;
  Core().Kol_DB_archive = 1;
  int n = AddTag("AI", kSlotOpcDa);
  Tag(n).archiv_to_bd_on_changing = true;
  Tag(n).Is_control_Arhivir_not_often = true;  // switched on by a test only
  Tag(n).Arhivir_not_often = 60;
  Load();
  Store(n, "1", 45000.1);
  // Spacing is measured on the monotonic clock: a step of the wall clock changes nothing.
  const struct {
    double wall_step_days;
    int64_t advance_ms;
    int records;  // after the store
  } steps[] = {{0, 0, 1}, {0, 30000, 1}, {0, 31000, 2}, {-1, 61000, 3}, {1.0 / 24, 1000, 3}};
  // k starts at 2 so every store differs from the previous text "1" and counts as a change.
  int k = 2;
  for (const auto& s : steps) {
    SCOPED_TRACE(k);
    clock_.Set(clock_.Now() + s.wall_step_days);
    clock_.AdvanceMs(s.advance_ms);
    Store(n, std::to_string(k), 45000.1 + k * 0.01);
    ++k;
    EXPECT_EQ(Count("Write_chg_to_db"), s.records);
  }
}

// Throws from the IEC 104, MQTT and IEC 61850 consumers, to test that their steps catch and log.
class ThrowingServers : public IIec104Points, public IMqttPublisher, public IIec61850Server {
 public:
  void Write_IEC104_point(int, const std::string&) override { throw std::runtime_error("boom"); }
  void Publish_mqtt_value(int, const std::string&, bool) override { throw std::runtime_error("x"); }
  void iec_61850_set_new_value_to_data_with_time(int, int, int, float, bool, int,
                                                 TDateTime) override {
    throw std::runtime_error("y");
  }
};

TEST_F(FanoutTest, GuardedStepsSwallowTheirExceptions) {
  ThrowingServers throwing;
  Consumers().iec104.Set(&throwing);
  Consumers().mqtt.Set(&throwing);
  Consumers().iec61850.Set(&throwing);
  EverythingOn();
  int n = AddTag("AI", kSlotOpcDa);
  Configure(Tag(n));
  Tag(n).MB_TypeReg = 4;
  Load();
  EXPECT_NO_THROW(Store(n, "5"));
  // Each failing step is caught and logged, with the IEC 104 line prefixed "IEC_104_Slave", and
  // the later steps still run.
  EXPECT_EQ(Count("Write_MB_images"), 1);  // the fan-out went on
  EXPECT_NE(Cp1251ToUtf8(dir_.Read("log_service.txt")).find("IEC_104_Slave boom"), std::string::npos);
}

// ---- formula step ----

class FormulaTest : public FanoutTest {
 protected:
  // Installs the counting TestFormulaEngine after the spy, so formula tags are evaluated by it.
  void SetUp() override {
    FanoutTest::SetUp();
    Consumers().formula.Set(&engine_);
  }
  TestFormulaEngine engine_;
};

// 1.2346 * 2 = 2.4692. The tag's text and its old-value text are cut to "2.46", while AsFloat and
// the consumers get 2.4692. compiled == freed checks that every compiled expression was freed.
TEST_F(FormulaTest, ResultIsCutForTheTagButConsumersGetItWhole) {
  int n = AddTag("F", kSlotOpcDa);
  Tag(n).MB_TypeReg = 4;
  Tag(n).Formula = "x*2";
  Load();
  Store(n, "1.2346");
  EXPECT_EQ(TextOf(n), "2.46");
  EXPECT_EQ(Snap(n).AsFloat, 2.4692);
  EXPECT_EQ(spy_.Calls().back(), "Write_MB_images(1,2.4692)");
  EXPECT_EQ(Core().OldVal(n), "2.46");
  EXPECT_EQ(engine_.compiled, engine_.freed);
}

// The cut drops digits instead of rounding: 7.999 gives 7.99 and -0.125 gives -0.12. Whole numbers
// stay as they are, and very large or small results keep two decimals in exponent form. Each case
// resets the core so the tag is numbered 1 again.
TEST_F(FormulaTest, TwoDecimalCutTable) {
  struct Case {
    const char* formula;
    const char* stored;
    const char* text;
  } cases[] = {{"2.4", "1", "2.4"},
               {"5", "1", "5"},
               {"-0.125", "1", "-0.12"},
               {"123456000000000000000", "1", "1.23E20"},
               {"0.000000123456", "1", "1.23E-7"},
               {"7.999", "1", "7.99"},
               // A text that is not a number is never cut.
               {"x*2", "v1.2345", "v1.2345"},
               {"x*2", "1.2345abc", "1.2345abc"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.formula) + " " + c.stored);
    Core().Reset();
    count_ = 0;
    int n = AddTag("F", kSlotOpcDa);
    Tag(n).Formula = c.formula;
    Load();
    Store(n, c.stored);
    EXPECT_EQ(TextOf(n), c.text);
  }
}

TEST_F(FormulaTest, FailedLookupReadsAsZeroButOwnBadTextFails) {
  int a = AddTag("A", kSlotOpcDa);
  Tag(a).Formula = "NoSuchTag";
  int b = AddTag("B", kSlotOpcDa);
  Tag(b).Formula = "x*2";
  Tag(b).MB_TypeReg = 4;
  int q = AddTag("Q", kSlotOpcDa);
  Tag(q).Formula = "fail";
  Load();
  // A formula naming an unknown tag reads it as 0 and keeps good quality.
  Store(a, "5");
  EXPECT_EQ(TextOf(a), "0");
  EXPECT_EQ(Snap(a).Quality, 192);
  // A stored text that is not a number stays as it is with quality 0, and no image is written.
  Store(b, "abc");
  EXPECT_EQ(TextOf(b), "abc");
  EXPECT_EQ(Snap(b).Quality, 0);
  EXPECT_EQ(Count("Write_MB_images"), 0);  // "???" leaves the register alone
  Store(q, "3");
  EXPECT_EQ(Snap(q).Quality, 0);
  // An evaluation error leaves the tag invalid, never a good-looking number.
  EXPECT_EQ(TextOf(q), "??");
}

// The change test of a formula tag compares the new raw text with the last raw text, and the
// fan-out compares the new result with the last result, through either entry.
TEST_F(FormulaTest, RawTextsAndResultsAreComparedWithTheirOwnKind) {
  // In the value entry, "1", "2", "2", "1" publish 2, 4 and 2, because the repeated raw "2" stops
  // the fan-out. In the command entry, the raw "40" equals the previous result "40" yet still
  // publishes 80, so a raw text is never compared with a result.
  struct Case {
    const char* what;
    uint8_t slot;  // internal tags are driven through the command entry
    std::vector<std::string> texts;
    Calls published;
  } cases[] = {
      {"value entry", kSlotOpcDa, {"1", "2", "2", "1"},
       {"Write_MB_images(1,2)", "Write_MB_images(1,4)", "Write_MB_images(1,2)"}},
      {"command entry", kSlotInternal, {"20", "40", "20"},
       {"Write_MB_images(1,40)", "Write_MB_images(1,80)", "Write_MB_images(1,40)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Core().Reset();
    count_ = 0;
    spy_.Clear();
    int n = AddTag("F", c.slot);
    Tag(n).Formula = "x*2";
    Tag(n).MB_TypeReg = 4;
    Load();
    for (const std::string& v : c.texts) {
      if (c.slot == kSlotInternal)
        SetNewValueToPerem("F", v);
      else
        Store(n, v);
    }
    EXPECT_EQ(spy_.Calls(), c.published);
    EXPECT_EQ(TextOf(n), c.slot == kSlotInternal ? "40" : "2");
  }
}

// A store that lands between the change test and the formula lock must not become the x of
// this store's formula.
class InterferingEngine : public TestFormulaEngine {
 public:
  // Before compiling, this locks tag 1 and overwrites its text with "100", as a store landing in
  // between would. The expected result of 2 shows that x comes from this store's own text.
  TExprNode* CompileExpression(const std::string& text) override {
    TagGuard g(Core().Tx_arr[1]);
    Core().Tx_arr[1].Text(g) = "100";
    return TestFormulaEngine::CompileExpression(text);
  }
};

TEST_F(FormulaTest, XIsTheTextOfThisStore) {
  InterferingEngine engine;
  Consumers().formula.Set(&engine);
  int n = AddTag("F", kSlotOpcDa);
  Tag(n).Formula = "x*2";
  Tag(n).MB_TypeReg = 4;
  Load();
  Store(n, "1");
  EXPECT_EQ(spy_.Calls().back(), "Write_MB_images(1,2)");
}

// "-123456" through x+0 is stored as an ordinary value with good quality.
TEST_F(FormulaTest, SentinelValueIsAValue) {
  int n = AddTag("F", kSlotOpcDa);
  Tag(n).Formula = "x+0";
  Load();
  Store(n, "-123456");
  EXPECT_EQ(TextOf(n), "-123456");
  EXPECT_EQ(Snap(n).Quality, 192);
}

// For slots 7, 21 and INI-file tags, the command's text is stored unchanged and no expression is
// ever compiled, across all three cases.
TEST_F(FormulaTest, SkippedForKinds7And21AndIniFileTags) {
  for (uint8_t slot : {uint8_t(7), uint8_t(21), uint8_t(kSlotIniFile)}) {
    SCOPED_TRACE(int(slot));
    Core().Reset();
    count_ = 0;
    int n = AddTag("F", slot);
    Tag(n).Formula = "x*2";
    Load();
    SetNewValueToPerem("F", "3");
    EXPECT_EQ(TextOf(n), "3");
  }
  EXPECT_EQ(engine_.compiled, 0);
}

}  // namespace
}  // namespace tamrel
