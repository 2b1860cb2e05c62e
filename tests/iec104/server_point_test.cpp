// The point update of the IEC 104 server: discrete, double, two-tag double and analogue tags,
// blocking and last good values, the tags kept out, and the start/stop of the point table.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/codepage.h"
#include "core/config.h"
#include "core/tag.h"
#include "iec104/iec104_slave.h"
#include "tests/support/tag_fixture.h"

namespace tamrel {
namespace {

constexpr int kCa = 3;

class PointUpdate : public test::TagTableTest {
 protected:
  PointUpdate() {
    MutableConfig() = TProjectConfig{};
    MutableConfig().IEC104_slave_enabled = true;
    MutableConfig().StationAddress = kCa;
    MutableConfig().IEC104_k = 12;
    MutableConfig().IEC104_w = 8;
  }
  ~PointUpdate() override {
    slave_.reset();
    MutableConfig() = TProjectConfig{};
  }
  int Tag(const std::string& name, int ioa, int mb_type, int type_ts, bool in_table = true) {
    const int n = AddTag(name);
    Tx2& t = Core().Tx_arr[n];
    t.Napravl_retrans_IEC_or_ModBus = 0;
    t.MB_TypeReg = mb_type;
    t.MB_NomerReg = ioa;
    t.IEC_Type_TS = type_ts;
    if (in_table) {
      TMBConnections e;
      e.Name_Perem = name;
      e.Nomer_Reg = ioa;
      auto& c = MutableConfig();
      if (mb_type == 4) {
        c.MB_connections_TIT.push_back(e);
        ++c.Kol_MB_connections_TIT;
      } else {
        c.MB_connections_TS.push_back(e);
        ++c.Kol_MB_connections_TS;
      }
    }
    return n;
  }
  void Start() {
    Load();
    Core().IEC104_slave_enabled = true;
    Core().Service_started = true;
    Iec104SlaveEnv env;  // no loop and no socket: start and stop run on this thread
    env.clients = &clients_;
    env.save_log = [] { return false; };
    slave_ = std::make_unique<Iec104Slave>(std::move(env));
    slave_->Start_IEC_104_Slave();
    ASSERT_TRUE(slave_->Running());
  }
  void SetText(int n, const std::string& text) {
    Tx2& t = Core().Tx_arr[n];
    TagGuard g(t);
    t.Text(g) = text;
  }
  // Sets the tag's text as the value entry would and runs the point update.
  void Write(int n, const std::string& text) {
    SetText(n, text);
    slave_->Write_IEC104_point(n, text);
  }
  struct Value {
    int ival = 0;
    int q = 0;
    double fval = 0;
    bool held = false;
  };
  Value Read(int n) {
    Value v;
    TTagSignal* p = Core().Tx_arr[n].Ptg2.load();
    if (!p) return v;
    TDateTime dt = 0;
    std::lock_guard<std::mutex> g(slave_->PointMutex());
    p->GetArmValue(v.ival, v.q, v.fval, dt);
    v.held = p->Value.pdc != nullptr;
    return v;
  }
  void Block(int n, bool val, double vb, bool qual, uint8_t qb) {
    Tx2& t = Core().Tx_arr[n];
    TagGuard g(t);
    t.Block_val(g) = val;
    t.Value_Blocked(g) = vb;
    t.Block_Quality(g) = qual;
    t.Quality_Blocked(g) = qb;
  }
  std::string Olv(int n) {
    Tx2& t = Core().Tx_arr[n];
    TagGuard g(t);
    return t.olv_value_good_qality(g);
  }

  TArmClients clients_;
  std::unique_ptr<Iec104Slave> slave_;
};

TEST_F(PointUpdate, DiscreteTags) {
  const int sp = Tag("sp", 10, 1, 1);
  const int dp = Tag("dp", 20, 1, 2);
  Start();
  struct Case {
    int n;
    std::string before;  // a text stored first (sets the last good value)
    std::string text;
    int ival;
    int q;
    std::string olv;
  };
  const Case cases[] = {
      {sp, "", "1", 1, 0, "1"},       {sp, "", "-1", 1, 0, "-1"},        {sp, "", "True", 1, 0, "True"},
      {sp, "", "0", 0, 0, "0"},       {sp, "", "False", 0, 0, "False"},  {sp, "", "abc", 0, 0, "abc"},
      {sp, "1", "??", 1, 0x80, "1"},  {sp, "0", "???", 0, 0x80, "0"},    {sp, "1", "", 0, 0, "1"},
      {dp, "", "1", 2, 0, "1"},       {dp, "", "0", 1, 0, "0"},          {dp, "1", "??", 2, 0x80, "1"},
      {dp, "", "2", 1, 0, "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Core().Tx_arr[c.n].perem + " " + c.before + " -> '" + c.text + "'");
    if (!c.before.empty()) Write(c.n, c.before);
    Write(c.n, c.text);
    const Value v = Read(c.n);
    EXPECT_EQ(v.ival, c.ival);
    EXPECT_EQ(v.q, c.q);
    EXPECT_EQ(Olv(c.n), c.olv);
  }
}

TEST_F(PointUpdate, BlockingOfDiscreteAndAnalogueTags) {
  const int sp = Tag("sp", 10, 1, 1);
  const int me = Tag("me", 30, 4, 0);
  Start();
  struct Case {
    int n;
    bool bval;
    double vb;
    bool bq;
    uint8_t qb;
    std::string text;
    int ival;
    double fval;
    int q;
  };
  const Case cases[] = {
      // |Value_Blocked| rounded half to even; a single point reads bit 0 of the state.
      {sp, true, -1.4, false, 0, "0", 1, 0, 0},    {sp, true, 0.5, false, 0, "1", 0, 0, 0},
      {sp, true, -2.5, false, 0, "1", 0, 0, 0},    {sp, true, 0.51, false, 0, "0", 1, 0, 0},     {sp, false, 0, true, 0x40, "1", 1, 0, 0x40},
      {me, true, 3, false, 0, "12.5", 0, 3, 0},    {me, false, 0, true, 0x10, "12.5", 0, 12.5, 0x10},
      {me, true, -7.5, true, 0x80, "1", 0, -7.5, 0x80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Core().Tx_arr[c.n].perem + " " + c.text);
    Block(c.n, c.bval, c.vb, c.bq, c.qb);
    Write(c.n, c.text);
    const Value v = Read(c.n);
    EXPECT_EQ(v.ival, c.ival);
    EXPECT_EQ(v.fval, c.fval);
    EXPECT_EQ(v.q, c.q);
  }
}

TEST_F(PointUpdate, AnalogueTagsAndTheLastGoodValue) {
  const int me = Tag("me", 30, 4, 0);
  Start();
  Write(me, "12.5");
  EXPECT_EQ(Read(me).fval, 12.5);
  EXPECT_EQ(Read(me).q, 0);
  Write(me, "??");
  EXPECT_EQ(Read(me).fval, 12.5) << "the last good value is sent";
  EXPECT_EQ(Read(me).q, 0x80);
  EXPECT_EQ(Olv(me), "12.5");
  Write(me, "1e3");
  EXPECT_EQ(Read(me).fval, 1000);
  EXPECT_EQ(Read(me).q, 0);
}

// A point that turned invalid carries the time the loss was learned, not the source time of
// its last good value; a good value carries its source time.
TEST_F(PointUpdate, AValueThatTurnedInvalidCarriesTheTimeOfTheLoss) {
  const int sp = Tag("sp", 10, 1, 1);
  const int me = Tag("me", 11, 4, 0);
  Start();
  const TDateTime good = EncodeDateTime(2026, 2, 3, 4, 5, 6, 0);
  const TDateTime loss = good + 11 * OneSecond;
  for (int n : {sp, me}) {
    SCOPED_TRACE(n);
    {
      Tx2& t = Core().Tx_arr[n];
      TagGuard g(t);
      t.Source_timestamp1(g) = good;
    }
    Write(n, "1");
    TDateTime dt = 0;
    int iv = 0, q = 0;
    double fv = 0;
    auto stamp = [&] {
      std::lock_guard<std::mutex> g(slave_->PointMutex());
      Core().Tx_arr[n].Ptg2.load()->GetArmValue(iv, q, fv, dt);
      return dt;
    };
    EXPECT_EQ(stamp(), good);
    clock_.Set(loss);
    Write(n, "??");
    EXPECT_EQ(stamp(), loss);
    EXPECT_EQ(q, 0x80);
  }
}

TEST_F(PointUpdate, ATwoTagDoublePoint) {
  const int direct = Tag("direct", 40, 1, 3);
  const int inverse = Tag("inverse", 40, 1, 3, false);
  Core().Tx_arr[inverse].IEC_Type_Invers = 1;
  Core().Tx_arr[inverse].IEC_Nomer_pryamoj = direct;
  Start();
  struct Case {
    std::string d, i;
    int state;
  };
  const Case cases[] = {{"1", "0", 2}, {"1", "1", 3}, {"0", "1", 1}, {"0", "0", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d + c.i);
    Write(direct, c.d);
    Write(inverse, c.i);
    EXPECT_EQ(Read(direct).ival, c.state);
    EXPECT_EQ(Read(direct).q, 0);
    EXPECT_EQ(Core().Tx_arr[inverse].Ptg2.load(), Core().Tx_arr[direct].Ptg2.load());
  }
  // The state is known only from both contacts: invalid while either half is.
  const struct Step {
    int n;
    const char* text;
    int q;
  } steps[] = {{inverse, "??", 0x80}, {direct, "1", 0x80}, {direct, "0", 0x80},
               {inverse, "1", 0},     {direct, "??", 0x80}, {inverse, "0", 0x80}, {direct, "1", 0}};
  for (const Step& st : steps) {
    SCOPED_TRACE(std::string(st.n == direct ? "direct " : "inverse ") + st.text);
    Write(st.n, st.text);
    EXPECT_EQ(Read(direct).q, st.q);
  }
  EXPECT_EQ(Read(direct).ival, 2);
}

// From the first start of the process a double point of two tags is invalid until both
// halves have a value: one known contact beside a half still "???" makes no state. A repeated
// start takes both halves from the tags' texts.
TEST_F(PointUpdate, ATwoTagDoublePointIsInvalidUntilBothHalvesAreKnown) {
  const int direct = Tag("direct", 40, 1, 3);
  const int inverse = Tag("inverse", 40, 1, 3, false);
  Core().Tx_arr[inverse].IEC_Type_Invers = 1;
  Core().Tx_arr[inverse].IEC_Nomer_pryamoj = direct;
  const struct Fresh {
    int first;
    const char* first_text;
    int second;
    const char* second_text;
    int state;  // once both are known
  } fresh[] = {{direct, "1", inverse, "0", 2}, {inverse, "1", direct, "0", 1}, {direct, "0", inverse, "0", 0}};
  for (const Fresh& f : fresh) {
    SCOPED_TRACE(std::string(f.first == direct ? "direct " : "inverse ") + f.first_text + " first");
    if (slave_) slave_->Stop_IEC_104_Slave();
    SetText(direct, "???");
    SetText(inverse, "???");
    Start();  // a new server: the process's first start
    Write(f.first, f.first_text);
    EXPECT_EQ(Read(direct).q, 0x80);
    Write(f.second, f.second_text);
    EXPECT_EQ(Read(direct).q, 0);
    EXPECT_EQ(Read(direct).ival, f.state);
  }
  const struct Again {
    const char* d;
    const char* i;
    int state;
    int q;
  } again[] = {{"1", "0", 2, 0}, {"0", "1", 1, 0}, {"1", "1", 3, 0}, {"1", "???", 0, 0x80}, {"abc", "0", 0, 0x80}};
  for (const Again& a : again) {
    SCOPED_TRACE(std::string("restart with ") + a.d + "/" + a.i);
    slave_->Stop_IEC_104_Slave();
    SetText(direct, a.d);
    SetText(inverse, a.i);
    slave_->Start_IEC_104_Slave();
    EXPECT_EQ(Read(direct).q, a.q);
    if (a.q == 0) {
      EXPECT_EQ(Read(direct).ival, a.state);
    }
  }
}

// One tag feeds a point: the first in tag order that finds it and is of its kind. A later
// tag on the same point, or a discrete tag on a measurement's point, is not bound and is
// logged naming both; a signal that no tag feeds, and one fed by a tag other than the one it
// names, and a double point of two tags whose second tag feeds nothing, are logged too. Each
// line is written once.
TEST_F(PointUpdate, OneTagFeedsAPoint) {
  const int contact = Tag("contact", 30002, 1, 1, false);  // not in the list
  const int reg = Tag("reg", 30002, 4, 0);
  const int first = Tag("first", 50, 4, 0);
  const int second = Tag("second", 50, 4, 0, false);
  const int named = Tag("named", 61, 4, 0, false);
  const int other = Tag("other", 60, 4, 0, false);
  const int lonely = Tag("lonely", 80, 1, 3);  // a double point of two tags without its second
  auto& c = MutableConfig();
  for (const auto& [name, ioa] : {std::pair{"named", 60}, std::pair{"orphan", 70}}) {
    TMBConnections e;
    e.Name_Perem = name;
    e.Nomer_Reg = ioa;
    c.MB_connections_TIT.push_back(e);
    ++c.Kol_MB_connections_TIT;
  }
  Start();
  EXPECT_EQ(Core().Tx_arr[contact].Ptg2.load(), nullptr);
  EXPECT_EQ(Core().Tx_arr[second].Ptg2.load(), nullptr);
  EXPECT_EQ(Core().Tx_arr[named].Ptg2.load(), nullptr);
  for (int n : {reg, first, other}) EXPECT_NE(Core().Tx_arr[n].Ptg2.load(), nullptr) << n;
  for (int i = 0; i < 2; ++i) {
    Write(reg, "55");
    Write(contact, "1");
    Write(first, "7");
    Write(second, "8");
    Write(other, "9");
    Write(lonely, "1");
    EXPECT_EQ(Read(lonely).q, 0x80);
    EXPECT_EQ(Read(reg).fval, 55);
    EXPECT_EQ(Read(reg).q, 0);
    EXPECT_EQ(Read(first).fval, 7);
    EXPECT_EQ(Read(other).fval, 9);
    EXPECT_EQ(Core().Tx_arr[contact].Ptg2.load(), nullptr);
    EXPECT_EQ(Core().Tx_arr[second].Ptg2.load(), nullptr);
  }
  const std::string log = dir_.Read("log_service.txt");
  for (const char* line : {"IEC 104: tag contact at address 30002 not bound: the point is a measurement, fed by reg",
                           "IEC 104: tag second at address 50 not bound: the point is fed by first",
                           "IEC 104: signal named at address 60 is fed by tag other",
                           "IEC 104: signal orphan at address 70: no tag feeds it",
                           "IEC 104: signal lonely at address 80: the second tag of its double point feeds no point, "
                           "it stays invalid"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << line;
  }
  EXPECT_EQ(log.find("signal reg"), std::string::npos) << log;
  EXPECT_EQ(log.find("signal first"), std::string::npos) << log;
}

// The inverse tag of a two-tag double point shares its direct tag's point, bound and silent.
TEST_F(PointUpdate, ThePairsInverseTagSharesItsDirectTagsPoint) {
  const int inverse = Tag("inverse", 40, 1, 3, false);  // before its direct tag in tag order
  const int direct = Tag("direct", 40, 1, 3);
  Core().Tx_arr[inverse].IEC_Type_Invers = 1;
  Core().Tx_arr[inverse].IEC_Nomer_pryamoj = direct;
  Start();
  EXPECT_NE(Core().Tx_arr[direct].Ptg2.load(), nullptr);
  EXPECT_EQ(Core().Tx_arr[inverse].Ptg2.load(), Core().Tx_arr[direct].Ptg2.load());
  Write(direct, "1");
  Write(inverse, "0");
  EXPECT_EQ(Read(direct).ival, 2);
  EXPECT_EQ(Read(direct).q, 0);
  EXPECT_EQ(dir_.Read("log_service.txt").find("not bound"), std::string::npos);
}

TEST_F(PointUpdate, TagsKeptOutOfIec104AndAStoppedServer) {
  const int modbus_only = Tag("mb", 10, 1, 1);
  Core().Tx_arr[modbus_only].Napravl_retrans_IEC_or_ModBus = 2;
  const int sp = Tag("sp", 11, 1, 1);
  const int no_point = Tag("np", 99, 1, 1, false);
  Start();
  EXPECT_EQ(Core().Tx_arr[modbus_only].Ptg2.load(), nullptr);
  EXPECT_EQ(Core().Tx_arr[no_point].Ptg2.load(), nullptr);
  Write(modbus_only, "1");
  Write(no_point, "1");
  EXPECT_EQ(Core().Tx_arr[modbus_only].Ptg2.load(), nullptr);
  TTagSignal* p = nullptr;
  slave_->Points()->FindTag(kCa, 10, &p);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Value.pdc, nullptr) << "the point of a Modbus-only tag got a value";

  // Stopped: points stay, the tags lose them, updates are ignored.
  slave_->Stop_IEC_104_Slave();
  EXPECT_FALSE(slave_->Running());
  EXPECT_EQ(Core().Tx_arr[sp].Ptg2.load(), nullptr);
  Write(sp, "1");
  EXPECT_EQ(Core().Tx_arr[sp].Ptg2.load(), nullptr);
  ASSERT_NE(slave_->Points(), nullptr);
}

TEST_F(PointUpdate, SignalsBeyondTheCapacityAreRefusedWithALogLine) {
  auto& c = MutableConfig();
  for (int i = 0; i < 15001; ++i) {
    TMBConnections e;
    e.Name_Perem = "s" + std::to_string(i);
    e.Nomer_Reg = 1 + i;
    c.MB_connections_TS.push_back(e);
  }
  c.Kol_MB_connections_TS = 15001;
  Start();
  EXPECT_EQ(slave_->Signals()->Count(), 15000);
  EXPECT_NE(dir_.Read("log_service.txt").find("1 refused"), std::string::npos);
}

// A signal address beyond three octets, or one another signal already has, is refused with
// a line naming the tags; the first tag keeps its point and the refused one changes nothing.
TEST_F(PointUpdate, AddressesOutOfRangeOrTakenAreRefused) {
  const int first = Tag("first", 10, 1, 1);
  const int second = Tag("second", 10, 1, 1);
  const int meas = Tag("meas", 10, 4, 0);
  const int wide = Tag("wide", 16777217, 1, 1);
  const int wide0 = Tag("wide0", 16777216, 1, 1);
  const int top = Tag("top", 16777215, 1, 1);
  const int one = Tag("one", 1, 1, 1);
  Start();
  EXPECT_EQ(slave_->Signals()->Count(), 3);  // first, top, one
  const std::string log = dir_.Read("log_service.txt");
  for (const char* line : {"IEC 104: signal second: address 10 already taken by first, refused",
                           "IEC 104: signal meas: address 10 already taken by first, refused",
                           "IEC 104: signal wide: address 16777217 outside 1..16777215, refused",
                           "IEC 104: signal wide0: address 16777216 outside 1..16777215, refused"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  for (int n : {second, meas, wide, wide0}) EXPECT_EQ(Core().Tx_arr[n].Ptg2.load(), nullptr) << n;
  for (int n : {first, top, one}) EXPECT_NE(Core().Tx_arr[n].Ptg2.load(), nullptr) << n;
  Write(first, "1");
  Write(second, "0");
  Write(meas, "5");
  Write(wide, "0");
  EXPECT_EQ(Read(first).ival, 1);
  EXPECT_EQ(Core().Tx_arr[second].Ptg2.load(), nullptr);
  EXPECT_EQ(Core().Tx_arr[wide].Ptg2.load(), nullptr);
  EXPECT_EQ(Read(one).ival, 0);
}

TEST_F(PointUpdate, SkippedEntriesAndControlAddresses) {
  auto& c = MutableConfig();
  auto add = [&](std::string name, int reg, int ctrl, bool not_use) {
    TMBConnections e;
    e.Name_Perem = std::move(name);
    e.Nomer_Reg = reg;
    e.Type_Inf_TS = reg == 4 ? 2 : 0;
    e.ADDR_TU_IEC104 = ctrl;
    e.Not_USE_104 = not_use;
    c.MB_connections_TS.push_back(e);
    ++c.Kol_MB_connections_TS;
  };
  add("a", 1, 500, false);
  add("b", 0, 0, false);
  add("", 2, 0, false);
  add("c", 3, 0, true);
  add("d", 4, 0, false);
  Start();
  ASSERT_EQ(slave_->Signals()->Count(), 2);
  const TArmRec* a = slave_->Signals()->GetRec(0);
  EXPECT_EQ(a->FDispName, "a");
  EXPECT_EQ(a->FSigASDUAddr, kCa);
  EXPECT_EQ(a->FCtrlASDUAddr, kCa);
  EXPECT_EQ(a->FCtrlObjAddr, 500);
  EXPECT_TRUE(a->PrTU());
  EXPECT_FALSE(slave_->Signals()->GetRec(1)->PrTU());
  EXPECT_EQ(slave_->Signals()->GetRec(1)->FIEC_Type_TS, 2) << "the entry's IEC type";
  EXPECT_EQ(a->FIEC_Type_TS, 0);
  EXPECT_NE(Cp1251ToUtf8(dir_.Read("log_service.txt")).find("Cоздан 104_Slave"), std::string::npos);
}

TEST_F(PointUpdate, WhiteListEntriesAreTrimmedAndNamesResolvedOnce) {
  auto& c = MutableConfig();
  c.IP_white_list_enabled = true;
  c.IP_white_list.push_back({" 127.0.0.2 ", ""});
  c.IP_white_list.push_back({"localhost", ""});
  c.IP_white_list.push_back({"no-such-host.invalid", ""});
  c.IP_white_list.push_back({"127.0.0.77", "beyond the count"});
  c.IP_white_list_count = 3;
  Start();
  const auto& wl = slave_->Settings().white_list;
  auto has = [&](uint32_t a) { return std::find(wl.begin(), wl.end(), a) != wl.end(); };
  EXPECT_TRUE(has((127u << 24) | 2u));
  EXPECT_TRUE(has((127u << 24) | 1u)) << "localhost";
  EXPECT_FALSE(has((127u << 24) | 77u));
  EXPECT_NE(dir_.Read("iec104_log.txt").find("no-such-host.invalid"), std::string::npos);
}

}  // namespace
}  // namespace tamrel
