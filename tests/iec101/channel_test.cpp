// The IEC 101 slave channels against the independent, strict test master over pty pairs: link
// start, interrogation, spontaneous changes through the value entry, commands into the command
// entry with their confirmations as class 1 data, echoes and broken headers on the line, two
// channels, the exchange log, a port that cannot be opened, and the value hook racing a
// polling master (run under ThreadSanitizer too).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/codepage.h"
#include "core/config.h"
#include "core/discrete_events.h"
#include "core/log.h"
#include "core/tag.h"
#include "core/value_path.h"
#include "iec101/iec101_slave.h"
#include "tests/iec101/iec101_rig.h"
#include "tests/support/event_check.h"
#include "tests/support/iec101_master.h"
#include "tests/support/pty.h"
#include "tests/support/serial_pacer.h"
#include "tests/support/tag_fixture.h"
#include "tests/support/wait.h"

namespace tamrel::iec101 {
namespace {

namespace m = tamrel::test::m104;
using tamrel::test::Iec101ChannelCfg;
using tamrel::test::Iec101Master;
using tamrel::test::PtyPair;
using tamrel::test::WaitFor;

constexpr int kIoaSp = 1, kIoaDp = 2, kIoaMe = 16;
constexpr int kTuSp = 0x0102, kTuDp = 0x0201;

class Iec101Channels : public tamrel::test::TagTableTest {
 protected:
  Iec101Channels() {
    sp_ = Tag("sp", 1, kIoaSp, 1, "1", kTuSp);
    dp_ = Tag("dp", 1, kIoaDp, 2, "0", kTuDp);
    me_ = Tag("me", 4, kIoaMe, 0, "12.5");
    Load();
  }
  ~Iec101Channels() override {
    slave_.Stop_101_slave();
    Save_obmen_101_flag = false;
    MutableConfig() = TProjectConfig{};
  }

  int Tag(const std::string& name, int mb_type, int reg, int type_ts, const std::string& text,
          int tu = 0) {
    const int n = AddTag(name);
    test::BindTag(Core().Tx_arr[n], mb_type, reg, type_ts, text, tu);
    return n;
  }

  // Starts one channel per configuration and waits until every one runs.
  void Start(const std::vector<TIEC101_slave_cfg>& channels) {
    TProjectConfig& cfg = MutableConfig();
    cfg.Kol_iec101_slave = static_cast<int>(channels.size());
    cfg.iec101_slave_cfg.assign(1, TIEC101_slave_cfg{});
    for (const auto& c : channels) cfg.iec101_slave_cfg.push_back(c);
    Core().Kol_iec101_slave = cfg.Kol_iec101_slave;
    slave_.Start_101_slave();
    ASSERT_TRUE(WaitFor([&] {
      for (int j = 1; j <= cfg.Kol_iec101_slave; ++j)
        if (!slave_.ChannelRunning(j)) return false;
      return true;
    }));
  }

  // One channel on a new pty pair, and a master on its far end that has started the link and
  // interrogated the station.
  void StartOneAndInterrogate() {
    ASSERT_TRUE(pty_.ok());
    Start({Iec101ChannelCfg(pty_.name, 1)});
    master_.attach(pty_.master);
    ASSERT_TRUE(master_.link_start());
    ASSERT_TRUE(master_.interrogation());
  }

  void Store(int n, const std::string& text) {
    Set_val_from_source(Core().Tx_arr[n].perem, n, text, 192, Now(), Now());
  }

  Iec101Slave slave_;
  PtyPair pty_;
  Iec101Master master_;
  int sp_ = 0, dp_ = 0, me_ = 0;
};

TEST_F(Iec101Channels, LinkStartInterrogationAndSpontaneousChanges) {
  StartOneAndInterrogate();
  Iec101Master& master = master_;
  ASSERT_EQ(master.points.size(), 3u);
  EXPECT_EQ(master.points[kIoaSp].type, m::M_SP_NA_1);
  EXPECT_EQ(master.points[kIoaSp].value, 1);
  EXPECT_EQ(master.points[kIoaDp].type, m::M_DP_NA_1);
  EXPECT_EQ(master.points[kIoaDp].value, 1);  // off
  EXPECT_EQ(master.points[kIoaMe].type, m::M_ME_NC_1);
  EXPECT_EQ(master.points[kIoaMe].value, 12.5);
  for (const auto& [ioa, p] : master.points) {
    EXPECT_EQ(p.cause, m::COT_INROGEN) << ioa;
    EXPECT_EQ(p.quality, 0) << ioa;
  }
  // Nothing more is owed.
  auto idle = master.poll(2);
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->fixed);
  EXPECT_EQ(idle->function(), 9);

  // A change through the value entry goes out at the very next poll, with its time.
  clock_.Set(EncodeDateTime(2025, 11, 3, 8, 9, 10, 456));
  Store(me_, "17.25");
  ASSERT_TRUE(master.poll(2));
  const auto& me = master.points[kIoaMe];
  EXPECT_EQ(me.type, m::M_ME_TF_1);
  EXPECT_EQ(me.cause, m::COT_SPONT);
  EXPECT_EQ(me.value, 17.25);
  ASSERT_TRUE(me.time);
  EXPECT_EQ(m::Cp56ToDateTime(*me.time), EncodeDateTime(2025, 11, 3, 8, 9, 10, 456));
  Store(sp_, "0");
  ASSERT_TRUE(master.poll(2));
  EXPECT_EQ(master.points[kIoaSp].type, m::M_SP_TB_1);
  EXPECT_EQ(master.points[kIoaSp].value, 0);
  EXPECT_EQ(master.points[kIoaSp].cause, m::COT_SPONT);
  // An invalid value keeps the last state and reports it with the invalid bit.
  Store(dp_, "1");
  ASSERT_TRUE(master.poll(2));
  EXPECT_EQ(master.points[kIoaDp].value, 2);
  Store(dp_, "??");
  ASSERT_TRUE(master.poll(2));
  EXPECT_EQ(master.points[kIoaDp].type, m::M_DP_TB_1);
  EXPECT_EQ(master.points[kIoaDp].value, 2);
  EXPECT_EQ(master.points[kIoaDp].quality, 0x80);
  EXPECT_TRUE(master.errors.empty()) << master.errors.front();
}

TEST_F(Iec101Channels, CommandsReachTheCommandEntryBeforeTheirConfirmation) {
  StartOneAndInterrogate();
  Iec101Master& master = master_;

  // The confirmation is the direct reply; the tag holds the value when it arrives.
  auto c = master.single_command(kTuSp, false);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->cause, m::COT_ACTCON);
  EXPECT_FALSE(c->negative);
  EXPECT_EQ(Core().Tx_arr[sp_].TextNow(), "0");
  c = master.double_command(kTuDp, 2);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->cause, m::COT_ACTCON);
  ASSERT_EQ(c->objects.size(), 1u);
  EXPECT_EQ(c->objects[0].qualifier, 0x02);
  EXPECT_EQ(Core().Tx_arr[dp_].TextNow(), "1");
  // A selection is confirmed and changes nothing; an unknown address is refused.
  c = master.single_command(kTuSp, true, true);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->cause, m::COT_ACTCON);
  EXPECT_EQ(Core().Tx_arr[sp_].TextNow(), "0");
  c = master.single_command(0x0777, true);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->negative);
  EXPECT_EQ(c->cause, m::COT_UNKNOWN_IOA);

  // The tags' changes come back as spontaneous data.
  ASSERT_TRUE(master.poll_until([&] {
    return master.points[kIoaSp].cause == m::COT_SPONT && master.points[kIoaDp].cause == m::COT_SPONT;
  }, 5));
  EXPECT_EQ(master.points[kIoaSp].value, 0);
  EXPECT_EQ(master.points[kIoaDp].value, 2);
  EXPECT_TRUE(master.errors.empty()) << master.errors.front();
}

// A command the command entry does not carry out (its tag's lock held by another past the 2 s
// it may be waited for) gets a negative confirmation; once the lock is free the same command
// is confirmed and carried out. The master waits longer than those 2 s for the link ACK.
TEST_F(Iec101Channels, ACommandNotCarriedOutGetsANegativeConfirmation) {
  ASSERT_TRUE(pty_.ok());
  Start({Iec101ChannelCfg(pty_.name, 1)});
  Iec101Master::Config mc;
  mc.reply_timeout_ms = 5000;
  Iec101Master master(mc);
  master.attach(pty_.master);
  ASSERT_TRUE(master.link_start());
  {
    tamrel::test::LockHolder holder({&Core().Tx_arr[sp_]});
    auto c = master.single_command(kTuSp, false);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->cause, m::COT_ACTCON);
    EXPECT_TRUE(c->negative);
    EXPECT_EQ(Core().Tx_arr[sp_].TextNow(), "1");
  }
  auto c = master.single_command(kTuSp, false);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->cause, m::COT_ACTCON);
  EXPECT_FALSE(c->negative);
  EXPECT_EQ(Core().Tx_arr[sp_].TextNow(), "0");
  EXPECT_EQ(master.link_errors, 0);
  EXPECT_TRUE(master.errors.empty()) << master.errors.front();
}

// A command round trip as a standard master makes it: SEND/CONFIRM answered by the link ACK
// with ACD, the confirmation at the next class 1 request, the command executed once; the same
// frame sent again (FCB unchanged, its ACK taken as lost) gets the same ACK and executes
// nothing.
TEST_F(Iec101Channels, CommandRoundTripWithAStandardMaster) {
  StartOneAndInterrogate();
  Iec101Master& master = master_;
  const std::vector<uint8_t> off = master.SingleCommandAsdu(kTuSp, false, false);
  auto ack = master.request(tamrel::test::m101::REQ_USER_DATA_CONFIRM, true, &off);
  ASSERT_TRUE(ack);
  ASSERT_FALSE(master.link_error()) << master.errors.front();
  EXPECT_TRUE(ack->fixed);
  EXPECT_EQ(ack->function(), tamrel::test::m101::RSP_ACK);
  EXPECT_TRUE(ack->acd());
  EXPECT_EQ(Core().Tx_arr[sp_].TextNow(), "0");
  // The tag takes another value meanwhile; the repeated frame must not command it again.
  Store(sp_, "1");
  auto again = master.repeat();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->raw, ack->raw);
  EXPECT_EQ(Core().Tx_arr[sp_].TextNow(), "1");
  const size_t from = master.asdus.size();
  auto conf = master.poll(1);
  ASSERT_TRUE(conf);
  ASSERT_FALSE(conf->fixed);
  ASSERT_EQ(master.asdus.size(), from + 1);
  EXPECT_EQ(master.asdus[from].type, m::C_SC_NA_1);
  EXPECT_EQ(master.asdus[from].cause, m::COT_ACTCON);
  EXPECT_FALSE(master.asdus[from].negative);
  // Nothing owes a second confirmation.
  ASSERT_TRUE(master.poll_until([&] { return !master.last_acd() && master.points[kIoaSp].value == 1; }, 10));
  EXPECT_EQ(master.count(m::C_SC_NA_1, m::COT_ACTCON, from), 1);
  EXPECT_EQ(master.link_errors, 0);
  EXPECT_EQ(master.link_resets, 0);
  EXPECT_TRUE(master.errors.empty()) << master.errors.front();
}

// A master behind real receivers at 9600 baud: a UART that hands its FIFO over in batches of
// 8 octets, a USB adapter that hands over what came in each 16 ms window. The silence between
// batches is no pause in a frame: the link starts, the interrogation is confirmed and
// terminated with its data, and a command is confirmed and executed once.
TEST_F(Iec101Channels, ThroughUartAndUsbReceivers) {
  using tamrel::test::SerialPacer;
  for (SerialPacer::Receiver kind : {SerialPacer::Receiver::Uart, SerialPacer::Receiver::Usb}) {
    const char* what = kind == SerialPacer::Receiver::Uart ? "UART" : "USB";
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    Start({Iec101ChannelCfg(pty.name, 1)});
    SerialPacer::Config pc;
    pc.receiver = kind;
    SerialPacer pacer(pc, pty.master);
    Iec101Master master;
    master.attach(pacer.master_fd());
    ASSERT_TRUE(master.link_start()) << what;
    ASSERT_TRUE(master.interrogation()) << what;
    EXPECT_EQ(master.points.size(), 3u) << what;
    EXPECT_EQ(master.count(m::M_SP_NA_1, m::COT_INROGEN), 1) << what;
    const size_t from = master.asdus.size();
    auto c = master.single_command(kTuSp, false);
    ASSERT_TRUE(c) << what;
    EXPECT_EQ(c->cause, m::COT_ACTCON) << what;
    EXPECT_FALSE(c->negative) << what;
    EXPECT_EQ(Core().Tx_arr[sp_].TextNow(), "0") << what;
    Store(sp_, "1");
    for (int i = 0; i < 4; ++i) master.poll_next();
    EXPECT_EQ(master.count(m::C_SC_NA_1, m::COT_ACTCON, from), 1) << what;
    EXPECT_EQ(Core().Tx_arr[sp_].TextNow(), "1") << what;  // executed once
    EXPECT_GT(pacer.batches(), 10) << what;
    EXPECT_EQ(master.link_errors, 0) << what;
    EXPECT_EQ(master.link_resets, 0) << what;
    EXPECT_TRUE(master.errors.empty()) << what << ": " << master.errors.front();
    slave_.Stop_101_slave();
  }
}

// The spontaneous objects of the master's ASDUs from index `from` on, of the given types.
std::vector<tamrel::test::ReceivedEvent> Spontaneous(const Iec101Master& master, size_t from,
                                                     std::vector<uint8_t> types) {
  std::vector<tamrel::test::ReceivedEvent> out;
  for (size_t i = from; i < master.asdus.size(); ++i) {
    const m::Asdu& a = master.asdus[i];
    if (a.cause != m::COT_SPONT || std::find(types.begin(), types.end(), a.type) == types.end()) continue;
    for (const auto& o : a.objects) out.emplace_back(a.type, o);
  }
  return out;
}

// Changes of discrete points between two class 1 polls reach the master as events of their
// own, in order, each with its state and time; a measurement keeps only its latest value.
TEST_F(Iec101Channels, EveryDiscreteChangeBetweenTwoPollsIsItsOwnEvent) {
  StartOneAndInterrogate();
  Iec101Master& master = master_;
  ASSERT_TRUE(master.poll_until([&] { return !master.last_acd(); }, 10));
  const size_t from = master.asdus.size();
  const TDateTime t0 = EncodeDateTime(2025, 11, 3, 8, 0, 0, 0);
  const struct Change {
    int n;
    const char* text;
    uint8_t type;
    uint32_t ioa;
    double value;
  } changes[] = {{sp_, "0", m::M_SP_TB_1, kIoaSp, 0}, {sp_, "1", m::M_SP_TB_1, kIoaSp, 1},
                 {dp_, "1", m::M_DP_TB_1, kIoaDp, 2}, {sp_, "0", m::M_SP_TB_1, kIoaSp, 0},
                 {dp_, "0", m::M_DP_TB_1, kIoaDp, 1}};
  for (size_t i = 0; i < std::size(changes); ++i) {
    clock_.Set(t0 + static_cast<double>(i) * (OneSecond / 100));
    Store(changes[i].n, changes[i].text);
    Store(me_, std::to_string(20 + i));
  }
  ASSERT_TRUE(master.poll_until([&] { return !master.last_acd() && master.points[kIoaMe].value == 24; }, 20));
  std::vector<tamrel::test::ExpectedEvent> want;
  for (size_t i = 0; i < std::size(changes); ++i)
    want.push_back({changes[i].type, changes[i].ioa, changes[i].value, t0 + static_cast<double>(i) * (OneSecond / 100)});
  tamrel::test::ExpectEvents(Spontaneous(master, from, {m::M_SP_TB_1, m::M_DP_TB_1}), want);
  EXPECT_EQ(Spontaneous(master, from, {m::M_ME_TF_1}).size(), 1u);
  EXPECT_TRUE(master.errors.empty()) << master.errors.front();
}

// More changes than the queue holds: the oldest go, the loss is logged once with its count,
// and the latest state arrives as the last event.
TEST_F(Iec101Channels, AnEventQueueOverflowDropsTheOldestAndLogsOnce) {
  StartOneAndInterrogate();
  Iec101Master& master = master_;
  ASSERT_TRUE(master.poll_until([&] { return !master.last_acd(); }, 10));
  const size_t from = master.asdus.size();
  constexpr int kChanges = static_cast<int>(DiscreteEventQueue::kCapacity) + 3;
  const TDateTime t0 = EncodeDateTime(2025, 11, 3, 8, 0, 0, 0);
  for (int i = 1; i <= kChanges; ++i) {
    clock_.Set(t0 + i * (OneSecond / 1000));
    Store(sp_, i % 2 ? "0" : "1");
  }
  ASSERT_TRUE(master.poll_until([&] {
    return !master.last_acd() && Spontaneous(master, from, {m::M_SP_TB_1}).size() >= DiscreteEventQueue::kCapacity;
  }, 400));
  for (int i = 0; i < 3; ++i) master.poll_next();
  const auto got = Spontaneous(master, from, {m::M_SP_TB_1});
  ASSERT_EQ(got.size(), DiscreteEventQueue::kCapacity);
  EXPECT_EQ(*got.front().second.time, m::DateTimeToCp56Fields(t0 + 4 * (OneSecond / 1000)));
  EXPECT_EQ(got.back().second.value, 0);
  EXPECT_EQ(*got.back().second.time, m::DateTimeToCp56Fields(t0 + kChanges * (OneSecond / 1000)));
  const std::string line = "IEC 101: канал 1 \"line 1\": очередь событий переполнена, старые события отброшены: 3";
  EXPECT_TRUE(WaitFor([&] { return Cp1251ToUtf8(dir_.Read("log_service.txt")).find(line) != std::string::npos; }));
  const std::string log = Cp1251ToUtf8(dir_.Read("log_service.txt"));
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  EXPECT_TRUE(master.errors.empty()) << master.errors.front();
}

// A change waiting when an interrogation comes: the interrogation reports the point without
// time tag and cause 20, and the change still follows as its own cause 3 event.
TEST_F(Iec101Channels, AChangeWaitingAtAnInterrogationStillFollowsAsAnEvent) {
  StartOneAndInterrogate();
  Iec101Master& master = master_;
  ASSERT_TRUE(master.poll_until([&] { return !master.last_acd(); }, 10));
  const size_t from = master.asdus.size();
  Store(sp_, "0");
  Store(me_, "3.5");
  ASSERT_TRUE(master.interrogation());
  for (int i = 0; i < 6; ++i) master.poll_next();
  for (size_t i = from; i < master.asdus.size(); ++i) {
    const uint8_t type = master.asdus[i].type;
    if (master.asdus[i].cause != m::COT_INROGEN) continue;
    EXPECT_TRUE(type == m::M_SP_NA_1 || type == m::M_DP_NA_1 || type == m::M_ME_NC_1) << int(type);
  }
  EXPECT_EQ(master.count(m::M_SP_NA_1, m::COT_INROGEN, from), 1);
  const auto sp = Spontaneous(master, from, {m::M_SP_TB_1});
  ASSERT_EQ(sp.size(), 1u);
  EXPECT_EQ(sp[0].second.value, 0);
  EXPECT_EQ(Spontaneous(master, from, {m::M_ME_TF_1}).size(), 1u);
  EXPECT_TRUE(master.errors.empty()) << master.errors.front();
}

// Commands a standard master may send that must execute nothing: each gets its confirmation
// at a class request, with the test bit mirrored and one object.
TEST_F(Iec101Channels, CommandsThatExecuteNothing) {
  StartOneAndInterrogate();
  Iec101Master& master = master_;
  std::vector<uint8_t> two = master.SingleCommandAsdu(kTuSp, false, false);
  two[1] = 2;  // two objects: the second at the next address
  two.insert(two.end(), {0x03, 0x01, 0x00});
  std::vector<uint8_t> other_ca = master.SingleCommandAsdu(kTuSp, false, false);
  other_ca[3] = 5;
  const struct Row {
    const char* what;
    std::vector<uint8_t> asdu;
    uint8_t cause;
    bool negative, test;
  } rows[] = {
      {"test bit", master.SingleCommandAsdu(kTuSp, false, false, 0x86), m::COT_ACTCON, false, true},
      {"test bit, double command", master.DoubleCommandAsdu(kTuDp, 2, false, 0x86), m::COT_ACTCON, false, true},
      {"two objects", two, m::COT_ACTCON, true, false},
      {"common address 5", other_ca, 46, true, false},
  };
  for (const Row& r : rows) {
    auto c = master.command(r.asdu);
    ASSERT_TRUE(c) << r.what << ": " << (master.errors.empty() ? "" : master.errors.back());
    EXPECT_EQ(c->cause, r.cause) << r.what;
    EXPECT_EQ(c->negative, r.negative) << r.what;
    EXPECT_EQ(c->test, r.test) << r.what;
    EXPECT_EQ(c->count, 1) << r.what;
    EXPECT_EQ(Core().Tx_arr[sp_].TextNow(), "1") << r.what;
    EXPECT_EQ(Core().Tx_arr[dp_].TextNow(), "0") << r.what;
  }
  EXPECT_EQ(master.link_errors, 0);
  EXPECT_TRUE(master.errors.empty()) << master.errors.front();
}

// Requests the station does not serve: each gets its standard refusal as class 1 data after
// the link ACK, mirrored with P/N, and nothing is executed or interrogated.
TEST_F(Iec101Channels, RequestsTheStationDoesNotServe) {
  StartOneAndInterrogate();
  Iec101Master& master = master_;
  ASSERT_TRUE(master.poll_until([&] { return !master.last_acd(); }, 10));
  using Bytes = std::vector<uint8_t>;
  Bytes gi_other = master.InterrogationAsdu();
  gi_other[3] = 2;
  Bytes gi_ioa = master.InterrogationAsdu();
  gi_ioa[4] = 5;
  Bytes broadcast_command = master.SingleCommandAsdu(kTuSp, false, false);
  broadcast_command[3] = 0xFF;
  const Bytes read = {m::C_RD_NA_1, 1, m::COT_REQ, 1, 0x01, 0x00};
  const Bytes setpoint = {m::C_SE_NC_1, 1, m::COT_ACT, 1, 0x10, 0x00, 0x00, 0x00, 0x20, 0x41, 0x00};
  const Bytes clock = {m::C_CS_NA_1, 1, m::COT_ACT, 1, 0x00, 0x00, 0, 0, 0, 0, 1, 1, 26};
  const struct Row {
    const char* what;
    Bytes asdu;
    uint8_t cause;
    int ca;
  } rows[] = {
      {"interrogation of another station", gi_other, m::COT_UNKNOWN_CA, 2},
      {"group interrogation", master.InterrogationAsdu(21), m::COT_ACTCON, 1},
      {"group 16 deactivated", master.InterrogationAsdu(36, m::COT_DEACT), m::COT_DEACTCON, 1},
      {"interrogation at object address 5", gi_ioa, m::COT_UNKNOWN_IOA, 1},
      {"broadcast single command", broadcast_command, m::COT_UNKNOWN_CA, 0xFF},
      {"read", read, m::COT_UNKNOWN_TYPE, 1},
      {"set-point", setpoint, m::COT_UNKNOWN_TYPE, 1},
      {"clock synchronisation", clock, m::COT_UNKNOWN_TYPE, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const size_t from = master.asdus.size();
    auto c = master.command(r.asdu);
    ASSERT_TRUE(c) << (master.errors.empty() ? "" : master.errors.back());
    EXPECT_EQ(c->cause, r.cause);
    EXPECT_TRUE(c->negative);
    EXPECT_EQ(c->ca, r.ca);
    EXPECT_EQ(c->raw.size(), r.asdu.size()) << "the whole ASDU comes back";
    ASSERT_TRUE(master.poll_until([&] { return !master.last_acd(); }, 5));
    EXPECT_EQ(master.count(m::M_SP_NA_1, m::COT_INROGEN, from), 0) << "no data";
    EXPECT_EQ(master.count(m::C_IC_NA_1, m::COT_ACTTERM, from), 0);
    EXPECT_EQ(Core().Tx_arr[sp_].TextNow(), "1");
  }
  // An interrogation of every station is answered as one of this station, with its address.
  const size_t from = master.asdus.size();
  Bytes gi_all = master.InterrogationAsdu();
  gi_all[3] = 0xFF;
  ASSERT_TRUE(master.send_user_data(gi_all));
  ASSERT_TRUE(master.poll_until([&] { return master.count(m::C_IC_NA_1, m::COT_ACTTERM, from) > 0; }, 20));
  EXPECT_EQ(master.count(m::C_IC_NA_1, m::COT_ACTCON, from), 1);
  EXPECT_EQ(master.count(m::M_SP_NA_1, m::COT_INROGEN, from), 1);
  for (size_t i = from; i < master.asdus.size(); ++i) EXPECT_EQ(master.asdus[i].ca, 1) << i;
  EXPECT_EQ(master.link_errors, 0);
  EXPECT_TRUE(master.errors.empty()) << master.errors.front();
}

// A deactivation right after an interrogation: both are confirmed, in order, and neither the
// interrogated data nor the termination follows.
TEST_F(Iec101Channels, InterrogationDeactivated) {
  StartOneAndInterrogate();
  Iec101Master& master = master_;
  const size_t from = master.asdus.size();
  ASSERT_TRUE(master.send_user_data(master.InterrogationAsdu()));
  ASSERT_TRUE(master.send_user_data(master.InterrogationAsdu(20, m::COT_DEACT)));
  for (int i = 0; i < 8; ++i) master.poll_next();
  EXPECT_EQ(master.count(m::C_IC_NA_1, m::COT_ACTCON, from), 1);
  EXPECT_EQ(master.count(m::C_IC_NA_1, m::COT_DEACTCON, from), 1);
  EXPECT_EQ(master.count(m::C_IC_NA_1, m::COT_ACTTERM, from), 0);
  for (size_t k = from; k < master.asdus.size(); ++k) EXPECT_NE(master.asdus[k].cause, m::COT_INROGEN);
  EXPECT_TRUE(master.errors.empty()) << master.errors.front();
}

// An echo of the station's own reply is no request; a broken header that announces a long
// frame is dropped once the line falls silent; of two requests written at once only the last
// is answered.
TEST_F(Iec101Channels, EchoesBrokenHeadersAndBurstsOnTheLine) {
  StartOneAndInterrogate();
  Iec101Master& master = master_;
  namespace m101 = tamrel::test::m101;
  for (const char* echo : {"10 0B 01 0C 16", "10 00 01 01 16", "68 09 09 68 08 01 46 01 04 01 00 00 02 57 16"})
    EXPECT_FALSE(master.send_raw(m101::Bytes(echo), 200)) << echo;
  // The line stays silent for longer than the 50 ms that end a frame in assembly.
  EXPECT_FALSE(master.send_raw(m101::Bytes("68 F0 F0 68"), 150));
  auto s = master.request_status();
  ASSERT_TRUE(s);
  EXPECT_EQ(m101::Hex(s->raw), "10 0B 01 0C 16");
  auto r = master.send_raw(m101::Bytes("10 49 01 4A 16 10 49 01 4A 16"));
  ASSERT_TRUE(r);
  EXPECT_EQ(m101::Hex(r->raw), "10 0B 01 0C 16");
  // A second reply would show up as an unasked frame at the next exchange.
  ASSERT_TRUE(master.request_status());
  EXPECT_TRUE(master.errors.empty()) << master.errors.front();
}

TEST_F(Iec101Channels, TwoChannelsBothReportOneChange) {
  PtyPair a, b;
  ASSERT_TRUE(a.ok() && b.ok());
  Start({Iec101ChannelCfg(a.name, 1), Iec101ChannelCfg(b.name, 7)});
  Iec101Master ma, mb({7, 1, {1, 1, 2}, 7, 1000});
  ma.attach(a.master);
  mb.attach(b.master);
  for (Iec101Master* m : {&ma, &mb}) {
    ASSERT_TRUE(m->link_start());
    ASSERT_TRUE(m->interrogation());
    ASSERT_EQ(m->points.size(), 3u);
  }
  Store(me_, "99.5");
  for (Iec101Master* m : {&ma, &mb}) {
    ASSERT_TRUE(m->poll(2));
    EXPECT_EQ(m->points[kIoaMe].value, 99.5);
    EXPECT_EQ(m->points[kIoaMe].cause, m::COT_SPONT);
    EXPECT_TRUE(m->errors.empty()) << m->errors.front();
  }
}

TEST_F(Iec101Channels, ExchangeLog) {
  ASSERT_TRUE(pty_.ok());
  Start({Iec101ChannelCfg(pty_.name, 1)});
  Save_obmen_101_flag = true;  // the channel start cleared it
  Iec101Master& master = master_;
  master.attach(pty_.master);
  ASSERT_TRUE(master.request_status());
  ASSERT_TRUE(master.poll(2));
  // The channel writes its last lines after the reply has gone out.
  EXPECT_TRUE(WaitFor([&] { return dir_.Read("iec101_1.txt").find("$TX:  10 09") != std::string::npos; }));
  Save_obmen_101_flag = false;
  std::ifstream in(dir_.file("iec101_1.txt"), std::ios::binary);
  std::vector<std::string> texts;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ASSERT_GT(line.size(), 24u);
    EXPECT_EQ(line[2], '-');  // dd-mm-yyyy hh:nn:ss.zzz
    EXPECT_EQ(line[19], '.');
    texts.push_back(line.substr(24));
  }
  const std::vector<std::string> want = {
      "<- 10 49 01 4A 16 ",
      "Len_READ_BUFF > 0",
      "#RX:  10 49 01 4A 16 #RX: [ADDR=1,FCV=0,FCB=0,PRM=1]",
      "before send",
      "before SendText_arr_101",
      "after SendText_arr_101",
      "$TX:  10 0B 01 0C 16 $TX: [ADDR=1,DFC=0,ACD=0,PRM=0]",
      "<- 10 7B 01 7C 16 ",
      "Len_READ_BUFF > 0",
      "#RX:  10 7B 01 7C 16 #RX: [ADDR=1,FCV=1,FCB=1,PRM=1]",
      "before send",
      "before SendText_arr_101",
      "after SendText_arr_101",
      "$TX:  10 09 01 0A 16 $TX: [ADDR=1,DFC=0,ACD=0,PRM=0]",
  };
  EXPECT_EQ(texts, want);
}

TEST_F(Iec101Channels, PortThatCannotBeOpened) {
  TProjectConfig& cfg = MutableConfig();
  cfg.Kol_iec101_slave = 1;
  cfg.iec101_slave_cfg = {TIEC101_slave_cfg{}, Iec101ChannelCfg("/dev/tamrel-no-such-tty", 1)};
  Core().Kol_iec101_slave = 1;
  slave_.Start_101_slave();
  EXPECT_TRUE(slave_.Slave101Started());
  const std::string want = "IEC 101: канал 1 \"line 1\": порт не открыт";
  EXPECT_TRUE(WaitFor([&] {
    return Cp1251ToUtf8(dir_.Read("log_service.txt")).find(want) != std::string::npos;
  })) << Cp1251ToUtf8(dir_.Read("log_service.txt"));
  EXPECT_FALSE(slave_.ChannelRunning(1));
  Store(me_, "1");  // the hook finds no running channel
  slave_.Stop_101_slave();
  EXPECT_EQ(slave_.ChannelCount(), 0);
}

// A port that appears after the start (an adapter plugged in later, a pty made later) is
// opened by its name within a second and served; its points followed the values meanwhile.
TEST_F(Iec101Channels, APortThatAppearsAfterTheStartIsServed) {
  const std::string link = dir_.file("tty_late");
  TProjectConfig& cfg = MutableConfig();
  cfg.Kol_iec101_slave = 1;
  cfg.iec101_slave_cfg = {TIEC101_slave_cfg{}, Iec101ChannelCfg(link, 1)};
  Core().Kol_iec101_slave = 1;
  slave_.Start_101_slave();
  EXPECT_TRUE(WaitFor([&] {
    return Cp1251ToUtf8(dir_.Read("log_service.txt")).find("порт не открыт") != std::string::npos;
  }));
  EXPECT_FALSE(slave_.ChannelRunning(1));
  Store(me_, "33.5");
  PtyPair late;
  ASSERT_TRUE(late.ok());
  ASSERT_EQ(::symlink(late.name.c_str(), link.c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return slave_.ChannelRunning(1); }, std::chrono::milliseconds(5000)));
  master_.attach(late.master);
  ASSERT_TRUE(master_.link_start());
  ASSERT_TRUE(master_.interrogation());
  EXPECT_EQ(master_.points[kIoaMe].value, 33.5);
  const std::string log = Cp1251ToUtf8(dir_.Read("log_service.txt"));
  EXPECT_EQ(log.find("порт не открыт"), log.rfind("порт не открыт")) << "logged once";
  EXPECT_NE(log.find("IEC 101: канал 1 \"line 1\": порт открыт"), std::string::npos) << log;
  EXPECT_TRUE(master_.errors.empty()) << master_.errors.front();
}

// An address wider than its configured field is logged once at start with what it goes out
// as: the command addresses 0x0102 and 0x0201 in a one-octet object address, link address 300
// in one octet.
TEST_F(Iec101Channels, AddressesCutToTheirWidthAreLoggedAtStart) {
  ASSERT_TRUE(pty_.ok());
  TIEC101_slave_cfg c = Iec101ChannelCfg(pty_.name, 300);
  c.sz_InfObjAddress = 1;
  Start({c});
  const std::string log = Cp1251ToUtf8(dir_.Read("log_service.txt"));
  for (const char* line : {"адрес канального уровня 300 не умещается в 1 октет(а), передаётся как 44",
                           "общий адрес 300 не умещается в 1 октет(а), передаётся как 44",
                           "адрес команды тега sp 258 не умещается в 1 октет(а), передаётся как 2",
                           "адрес команды тега dp 513 не умещается в 1 октет(а), передаётся как 1"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(log.find("тега me"), std::string::npos) << "16 fits";
}

TEST(Iec101Slave, StopIsSafeWithoutStart) {
  Iec101Slave s;
  s.Stop_101_slave();
  EXPECT_FALSE(s.Slave101Started());
  EXPECT_FALSE(Consumers().iec101.IsSet());
}

// Two threads store values while the master polls; afterwards the master's image holds the
// last value of each tag: no change is lost between the hook and the data frames.
TEST_F(Iec101Channels, ValueHookAgainstAPollingMaster) {
  StartOneAndInterrogate();
  Iec101Master& master = master_;
  std::atomic<bool> done{false};
  std::atomic<int> polls{0};
  constexpr int kStores = 400;
  // The stores begin once the master polls, so that the two meet on a loaded machine too.
  auto polling = [&] {
    while (polls.load() == 0) std::this_thread::yield();
  };
  std::thread measure([&] {
    polling();
    for (int i = 1; i <= kStores; ++i) Store(me_, std::to_string(i));
  });
  std::thread discrete([&] {
    polling();
    for (int i = 1; i <= kStores; ++i) Store(sp_, (i & 1) ? "0" : "1");
  });
  std::thread stop_polling([&] {
    measure.join();
    discrete.join();
    done = true;
  });
  while (!done) {
    master.poll_next();
    ++polls;
  }
  stop_polling.join();
  // Every change of the discrete tag is an event of its own: up to 400 of them wait.
  ASSERT_TRUE(master.poll_until([&] {
    return master.points[kIoaMe].value == kStores && master.points[kIoaSp].value == 1 && !master.last_acd();
  }, 100));
  EXPECT_GT(polls.load(), 0);
  EXPECT_TRUE(master.errors.empty()) << master.errors.front();
}

}  // namespace
}  // namespace tamrel::iec101
