// The server pool on fake carriers: admission and release, the masks and their packing into
// ASDUs, interrogation with its confirmation and termination, command confirmations and the
// command queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/codepage.h"
#include "core/datetime.h"
#include "core/tag.h"
#include "core/value_path.h"
#include "iec104/server_pool.h"
#include "tests/iec104/server_fakes.h"
#include "tests/support/tag_fixture.h"
#include "tests/support/tempdir.h"

namespace tamrel {
namespace {

using test::Bytes;
using test::FakeCarrier;
using test::FakeMaster;
namespace m = test::m104;

constexpr int kCa = 1;

// Fixture that builds a pool over fake carriers. Signals are added first with Add, then Make
// creates the pool sized to them, and then masters connect and speak through Read. Every helper
// drives the pool synchronously, so a test sees exactly what one call wrote.
class PoolTest : public ::testing::Test {
 protected:
  PoolTest() {
    // Of these parameters, the tests rely on 12 as the window k and 8 as w. They also rely on 30
    // as the t0 after which a connection that never speaks is closed.
    SetDefaultPrmn(prm_, 104, "127.0.0.1", 2404, 12, 8, 30, 15, 10, 20);
    settings_.station_address = kCa;
  }

  // A signal with its point; the signal index.
  int Add(SignalType st, int ioa, int type_ts = 1, int ctrl = 0, int ca = kCa) {
    // The index is read before the record is added, so it equals the position the record and its
    // point take. Tests pass it to Point, SetNewTsTitMask and FlSignal.
    const int idx = arm_.Count();
    TArmRec* r = arm_.AddRec(1, st, "tag" + std::to_string(idx), kArmRecLoaderFlags);
    // A control address equal to the common address is set only when ctrl is nonzero. So a point
    // added with ctrl 0 answers no command, and its monitor IOA is refused as a control address.
    r->SetParam(1, "", ca, ioa, ctrl ? ca : 0, ctrl, nullptr);
    TTagSignal p;
    p.Init(r->FDispName, ca, ioa,
           TagCategoryList().GetPtc(st == SignalType::stTS ? TagCategName::tcn_TS : TagCategName::tcn_TIT), idx);
    TTagSignal* stored = points_.AddTag(p);
    EXPECT_NE(stored, nullptr);
    // type_ts sets the kind of a TS point in the tests below: 1 gives single-point ASDUs, and 2
    // and 3 give double-point ones.
    if (stored) stored->SetIEC_Type_TS(type_ts);
    return idx;
  }
  TTagSignal* Point(int idx) { return points_.GetTag(idx); }
  void Make() {
    // The pool is sized from arm_.Count(), so every Add must come before Make. Tests that rebuild
    // the points clear arm_ and points_ and call Make again.
    pool_ = std::make_unique<TIecPUServ>(arm_.Count(), prm_, clients_, &settings_);
    pool_->Attach(&arm_, &points_, &mu_);
    // Commands are recorded as "name=value" instead of reaching tags. A test can then compare
    // exactly what ExecServerTU ran, and in what order.
    pool_->SetCommandEntry([this](const std::string& n, const std::string& v) { commands_.push_back(n + "=" + v); });
  }
  std::shared_ptr<FakeCarrier> Connect(const std::string& addr = "127.0.0.9") {
    auto c = std::make_shared<FakeCarrier>(addr);
    // false marks a socket connection; the reverse-link tests pass true.
    pool_->IEC_104ClientConnect(c, false);
    return c;
  }
  // The frame octets go to the pool as text, as a carrier read would deliver them, tagged with
  // this master's carrier.
  void Read(FakeMaster& mst, const Bytes& b) { pool_->IEC_104ClientRead(mst.carrier.get(), false, test::AsText(b)); }
  void Started(FakeMaster& mst) {
    // Data flows only after STARTDT act. Pull follows so that the reply to it is taken before a
    // test looks for ASDUs.
    Read(mst, m::EncodeU(m::STARTDT_ACT));
    mst.Pull();
  }
  void Tick() {
    // ConnectService runs the per-connection timing; a silent connection is closed here once t0
    // passes. SendNewTsTit then sends the points whose mask bits are set, as far as the window
    // allows.
    pool_->ConnectService();
    pool_->SendNewTsTit();
  }
  // Ticks and acknowledges until nothing more arrives.
  std::vector<m::Asdu> Drain(FakeMaster& mst, int max_ticks = 50) {
    // The tick limit bounds the loop if the pool keeps producing. The acknowledgement after each
    // round frees the window, so a reply longer than k frames still arrives whole.
    std::vector<m::Asdu> all;
    for (int i = 0; i < max_ticks; ++i) {
      Tick();
      auto got = mst.TakeAsdus();
      if (got.empty()) break;
      all.insert(all.end(), got.begin(), got.end());
      Read(mst, mst.Ack());
    }
    return all;
  }

  // 210 single points by default (more than a window of 12 ASDUs holds), one master with data
  // transfer started, and its interrogation: the master, with the ASDUs of the first step in
  // `first`.
  FakeMaster& LargeInterrogation(std::vector<m::Asdu>& first, int points = 15 * 14) {
    // IOAs start at 1000, so point i has IOA 1000 + i. At 15 single points per ASDU the default
    // 210 gives 14 data ASDUs; with confirmation and termination that is 16 frames against a
    // window of 12.
    for (int i = 0; i < points; ++i) Add(SignalType::stTS, 1000 + i);
    Make();
    // Kept in master_ so the reference returned to the test outlives this helper.
    master_ = std::make_unique<FakeMaster>(Connect());
    Started(*master_);
    Read(*master_, master_->I(m::Interrogation(kCa)));
    // One tick sends the first step, at most k frames, and leaves them unacknowledged.
    Tick();
    first = master_->TakeAsdus();
    return *master_;
  }

  // scoped_ installs this clock for the fixture's lifetime and is declared after it. Now() and the
  // once-a-second log throttling then move only on AdvanceMs.
  FakeClock clock_;
  ScopedClock scoped_{clock_};
  // The pool's log files are written here and read back with dir_.Read.
  test::TempProgramDir dir_;
  TPrmn prm_;
  // Handed to the pool by pointer, so settings changed after Make, as the white-list test does,
  // reach it on the next connect.
  T104ServerSettings settings_;
  TArmClients clients_;
  TArmSignals arm_;
  TTagSignalList points_;
  // Given to the pool in Attach. Tests hold it while they change points and queue events from
  // outside the pool.
  std::mutex mu_;
  // Declared after everything it is attached to, so it is destroyed before them; master_ below is
  // destroyed first of all.
  std::unique_ptr<TIecPUServ> pool_;
  std::vector<std::string> commands_;
  std::unique_ptr<FakeMaster> master_;
};

// 20 changed points at 15 per time-tagged single-point ASDU give two ASDUs, of 15 and 5 objects.
TEST_F(PoolTest, TwentyChangedSinglePointsGoInTwoTimeTaggedAsdus) {
  for (int i = 0; i < 20; ++i) Add(SignalType::stTS, 100 + i);
  Make();
  FakeMaster mst(Connect());
  Started(mst);
  // A fixed timestamp with milliseconds checks the CP56 time of every object against one known
  // value.
  const TDateTime t = EncodeDateTime(2026, 3, 4, 5, 6, 7, 890);
  for (int i = 0; i < 20; ++i) {
    Point(i)->SetArmValueTS(i % 2, 0, t, 1);
    // Setting the value alone sends nothing; the mask bit marks the point as owed to the masters.
    pool_->SetNewTsTitMask(i);
  }
  Tick();
  auto a = mst.TakeAsdus();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].type, m::M_SP_TB_1);
  EXPECT_EQ(a[0].objects.size(), 15u);
  EXPECT_EQ(a[1].objects.size(), 5u);
  for (const auto& asdu : a) {
    EXPECT_EQ(asdu.cause, m::COT_SPONT);
    EXPECT_EQ(asdu.ca, kCa);
    for (const auto& o : asdu.objects) {
      ASSERT_TRUE(o.time.has_value());
      EXPECT_EQ(*o.time, m::DateTimeToCp56Fields(t));
      // Values alternate with the IOA, so IOA 119 (i = 19) carries 1 and IOA 100 carries 0.
      EXPECT_EQ(o.value, static_cast<double>((o.ioa - 100) % 2));
      EXPECT_EQ(o.quality, 0);
    }
  }
  EXPECT_EQ(a[1].objects[4].ioa, 119u);
  // Sent once only.
  Read(mst, mst.Ack());
  // After the acknowledgement a further tick sends nothing, so the mask bits were cleared when the
  // changes went out.
  Tick();
  EXPECT_TRUE(mst.TakeAsdus().empty());
}

TEST_F(PoolTest, InterrogationIsConfirmedAnsweredByKindAndTerminated) {
  for (int i = 0; i < 10; ++i) Add(SignalType::stTS, 100 + i, 1);
  for (int i = 0; i < 3; ++i) Add(SignalType::stTS, 200 + i, 2);
  for (int i = 0; i < 8; ++i) Add(SignalType::stTIT, 300 + i);
  Make();
  FakeMaster mst(Connect());
  Started(mst);
  // mst.I wraps the ASDU in an I-frame with the master's send and receive counts.
  Read(mst, mst.I(m::Interrogation(kCa)));
  auto a = Drain(mst);
  struct Want {
    uint8_t type;
    uint8_t cause;
    size_t n;
  };
  // Expected order: confirmation, then data grouped by kind (10 single, 3 double, and 8 measured
  // split as 7 and 1), then termination. 20 is the cause "interrogated by station".
  const Want want[] = {{m::C_IC_NA_1, m::COT_ACTCON, 1}, {m::M_SP_NA_1, 20, 10}, {m::M_DP_NA_1, 20, 3},
                       {m::M_ME_NC_1, 20, 7},            {m::M_ME_NC_1, 20, 1},  {m::C_IC_NA_1, m::COT_ACTTERM, 1}};
  ASSERT_EQ(a.size(), std::size(want));
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a[i].type, want[i].type);
    EXPECT_EQ(a[i].cause, want[i].cause);
    EXPECT_FALSE(a[i].negative);
    EXPECT_EQ(a[i].objects.size(), want[i].n);
    for (const auto& o : a[i].objects) {
      if (a[i].type != m::C_IC_NA_1) {
        EXPECT_FALSE(o.time.has_value());
        EXPECT_EQ(o.quality & 0x80, 0x80) << "never received: invalid";
      }
    }
  }
}

TEST_F(PoolTest, InterrogationWithoutPointsIsTerminatedRightAfterItsConfirmation) {
  // With no points, the reply is just confirmation and termination, with nothing between them.
  Make();
  FakeMaster mst(Connect());
  Started(mst);
  Read(mst, mst.I(m::Interrogation(kCa)));
  auto a = Drain(mst);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].cause, m::COT_ACTCON);
  EXPECT_EQ(a[1].cause, m::COT_ACTTERM);
}

TEST_F(PoolTest, InterrogationDeactivationAndOtherCauses) {
  Add(SignalType::stTS, 100);
  Make();
  FakeMaster mst(Connect());
  Started(mst);
  // A deactivation with no interrogation running is still confirmed positively. The same request
  // with cause 5 is refused as an unknown cause.
  Read(mst, mst.I(m::Interrogation(kCa, 20, m::COT_DEACT)));
  Read(mst, mst.I(m::Interrogation(kCa, 20, m::COT_REQ)));
  // A test interrogation is confirmed and terminated without data.
  Read(mst, mst.I(m::AsTest(m::Interrogation(kCa))));
  auto a = Drain(mst);
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0].cause, m::COT_DEACTCON);
  EXPECT_FALSE(a[0].negative);
  EXPECT_EQ(a[1].cause, m::COT_UNKNOWN_CAUSE);
  EXPECT_TRUE(a[1].negative);
  EXPECT_EQ(a[2].cause, m::COT_ACTCON);
  EXPECT_EQ(a[3].cause, m::COT_ACTTERM);
  // The test bit is echoed, so only the two replies to the test interrogation carry it.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(a[i].test, i >= 2) << i;
}

// Interrogations the station does not serve get their standard refusal and no data; one to
// every station is answered as one to this station, with its own common address.
TEST_F(PoolTest, InterrogationsOfOtherStationsGroupsAndObjects) {
  Add(SignalType::stTS, 100);
  Make();
  // An interrogation built by hand with a nonzero object address (5) and qualifier 20 is refused
  // with unknown object address.
  Bytes at_ioa_5 = m::AsduHeader(m::C_IC_NA_1, 1, m::COT_ACT, kCa);
  m::PutIoa(at_ioa_5, 5);
  at_ioa_5.push_back(20);
  const struct Row {
    const char* what;
    Bytes asdu;
    uint8_t cause;  // of the one reply, or of the confirmation before data and termination
    bool negative;
    uint16_t ca;  // of every reply
    bool data;
  } rows[] = {
      {"another station", m::Interrogation(2), m::COT_UNKNOWN_CA, true, 2, false},
      {"another station, deactivation", m::Interrogation(2, 20, m::COT_DEACT), m::COT_UNKNOWN_CA, true, 2, false},
      {"broadcast", m::Interrogation(0xFFFF), m::COT_ACTCON, false, kCa, true},
      {"group 1", m::Interrogation(kCa, 21), m::COT_ACTCON, true, kCa, false},
      {"group 16", m::Interrogation(kCa, 36), m::COT_ACTCON, true, kCa, false},
      {"group 16, deactivation", m::Interrogation(kCa, 36, m::COT_DEACT), m::COT_DEACTCON, true, kCa, false},
      {"object address 5", at_ioa_5, m::COT_UNKNOWN_IOA, true, kCa, false},
  };
  // Each row uses a fresh master that is closed and disconnected at the end, so the slot is free
  // for the next row.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    FakeMaster mst(Connect());
    Started(mst);
    Drain(mst);  // the changes owed from the start
    Read(mst, mst.I(r.asdu));
    const auto a = Drain(mst);
    // With data, the one point gives one data ASDU between confirmation and termination; a refusal
    // is a single ASDU.
    ASSERT_EQ(a.size(), r.data ? 3u : 1u);
    EXPECT_EQ(a[0].type, m::C_IC_NA_1);
    EXPECT_EQ(a[0].cause, r.cause);
    EXPECT_EQ(a[0].negative, r.negative);
    // Every reply, refusals included, carries the row's address: the requested one for another
    // station, and kCa for a broadcast.
    for (const auto& x : a) EXPECT_EQ(x.ca, r.ca);
    if (r.data) {
      EXPECT_EQ(a[1].cause, m::COT_INROGEN);
      EXPECT_EQ(a[2].cause, m::COT_ACTTERM);
    }
    mst.carrier->Close();
    pool_->IEC_104ClientDisconnect(mst.carrier.get(), false);
  }
}

// 600 points make 40 data ASDUs, so the interrogation is still running when the deactivations
// arrive.
TEST_F(PoolTest, ADeactivationEndsTheInterrogation) {
  std::vector<m::Asdu> first;
  // 40 ASDUs: more than two windows.
  FakeMaster& mst = LargeInterrogation(first, 15 * 40);
  // The first step is the confirmation and 11 data ASDUs, filling k = 12.
  ASSERT_EQ(first.size(), 12u) << "k = 12: the reply is not complete";
  // A deactivation marked as a test is confirmed and ends nothing: its frame acknowledges the
  // first step's, and the next window of data follows it at once.
  Read(mst, mst.I(m::AsTest(m::Interrogation(kCa, 20, m::COT_DEACT))));
  auto a = mst.TakeAsdus();
  ASSERT_EQ(a.size(), 12u);
  EXPECT_EQ(a[0].cause, m::COT_DEACTCON);
  EXPECT_TRUE(a[0].test);
  for (size_t i = 1; i < a.size(); ++i) EXPECT_EQ(a[i].cause, m::COT_INROGEN);
  // Slot 0 is the slot of the only master.
  EXPECT_TRUE(pool_->InterrogationPending(0));
  // This I-frame also acknowledges everything sent so far, so its confirmation is not held back by
  // the window.
  Read(mst, mst.I(m::Interrogation(kCa, 20, m::COT_DEACT)));
  a = Drain(mst);
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a[0].type, m::C_IC_NA_1);
  EXPECT_EQ(a[0].cause, m::COT_DEACTCON);
  EXPECT_FALSE(a[0].negative);
  EXPECT_FALSE(a[0].test);
  for (const auto& x : a) EXPECT_NE(x.cause, m::COT_INROGEN) << "no data after the deactivation";
  for (const auto& x : a) EXPECT_NE(x.cause, m::COT_ACTTERM) << "and no termination";
  EXPECT_FALSE(pool_->InterrogationPending(0));
  // Changes are still sent.
  pool_->SetNewTsTitMask(3);
  a = Drain(mst);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].cause, m::COT_SPONT);
  EXPECT_EQ(a[0].objects[0].ioa, 1003u);
}

// 70000 and 70001 exceed 65535, so the third IOA octet must be written both for the first object
// and for the one that follows it.
TEST_F(PoolTest, ObjectAddressesUseAllThreeOctetsInEveryPosition) {
  Add(SignalType::stTS, 70000);
  Add(SignalType::stTS, 70001);
  Make();
  FakeMaster mst(Connect());
  Started(mst);
  pool_->SetNewTsTitMask(0);
  pool_->SetNewTsTitMask(1);
  Tick();
  auto a = mst.TakeAsdus();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(a[0].objects.size(), 2u);
  EXPECT_EQ(a[0].objects[0].ioa, 70000u);
  EXPECT_EQ(a[0].objects[1].ioa, 70001u);
}

TEST_F(PoolTest, ElementEncodings) {
  struct Case {
    const char* name;
    SignalType st;
    int type_ts;
    double value;
    int quality;
    Bytes element;  // without the time tag
  };
  // A double point's element is its value with the quality bits OR'd in: value 1 with 0x80 gives
  // 0x81. A measured element is four value octets followed by its quality octet.
  const Case cases[] = {
      {"double point on", SignalType::stTS, 2, 2, 0, {0x02}},
      {"double point off invalid", SignalType::stTS, 3, 1, 0x80, {0x81}},
      {"single point on", SignalType::stTS, 1, 1, 0, {0x01}},
      {"measured 1.5", SignalType::stTIT, 0, 1.5, 0, {0x00, 0x00, 0xC0, 0x3F, 0x00}},
      {"measured -2 invalid", SignalType::stTIT, 0, -2, 0x80, {0x00, 0x00, 0x00, 0xC0, 0x80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing both lists resets the indices so the new point is index 0. Make then replaces the
    // pool built for the previous case.
    arm_.Clear();
    points_.Clear();
    Add(c.st, 100, c.type_ts);
    Make();
    FakeMaster mst(Connect());
    Started(mst);
    // The timestamp is not compared here; only the element and the ASDU type are.
    if (c.st == SignalType::stTS) Point(0)->SetArmValueTS(static_cast<int>(c.value), c.quality, 45000.5, c.type_ts);
    else Point(0)->SetArmValueTIT(c.value, c.quality, 45000.5);
    pool_->SetNewTsTitMask(0);
    Tick();
    auto a = mst.TakeAsdus();
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(a[0].objects.size(), 1u);
    EXPECT_EQ(a[0].objects[0].element, c.element);
    // A measured value goes as a time-tagged float. A TS with type_ts below 2 goes as a single
    // point and the others as double points.
    EXPECT_EQ(a[0].type, c.st == SignalType::stTIT ? m::M_ME_TF_1 : (c.type_ts < 2 ? m::M_SP_TB_1 : m::M_DP_TB_1));
  }
}

TEST_F(PoolTest, WithoutTimeSwitchesGiveUntaggedChanges) {
  Add(SignalType::stTS, 100, 1);
  Add(SignalType::stTS, 101, 2);
  Add(SignalType::stTIT, 102);
  // Both switches drop the time tag from spontaneous changes. The three points differ in kind, so
  // each goes in its own untagged ASDU.
  settings_.TS_without_time = true;
  settings_.TIT_without_time = true;
  Make();
  FakeMaster mst(Connect());
  Started(mst);
  for (int i = 0; i < 3; ++i) pool_->SetNewTsTitMask(i);
  Tick();
  auto a = mst.TakeAsdus();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].type, m::M_SP_NA_1);
  EXPECT_EQ(a[1].type, m::M_DP_NA_1);
  EXPECT_EQ(a[2].type, m::M_ME_NC_1);
  for (const auto& x : a) {
    EXPECT_EQ(x.cause, m::COT_SPONT);
    EXPECT_FALSE(x.objects[0].time.has_value());
  }
}

TEST_F(PoolTest, APointThatNeverReceivedAValueCarriesTheCurrentTimeAndInvalidQuality) {
  Add(SignalType::stTS, 100);
  Make();
  FakeMaster mst(Connect());
  Started(mst);
  pool_->SetNewTsTitMask(0);
  Tick();
  auto a = mst.TakeAsdus();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_TRUE(a[0].objects[0].time.has_value());
  // The fake clock does not move, so Now() here equals the time the pool stamped on the point that
  // has no value.
  EXPECT_EQ(*a[0].objects[0].time, m::DateTimeToCp56Fields(Now()));
  EXPECT_EQ(a[0].objects[0].quality, 0x80);
}

TEST_F(PoolTest, AChangeDuringInterrogationIsSentWithBothCauses) {
  for (int i = 0; i < 3; ++i) Add(SignalType::stTS, 100 + i);
  Make();
  FakeMaster mst(Connect());
  Started(mst);
  // Originator 9 lets the interrogation's replies be told apart from the spontaneous one, which
  // carries 0.
  Read(mst, mst.I(m::WithOriginator(m::Interrogation(kCa), 9)));
  Point(1)->SetArmValueTS(1, 0, 45000.25, 1);
  pool_->SetNewTsTitMask(1);
  auto a = Drain(mst);
  // Four ASDUs: the confirmation, the three points as interrogated, the termination and the
  // change.
  ASSERT_EQ(a.size(), 4u);
  // The interrogation's replies go back to its originator; the change is spontaneous (0).
  for (const auto& x : a) EXPECT_EQ(x.originator, x.cause == m::COT_SPONT ? 0 : 9) << int(x.cause);
  EXPECT_EQ(a[1].cause, 20);
  EXPECT_EQ(a[1].objects.size(), 3u);
  EXPECT_EQ(a[1].type, m::M_SP_NA_1);
  // The termination follows the last interrogated object; the change goes as its own ASDU.
  int term = -1, spont = -1;
  for (int i = 0; i < 4; ++i) {
    if (a[i].cause == m::COT_ACTTERM) term = i;
    if (a[i].cause == m::COT_SPONT) spont = i;
  }
  // Both come after the data ASDU; the test fixes no order between the termination and the change.
  ASSERT_GE(term, 2);
  ASSERT_GE(spont, 2);
  EXPECT_EQ(a[spont].type, m::M_SP_TB_1);
  ASSERT_EQ(a[spont].objects.size(), 1u);
  EXPECT_EQ(a[spont].objects[0].ioa, 101u);
  EXPECT_EQ(a[spont].objects[0].value, 1.0);
}

TEST_F(PoolTest, AReplyLargerThanTheWindowContinuesAfterAcknowledgements) {
  std::vector<m::Asdu> first;
  FakeMaster& mst = LargeInterrogation(first);
  EXPECT_EQ(first.size(), 12u) << "k = 12";
  Tick();
  // The 12 frames are still unacknowledged, so a tick must send nothing more.
  EXPECT_TRUE(mst.TakeAsdus().empty()) << "nothing until acknowledged";
  Read(mst, mst.Ack());
  auto rest = Drain(mst);
  size_t objects = 0;
  // Only cause 20 objects are counted, and across all steps they must come to exactly the 210
  // points.
  for (const auto& x : first) if (x.cause == 20) objects += x.objects.size();
  for (const auto& x : rest) if (x.cause == 20) objects += x.objects.size();
  EXPECT_EQ(objects, 210u);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().cause, m::COT_ACTTERM);
}

// A master with w 8 acknowledges 8 of the 12 frames of a step: the room that frees is filled
// at once, not at the next step, and never beyond k unacknowledged.
TEST_F(PoolTest, AnAcknowledgementRefillsTheWindowAtOnce) {
  std::vector<m::Asdu> first;
  FakeMaster& mst = LargeInterrogation(first, 15 * 40);
  ASSERT_EQ(first.size(), 12u);
  // EncodeS(8) acknowledges 8 of the 12 frames. The pool sends 8 more at once, inside Read and
  // without a tick, back up to 12 unacknowledged.
  Read(mst, m::EncodeS(8));
  EXPECT_EQ(mst.TakeAsdus().size(), 8u) << "12 unacknowledged again";
  EXPECT_EQ(pool_->ListServ104[0]->Unacked(), 12);
  Read(mst, m::EncodeS(8));  // nothing new acknowledged: nothing more goes
  EXPECT_TRUE(mst.TakeAsdus().empty());
  // N(R) 20 acknowledges all 20 frames sent so far, freeing the whole window for 12 more.
  Read(mst, m::EncodeS(20));
  EXPECT_EQ(mst.TakeAsdus().size(), 12u);
}

TEST_F(PoolTest, ACommonAddressOfZeroSendsNothingAndDropsTheOwedPoints) {
  // The fifth argument gives the point common address 0.
  Add(SignalType::stTS, 100, 1, 0, 0);
  Make();
  FakeMaster mst(Connect());
  Started(mst);
  pool_->SetNewTsTitMask(0);
  Tick();
  EXPECT_TRUE(mst.TakeAsdus().empty());
  // Bit 0 of the point's flag word is clear after the tick, so the owed change was dropped rather
  // than left waiting.
  EXPECT_EQ(pool_->FlSignal[0].load() & 1u, 0u);
}

TEST_F(PoolTest, CommandConfirmations) {
  Add(SignalType::stTS, 100, 1, 5000);   // single command at 5000
  Add(SignalType::stTS, 101, 2, 5001);   // double command at 5001
  Add(SignalType::stTIT, 102, 0, 5002);  // set-point at 5002
  Make();
  struct Case {
    const char* name;
    Bytes asdu;
    uint8_t cause;  // 0: no reply
    bool negative;
    std::vector<std::string> executed;
  };
  // A single command of two objects, or of one object in a sequence.
  Bytes two_objects = m::AsduHeader(m::C_SC_NA_1, 2, m::COT_ACT, kCa);
  for (uint32_t ioa : {5000u, 5000u}) {
    m::PutIoa(two_objects, ioa);
    two_objects.push_back(0x01);
  }
  Bytes two_deact = two_objects;
  // Octet 2 is the cause, so only the cause changes.
  two_deact[2] = m::COT_DEACT;
  Bytes in_sequence = m::SingleCommand(kCa, 5000, true, false);
  // Octet 1 set to 0x81 marks a sequence (SQ) with a count of one.
  in_sequence[1] = 0x81;
  // A time-tagged single command (C_SC_TA_1), which this server does not execute.
  Bytes time_tagged = m::AsduHeader(m::C_SC_TA_1, 1, m::COT_ACT, kCa);
  m::PutIoa(time_tagged, 5000);
  time_tagged.push_back(0x01);
  // Seven octets of time tag follow the element.
  time_tagged.insert(time_tagged.end(), 7, 0);
  Bytes time_tagged_deact = time_tagged;
  time_tagged_deact[2] = m::COT_DEACT;
  // Expected causes by number: 7 is confirmation and 9 deactivation confirmation. 44, 45, 46 and
  // 47 are unknown type, cause, common address and object address. negative is the P/N bit.
  // Selects are confirmed but run nothing, and DCS 0 or 3 get a negative confirmation.
  const Case cases[] = {
      {"single select", m::SingleCommand(kCa, 5000, true, true), 7, false, {}},
      {"single execute on", m::SingleCommand(kCa, 5000, true, false), 7, false, {"tag0=1"}},
      {"single execute off", m::SingleCommand(kCa, 5000, false, false), 7, false, {"tag0=0"}},
      {"double execute on", m::DoubleCommand(kCa, 5001, 2, false), 7, false, {"tag1=1"}},
      {"double execute off", m::DoubleCommand(kCa, 5001, 1, false), 7, false, {"tag1=0"}},
      {"double DCS 3", m::DoubleCommand(kCa, 5001, 3, false), 7, true, {}},
      {"double DCS 0", m::DoubleCommand(kCa, 5001, 0, true), 7, true, {}},
      {"double DCS 3 to an unknown address", m::DoubleCommand(kCa, 4999, 3, false), 7, true, {}},
      {"set-point select", m::SetpointFloat(kCa, 5002, 12.5f, true), 7, false, {}},
      {"set-point 12.5", m::SetpointFloat(kCa, 5002, 12.5f, false), 7, false, {"tag2=12.5"}},
      {"deactivation", m::SingleCommand(kCa, 5000, true, false, m::COT_DEACT), 9, false, {}},
      {"cause 5", m::SingleCommand(kCa, 5000, true, false, m::COT_REQ), 45, true, {}},
      {"unknown address", m::SingleCommand(kCa, 4999, true, false), 47, true, {}},
      {"monitor address is no control address", m::SingleCommand(kCa, 100, true, false), 47, true, {}},
      // Types the server does not handle, with cause 6 or 8: unknown type identification.
      {"clock synchronisation", m::ClockSync(kCa, m::DateTimeToCp56Fields(45000.5)), 44, true, {}},
      {"time-tagged command", time_tagged, 44, true, {}},
      {"time-tagged deactivation", time_tagged_deact, 44, true, {}},
      // A read is refused the same way, whatever its cause.
      {"read command (cause 5)", m::ReadCommand(kCa, 5000), 44, true, {}},
      {"read command (cause 6)", m::ReadCommand(kCa, 5000, m::COT_ACT), 44, true, {}},
      // A command to another station or to every station executes nothing.
      {"another common address", m::SingleCommand(2, 5000, true, false), 46, true, {}},
      {"broadcast single command", m::SingleCommand(0xFFFF, 5000, true, false), 46, true, {}},
      {"broadcast double command", m::DoubleCommand(0xFFFF, 5001, 2, false), 46, true, {}},
      {"broadcast set-point", m::SetpointFloat(0xFFFF, 5002, 1.5f, false), 46, true, {}},
      // A set-point that is no finite number is refused; a number goes as the shortest text
      // that reads back as the same float.
      {"set-point NaN", m::SetpointFloat(kCa, 5002, std::numeric_limits<float>::quiet_NaN(), false), 7, true, {}},
      {"set-point +Inf", m::SetpointFloat(kCa, 5002, std::numeric_limits<float>::infinity(), false), 7, true, {}},
      {"set-point -Inf select", m::SetpointFloat(kCa, 5002, -std::numeric_limits<float>::infinity(), true), 7, true, {}},
      {"set-point 21.3", m::SetpointFloat(kCa, 5002, 21.3f, false), 7, false, {"tag2=21.3"}},
      {"set-point 1e-5", m::SetpointFloat(kCa, 5002, 1e-5f, false), 7, false, {"tag2=0.00001"}},
      {"set-point 1e-7", m::SetpointFloat(kCa, 5002, 1e-7f, false), 7, false, {"tag2=1E-7"}},
      {"set-point -0.1", m::SetpointFloat(kCa, 5002, -0.1f, false), 7, false, {"tag2=-0.1"}},
      {"set-point 16777216", m::SetpointFloat(kCa, 5002, 16777216.0f, false), 7, false, {"tag2=16777216"}},
      // The originator address and the test bit come back; a test command is not executed.
      {"originator 42", m::WithOriginator(m::SingleCommand(kCa, 5000, true, false), 42), 7, false, {"tag0=1"}},
      {"test execute", m::AsTest(m::SingleCommand(kCa, 5000, true, false)), 7, false, {}},
      {"test set-point", m::AsTest(m::SetpointFloat(kCa, 5002, 1.5f, false)), 7, false, {}},
      {"test with an unknown cause", m::AsTest(m::SingleCommand(kCa, 5000, true, false, m::COT_REQ)), 45, true, {}},
      // A command holds exactly one object.
      {"two objects", two_objects, 7, true, {}},
      {"two objects deactivated", two_deact, 9, true, {}},
      {"one object in a sequence", in_sequence, 7, true, {}},
  };
  // One master serves every case, and each case is acknowledged at the end so the confirmations
  // never fill the window of 12.
  FakeMaster mst(Connect());
  Started(mst);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commands_.clear();
    Read(mst, mst.I(c.asdu));
    auto a = mst.TakeAsdus();
    EXPECT_EQ(a.size(), c.cause == 0 ? 0u : 1u);
    // A case with cause 0 expects no reply, but what ExecServerTU runs is still checked.
    if (a.size() != 1) {
      pool_->ExecServerTU();
      EXPECT_EQ(commands_, c.executed);
      Read(mst, mst.Ack());
      continue;
    }
    EXPECT_EQ(a[0].cause, c.cause);
    EXPECT_EQ(a[0].negative, c.negative);
    // The reply mirrors the request's type. The request is decoded only so its parts can be
    // compared with the reply's.
    EXPECT_EQ(a[0].type, c.asdu[0]);
    m::Asdu sent;
    std::string err;
    ASSERT_TRUE(m::DecodeAsdu(c.asdu.data(), c.asdu.size(), sent, err));
    // An equal raw size means the reply carries every object the request had, so the two-object
    // cases come back with both.
    EXPECT_EQ(a[0].raw.size(), sent.raw.size()) << "every object comes back";
    EXPECT_EQ(a[0].sq, sent.sq);
    EXPECT_EQ(a[0].objects[0].element, sent.objects[0].element) << "the element comes back";
    EXPECT_EQ(a[0].objects[0].ioa, sent.objects[0].ioa);
    EXPECT_EQ(a[0].originator, sent.originator);
    EXPECT_EQ(a[0].test, sent.test);
    EXPECT_TRUE(commands_.empty()) << "nothing runs before the command step";
    // ExecServerTU is the command step; it empties the queue, so each case starts with it empty.
    pool_->ExecServerTU();
    EXPECT_EQ(commands_, c.executed);
    Read(mst, mst.Ack());
  }
}

// A private type (128..255) the server does not handle comes back as its mirror with cause 44
// and P/N, whatever its cause. The test master decodes no private type: the frame is read raw.
TEST_F(PoolTest, PrivateTypesAreRefusedAsUnknownTypes) {
  Add(SignalType::stTS, 100, 1, 5000);
  Make();
  FakeMaster mst(Connect());
  Started(mst);
  // An activation cause and a spontaneous one get the same refusal.
  for (uint8_t cause : {m::COT_ACT, m::COT_SPONT}) {
    SCOPED_TRACE(int(cause));
    Bytes asdu = m::AsduHeader(200, 1, cause, kCa);
    m::PutIoa(asdu, 5000);
    asdu.push_back(0x01);
    const size_t before = mst.carrier->written.size();
    Read(mst, mst.I(asdu));
    // Exactly one frame is written per request.
    ASSERT_EQ(mst.carrier->written.size(), before + 1);
    const Bytes& w = mst.carrier->written.back();
    // The reply is the request behind the 6-octet APCI, so it has the same length.
    ASSERT_EQ(w.size(), 6 + asdu.size());
    EXPECT_EQ(w[6], 200);
    // 0x40 is the P/N bit set over cause 44 in the cause octet.
    EXPECT_EQ(w[8], 0x40 | m::COT_UNKNOWN_TYPE);
    // From the fourth ASDU octet on, the reply repeats the request unchanged.
    EXPECT_TRUE(std::equal(asdu.begin() + 3, asdu.end(), w.begin() + 9)) << "the rest comes back";
    mst.Pull();
  }
  // Neither private ASDU queued a command.
  pool_->ExecServerTU();
  EXPECT_TRUE(commands_.empty());
}

// Lines a peer can repeat at will are written at most once a second per peer address, with
// the count of those left out: junk connections, and interrogations from a master that reads
// nothing.
TEST_F(PoolTest, LinesAPeerRepeatsAreWrittenOnceASecond) {
  Add(SignalType::stTS, 100);
  Make();
  auto lines = [&](const std::string& what) {
    // The log is converted from CP1251 before it is searched.
    const std::string log = Cp1251ToUtf8(dir_.Read("iec104_log.txt"));
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
      if (line.find(what) != std::string::npos) out.push_back(line);
    return out;
  };
  // Six octets that do not begin a frame trigger the fault line checked below.
  const Bytes junk = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
  auto junk_connection = [&](const std::string& addr) {
    auto c = Connect(addr);
    pool_->IEC_104ClientRead(c.get(), false, test::AsText(junk));
    pool_->IEC_104ClientDisconnect(c.get(), false);
  };
  // 50 connections from one address within the same second give one line.
  for (int i = 0; i < 50; ++i) junk_connection("127.0.0.9");
  junk_connection("127.0.0.10");  // another peer has its own line
  const std::string fault = "frame does not begin with 68h";
  EXPECT_EQ(lines(fault).size(), 2u);
  clock_.AdvanceMs(1000);
  junk_connection("127.0.0.9");
  auto got = lines(fault);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[2].find("(пропущено строк: 49)"), std::string::npos) << got[2];

  // A master that sends interrogations and reads nothing: its confirmations overflow.
  FakeMaster mst(Connect("127.0.0.11"));
  Started(mst);
  // 600 interrogations with no acknowledgement queue confirmations the window cannot take. The
  // overflow line that follows is written once in that second.
  for (int i = 0; i < 600; ++i) Read(mst, mst.I(m::Interrogation(kCa)));
  EXPECT_EQ(lines("confirmations waiting beyond").size(), 1u);
  clock_.AdvanceMs(1000);
  Read(mst, mst.I(m::Interrogation(kCa)));
  got = lines("confirmations waiting beyond");
  ASSERT_EQ(got.size(), 2u);
  // The second overflow line carries a skipped count; its number is not checked.
  EXPECT_NE(got[1].find("(пропущено строк: "), std::string::npos) << got[1];
}

// The events waiting for a master go with it: the next master on its slot gets the point's
// state once, not the changes owed to the one before.
TEST_F(PoolTest, EventsOfAMasterThatLeftAreNotSentToTheNext) {
  Add(SignalType::stTS, 100);
  Make();
  auto a = std::make_unique<FakeMaster>(Connect("127.0.0.9"));
  Started(*a);
  // Drain takes the state sent at start, so only the events below remain owed.
  Drain(*a);
  const TDateTime t = EncodeDateTime(2026, 3, 4, 5, 6, 7, 0);
  {
    // The point and the event queue are changed under the mutex the pool was attached with.
    std::lock_guard<std::mutex> g(mu_);
    for (int i = 0; i < 3; ++i) {
      Point(0)->SetArmValueTS(i % 2, 0, t, 1);
      // Three events with values 0, 1 and 0, so the point's final value is 0.
      pool_->AddDiscreteEvent(0, false, i % 2, 0, t);
    }
  }
  pool_->IEC_104ClientDisconnect(a->carrier.get(), false);
  FakeMaster b(Connect("127.0.0.10"));
  Started(b);
  const auto got = Drain(b);
  // One ASDU of one object with value 0: the point's current state, not the three events owed to
  // the master that left.
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].objects.size(), 1u);
  EXPECT_EQ(got[0].objects[0].value, 0);
}

// A master that stops and starts data transfer again and again while a point keeps
// changing gets every change, in order: the events wait over each STOPDT, also those that
// came while it was stopped.
TEST_F(PoolTest, EventsWaitOverStopdtAndGoInOrderAfterStartdt) {
  Add(SignalType::stTS, 100);
  Make();
  FakeMaster mst(Connect());
  Started(mst);
  Drain(mst);
  const TDateTime t0 = EncodeDateTime(2026, 3, 4, 5, 6, 7, 0);
  // One millisecond as a TDateTime. Each change is one ms later, so every object's time identifies
  // its event.
  const TDateTime ms = OneSecond / 1000;
  int k = 0;
  auto change = [&](int count) {
    std::lock_guard<std::mutex> g(mu_);
    for (int i = 0; i < count; ++i, ++k) {
      Point(0)->SetArmValueTS(k % 2, 0, t0 + k * ms, 1);
      pool_->AddDiscreteEvent(0, false, k % 2, 0, t0 + k * ms);
    }
  };
  std::vector<m::Asdu> got;
  // 40 rounds, each of 20 changes before STOPDT and 10 after, give 1200 events that must arrive in
  // order.
  for (int round = 0; round < 40; ++round) {
    change(20);
    Tick();  // the window takes what it has room for
    Read(mst, m::EncodeU(m::STOPDT_ACT));
    change(10);
    Tick();
    auto a = mst.TakeAsdus();
    got.insert(got.end(), a.begin(), a.end());
    // The acknowledgement before STARTDT empties the window so transfer resumes with full room.
    Read(mst, mst.Ack());
    Read(mst, m::EncodeU(m::STARTDT_ACT));
  }
  auto rest = Drain(mst);
  got.insert(got.end(), rest.begin(), rest.end());
  std::vector<std::pair<double, m::Cp56>> seen;
  for (const auto& a : got) {
    EXPECT_EQ(a.type, m::M_SP_TB_1);
    for (const auto& o : a.objects) seen.emplace_back(o.value, *o.time);
  }
  ASSERT_EQ(seen.size(), 1200u);
  for (int i = 0; i < 1200; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[static_cast<size_t>(i)].first, i % 2);
    // Values alternate and times step by 1 ms, so event i must be value i % 2 at t0 + i ms.
    EXPECT_EQ(seen[static_cast<size_t>(i)].second, m::DateTimeToCp56Fields(t0 + i * ms));
  }
}

TEST_F(PoolTest, TheCommandQueueHoldsThreeAndRunsThemInArrivalOrder) {
  Add(SignalType::stTS, 100, 1, 5000);
  Add(SignalType::stTS, 101, 1, 5001);
  Make();
  FakeMaster mst(Connect());
  Started(mst);
  // Four commands arrive before any command step.
  Read(mst, mst.I(m::SingleCommand(kCa, 5000, true, false)));
  Read(mst, mst.I(m::SingleCommand(kCa, 5001, true, false)));
  Read(mst, mst.I(m::SingleCommand(kCa, 5000, false, false)));
  Read(mst, mst.I(m::SingleCommand(kCa, 5001, false, false)));
  auto a = mst.TakeAsdus();
  ASSERT_EQ(a.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(a[i].negative);
  EXPECT_TRUE(a[3].negative) << "the fourth finds the queue full";
  // The fourth is refused with a negative confirmation, cause 7.
  EXPECT_EQ(a[3].cause, 7);
  pool_->ExecServerTU();
  // The three queued commands run in arrival order, and the refused fourth does not appear.
  EXPECT_EQ(commands_, (std::vector<std::string>{"tag0=1", "tag1=1", "tag0=0"}));
  commands_.clear();
  pool_->ExecServerTU();
  EXPECT_TRUE(commands_.empty());
}

// Three queued commands into tags that another thread holds locked: the command step of the
// main loop gives up on them together within the 2 s a lock may be waited for.
TEST_F(PoolTest, CommandsIntoLockedTagsHoldTheStepTwoSecondsAtMost) {
  using namespace std::chrono_literals;
  Add(SignalType::stTS, 100, 1, 5000);
  Add(SignalType::stTS, 101, 1, 5001);
  Make();
  // The real tag writer replaces the recorder, so commands go through the tags' locks.
  pool_->SetCommandEntry([](const std::string& n, const std::string& v) { SetNewValueToPerem(n, v); });
  CoreContext& core = Core();
  // Core is a shared context; Reset at the start and at the end keeps these tags from other tests.
  core.Reset();
  core.Tx_arr[1].perem = "tag0";
  core.Tx_arr[1].slot = kSlotInternal;
  core.Tx_arr[2].perem = "tag1";
  core.Tx_arr[2].slot = kSlotInternal;
  // Two tags are loaded at indices 1 and 2, named like the points' records, so commands to 5000
  // and 5001 reach them.
  core.EndLoad(2);
  const std::vector<Tx2*> tags{&core.Tx_arr[1], &core.Tx_arr[2]};
  FakeMaster mst(Connect());
  Started(mst);
  Read(mst, mst.I(m::SingleCommand(kCa, 5000, true, false)));
  Read(mst, mst.I(m::SingleCommand(kCa, 5001, true, false)));
  Read(mst, mst.I(m::SingleCommand(kCa, 5000, false, false)));
  {
    // The two tags stay locked while holder lives.
    test::LockHolder holder(tags);
    // The step runs under an 8 s bound; took is empty if it had not finished by then.
    const auto took = test::RunBounded([&] { pool_->ExecServerTU(); }, 8s, tags);
    ASSERT_TRUE(took.has_value()) << "the step still waited after 8 s";
    // 3.5 s leaves room for the 2 s lock wait but is below three separate 2 s waits.
    EXPECT_LE(*took, 3500ms);
  }
  const std::string log = Cp1251ToUtf8(dir_.Read("log_service.txt"));
  int lines = 0;
  // Each failed write logs one line, so three queued commands give three lines.
  for (size_t p = log.find("Ошибка SetNewValueToPerem tag"); p != std::string::npos;
       p = log.find("Ошибка SetNewValueToPerem tag", p + 1))
    ++lines;
  EXPECT_EQ(lines, 3) << log;
  core.Reset();
}

TEST_F(PoolTest, ConfirmationsWaitForRoomInsteadOfBeingDropped) {
  // 300 points make 20 ASDUs of changes; one more point has control address 5000.
  for (int i = 0; i < 15 * 20; ++i) Add(SignalType::stTS, 1000 + i);
  Add(SignalType::stTS, 99, 1, 5000);
  Make();
  FakeMaster mst(Connect());
  Started(mst);
  for (int i = 0; i < arm_.Count(); ++i) pool_->SetNewTsTitMask(i);
  Tick();  // fills the window of 12 with changes
  EXPECT_EQ(mst.TakeAsdus().size(), 12u);
  // I-frames that acknowledge nothing yet (N(R) 0).
  Read(mst, m::EncodeI(mst.vs++, 0, m::SingleCommand(kCa, 5000, true, false)));
  Read(mst, m::EncodeI(mst.vs++, 0, m::Interrogation(kCa)));
  // The window is full, so both confirmations wait and nothing goes.
  EXPECT_TRUE(mst.TakeAsdus().empty());
  // Once acknowledged, the two confirmations go first, before the remaining changes.
  Read(mst, mst.Ack());
  auto a = mst.TakeAsdus();
  ASSERT_GE(a.size(), 2u);
  EXPECT_EQ(a[0].type, m::C_SC_NA_1);
  EXPECT_EQ(a[0].cause, 7);
  EXPECT_EQ(a[1].type, m::C_IC_NA_1);
  EXPECT_EQ(a[1].cause, 7);
}

// ---- admission ----

TEST_F(PoolTest, AdmissionWhiteListAndSlots) {
  Make();
  // Set after Make, these settings take effect at the next connect.
  settings_.white_list_enabled = true;
  settings_.white_list = {};  // empty: every socket closed
  auto refused = Connect("127.0.0.5");
  EXPECT_EQ(refused->closes, 1);
  EXPECT_EQ(clients_.Count, 0) << "no record for a refused master";

  uint32_t a = (127u << 24) | 5u;
  settings_.white_list = {a};
  auto admitted = Connect("127.0.0.5");
  EXPECT_EQ(admitted->closes, 0);
  // The first admitted socket takes slot 0.
  EXPECT_EQ(pool_->SlotOf(admitted.get(), false), 0);
  auto other = Connect("127.0.0.6");
  EXPECT_EQ(other->closes, 1);
  // The refusal is logged with the peer's address.
  EXPECT_NE(dir_.Read("iec104_log.txt").find("127.0.0.6"), std::string::npos);
}

TEST_F(PoolTest, AFifteenthConnectionIsClosedAtOnce) {
  Make();
  std::vector<std::shared_ptr<FakeCarrier>> c;
  // 14 connections from different addresses take slots 0 to 13 in order.
  for (int i = 0; i < 14; ++i) c.push_back(Connect("127.0.0." + std::to_string(2 + i)));
  for (int i = 0; i < 14; ++i) EXPECT_EQ(pool_->SlotOf(c[static_cast<size_t>(i)].get(), false), i);
  // Same address as a bound connection: the refusal is for lack of a slot, not for the address.
  auto extra = Connect("127.0.0.2");
  EXPECT_EQ(extra->closes, 1);
  EXPECT_EQ(pool_->SlotOf(extra.get(), false), -1);
  EXPECT_NE(dir_.Read("iec104_log.txt").find("every connection slot is bound"), std::string::npos);
  // A freed slot is taken by the next connection. Connects that sent nothing made no record.
  pool_->IEC_104ClientDisconnect(c[3].get(), false);
  auto again = Connect("127.0.0.2");
  EXPECT_EQ(pool_->SlotOf(again.get(), false), 3);
  // The record count is still 0, since no connection sent a frame.
  EXPECT_EQ(clients_.Count, 0);
}

// A record is made at a master's first valid frame: bare connects from 14 addresses (a port
// scan) take none. With all 14 used, a new master takes the record unused longest that has
// no connection.
TEST_F(PoolTest, MasterRecordsAreMadeAtTheFirstFrameAndTheOldestIdleOneIsReused) {
  Make();
  // Connect-and-disconnect with no frame, as a port scan would do.
  for (int i = 0; i < 14; ++i) {
    auto c = Connect("127.0.0." + std::to_string(2 + i));
    pool_->IEC_104ClientDisconnect(c.get(), false);
  }
  EXPECT_EQ(clients_.Count, 0) << "a bare connect makes no record";
  // 14 masters that speak; the first stays connected, the others leave one after the other.
  std::vector<std::unique_ptr<FakeMaster>> served;
  for (int i = 0; i < 14; ++i) {
    served.push_back(std::make_unique<FakeMaster>(Connect("127.0.1." + std::to_string(i))));
    Read(*served.back(), m::EncodeU(m::STARTDT_ACT));
    // The one frame written is the STARTDT reply, so the master was served.
    EXPECT_EQ(served.back()->carrier->written.size(), 1u) << i;
    clock_.AdvanceMs(1000);
    if (i > 0) pool_->IEC_104ClientDisconnect(served.back()->carrier.get(), false);
    clock_.AdvanceMs(1000);
  }
  EXPECT_EQ(clients_.Count, 14);
  FakeMaster late(Connect("127.0.0.99"));
  Read(late, m::EncodeU(m::STARTDT_ACT));
  EXPECT_EQ(late.carrier->written.size(), 1u) << "served";
  // The late master reused a record, so the count stays at 14.
  EXPECT_EQ(clients_.Count, 14);
  EXPECT_NE(clients_.FindArmClient("127.0.0.99"), nullptr);
  EXPECT_NE(clients_.FindArmClient("127.0.1.0"), nullptr) << "a record with a connection is kept";
  EXPECT_EQ(clients_.FindArmClient("127.0.1.1"), nullptr) << "the one unused longest is taken";
  EXPECT_NE(clients_.FindArmClient("127.0.1.2"), nullptr);
  EXPECT_NE(dir_.Read("iec104_log.txt").find("127.0.1.1"), std::string::npos);
  // A connection that never speaks is dropped after t0 of silence.
  auto bare = Connect("127.0.0.77");
  // 30001 ms is just over the t0 of 30 s; the close happens at the next tick.
  clock_.AdvanceMs(30001);
  Tick();
  EXPECT_EQ(bare->closes, 1);
}

TEST_F(PoolTest, BindingClearsTheSlotsInterrogationBitsButKeepsItsChanges) {
  Add(SignalType::stTS, 100);
  Add(SignalType::stTS, 101);
  Make();
  FakeMaster first(Connect());
  Started(first);
  // The interrogation is received but never ticked, so it is still owed when the master leaves.
  Read(first, first.I(m::Interrogation(kCa)));
  pool_->SetNewTsTitMask(1);
  pool_->IEC_104ClientDisconnect(first.carrier.get(), false);
  // Same address, so the second master binds the slot the first one freed.
  FakeMaster second(Connect());
  Started(second);
  Tick();
  auto a = second.TakeAsdus();
  // Only the change to point 1 (IOA 101) goes. Neither the first master's confirmation nor its
  // interrogation data reaches the second.
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].cause, m::COT_SPONT);
  ASSERT_EQ(a[0].objects.size(), 1u);
  EXPECT_EQ(a[0].objects[0].ioa, 101u);
}

TEST_F(PoolTest, ConnectionAndExchangeLogs) {
  settings_.connection_log = true;
  settings_.exchange_log = true;
  Make();
  FakeMaster mst(Connect("127.0.0.9"));
  Read(mst, m::EncodeU(m::STARTDT_ACT));
  pool_->IEC_104ClientDisconnect(mst.carrier.get(), false);
  // One log file per peer, named after its address.
  const std::string log = dir_.Read("IEC_104_serv_127.0.0.9.txt");
  EXPECT_NE(log.find("Connect 127.0.0.9:50000"), std::string::npos) << log;
  // The received line is the STARTDT act the master sent and the transmitted line the pool's
  // reply, both in hex.
  EXPECT_NE(log.find("receive:  68 04 07 00 00 00"), std::string::npos) << log;
  EXPECT_NE(log.find("transmit:  68 04 0B 00 00 00"), std::string::npos) << log;
  EXPECT_NE(log.find("Disonnect 127.0.0.9:50000"), std::string::npos) << log;
}

// A connection that is turned away (by the white list, or with every slot bound) leaves no
// line and no file in the connection log: only an admitted master has its file.
TEST_F(PoolTest, RefusedConnectionsWriteNoConnectionLog) {
  settings_.connection_log = true;
  settings_.exchange_log = true;
  settings_.white_list_enabled = true;
  for (int i = 0; i < 14; ++i) settings_.white_list.push_back((127u << 24) | (1u << 8) | static_cast<uint32_t>(i));
  settings_.white_list.push_back((127u << 24) | 99u);
  Make();
  for (int i = 0; i < 3; ++i) {
    auto refused = Connect("127.0.0.6");
    EXPECT_EQ(refused->closes, 1);
    pool_->IEC_104ClientDisconnect(refused.get(), false);  // the close raises its disconnect event
  }
  std::vector<std::shared_ptr<FakeCarrier>> bound;
  for (int i = 0; i < 14; ++i) bound.push_back(Connect("127.0.1." + std::to_string(i)));
  auto extra = Connect("127.0.0.99");
  EXPECT_EQ(extra->closes, 1);
  // A read and a disconnect on the closed carrier must not create its log file either.
  pool_->IEC_104ClientRead(extra.get(), false, test::AsText(m::EncodeU(m::STARTDT_ACT)));
  pool_->IEC_104ClientDisconnect(extra.get(), false);
  for (const char* addr : {"127.0.0.6", "127.0.0.99"})
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/IEC_104_serv_" + addr + ".txt")) << addr;
  // Disconnecting an admitted master completes its file with the connect and disconnect lines.
  pool_->IEC_104ClientDisconnect(bound[0].get(), false);
  const std::string log = dir_.Read("IEC_104_serv_127.0.1.0.txt");
  EXPECT_NE(log.find("Connect 127.0.1.0:50000"), std::string::npos) << log;
  EXPECT_NE(log.find("Disonnect 127.0.1.0:50000"), std::string::npos) << log;
  // The refusals themselves are in the server's log.
  const std::string server_log = dir_.Read("iec104_log.txt");
  EXPECT_NE(server_log.find("127.0.0.6 refused by the white list"), std::string::npos) << server_log;
  EXPECT_NE(server_log.find("connection from 127.0.0.99 closed"), std::string::npos) << server_log;
}

TEST_F(PoolTest, TheReverseLinkKeepsOneSlotOfItsOwn) {
  Make();
  // The socket takes slot 0, so the link lands above it.
  auto sock = Connect("127.0.0.3");
  auto link = std::make_shared<FakeCarrier>(kReverseLinkName, 0);
  link->reverse = true;
  pool_->IEC_104ClientConnect(link, true);
  EXPECT_EQ(pool_->ReverseSlot(), 1);
  // Unlike a socket, the link has a client record right after connect, before any frame.
  EXPECT_NE(clients_.FindArmClient(kReverseLinkName), nullptr);
  FakeMaster rm(link);
  pool_->IEC_104ClientRead(link.get(), true, test::AsText(m::EncodeU(m::STARTDT_ACT)));
  // The link is answered like a socket, with one reply frame to STARTDT act.
  EXPECT_EQ(link->written.size(), 1u);
  pool_->IEC_104ClientDisconnect(link.get(), true);
  pool_->IEC_104ClientDisconnect(sock.get(), false);
  // The slot below is free again, but the link comes back to its own.
  link->connected = true;
  // Slot 0 is free now, yet the link is expected back in slot 1.
  pool_->IEC_104ClientConnect(link, true);
  EXPECT_EQ(pool_->ReverseSlot(), 1);
  auto s2 = Connect("127.0.0.3");
  // Slot 0 still goes to a socket.
  EXPECT_EQ(pool_->SlotOf(s2.get(), false), 0);
}


TEST_F(PoolTest, SaveLogFlagTracesTheOutgoingLinkButNotASocket) {
  // With save_log, the reverse link's frames are traced to clent_104.txt and its reads to
  // clent1.txt.
  settings_.save_log = true;
  Make();
  auto sock = Connect("127.0.0.3");
  auto link = std::make_shared<FakeCarrier>(kReverseLinkName, 0);
  link->reverse = true;
  pool_->IEC_104ClientConnect(link, true);
  pool_->IEC_104ClientRead(sock.get(), false, test::AsText(m::EncodeU(m::STARTDT_ACT)));
  // A socket's STARTDT leaves both trace files empty.
  EXPECT_EQ(dir_.Read("clent_104.txt"), "") << "a socket connection is not traced";
  EXPECT_EQ(dir_.Read("clent1.txt"), "");

  FakeMaster rm(link);
  pool_->IEC_104ClientRead(link.get(), true, test::AsText(m::EncodeU(m::STARTDT_ACT)));
  // An I-frame with raw ASDU octets makes the trace show an I-format line.
  pool_->IEC_104ClientRead(link.get(), true, test::AsText(rm.I({100, 1, 6, 0, 1, 0, 0, 0, 0, 0})));

  const std::string trace = Cp1251ToUtf8(dir_.Read("clent_104.txt"));
  // The trace texts, Russian messages included, are matched exactly as the pool writes them.
  for (const char* want : {" 104.Re 68 04 07 00 00 00", " papdu^:=T104APDU.Create 68 04 07 00 00 00",
                           " Subj104.RaspakAPDU ",
                           " Принят формат U (функции управления без нумерации) состоит только из APCI ",
                           " Принят - Старт передачи данных, активация ", " before FormUCommand ",
                           " T104Server.SendToSocket 68 04 0B 00 00 00", " SendUCommand1(U_STARTDT,UCON) ",
                           " Принят формат I "})
    EXPECT_NE(trace.find(want), std::string::npos) << want << "\n" << trace;
  const std::string reads = dir_.Read("clent1.txt");
  for (const char* want : {" ClientRead 68 04 07 00 00 00", " ClientRead before 68 04 07 00 00 00",
                           " ClientRead after 68 04 07 00 00 00"})
    EXPECT_NE(reads.find(want), std::string::npos) << want << "\n" << reads;

  // A STARTDT con that cannot go out is traced as such.
  pool_->IEC_104ClientRead(link.get(), true, test::AsText(m::EncodeU(m::STOPDT_ACT)));
  // With writes failing, the confirmation cannot go out. The I-frame after it is refused because
  // data transfer was not started.
  link->fail_writes = true;
  pool_->IEC_104ClientRead(link.get(), true, test::AsText(m::EncodeU(m::STARTDT_ACT)));
  pool_->IEC_104ClientRead(link.get(), true, test::AsText(rm.I({100, 1, 6, 0, 1, 0, 0, 0, 0, 0})));
  const std::string after = Cp1251ToUtf8(dir_.Read("clent_104.txt"));
  EXPECT_NE(after.find(" ERROR !! SendUCommand1(U_STARTDT,UCON) "), std::string::npos) << after;
  EXPECT_NE(after.find(" Данные не принимаем т.к. не было STARTDT! "), std::string::npos) << after;

  // Octets left pending on the link are traced when it disconnects.
  link->pending = std::string("\x68\x04\x43", 3);
  pool_->IEC_104ClientDisconnect(link.get(), true);
  const std::string gone = Cp1251ToUtf8(dir_.Read("clent_104.txt"));
  EXPECT_NE(gone.find(" DoOnDisConnect 68 04 43"), std::string::npos) << gone;
}

}  // namespace
}  // namespace tamrel
