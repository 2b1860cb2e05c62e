// The IEC 104 server end to end: the server objects on a real loopback socket and main loop
// with its 60 ms and 200 ms timers, project settings and tags, and the independent test
// master. Values enter through the value entry and commands leave through the command entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/codepage.h"
#include "core/config.h"
#include "core/discrete_events.h"
#include "core/consumers.h"
#include "core/tag.h"
#include "core/value_path.h"
#include "core/value_texts.h"
#include "host/link_thread.h"
#include "iec104/iec104_slave.h"
#include "platform/loop.h"
#include "platform/tcp_server.h"
#include "platform/timer.h"
#include "tests/support/event_check.h"
#include "tests/support/iec104_master.h"
#include "tests/support/tag_fixture.h"
#include "tests/support/wait.h"

namespace tamrel {
namespace {

namespace m = test::m104;
using test::Iec104Master;

constexpr int kCa = 7;

// The server as the service host runs it: main loop thread, listening socket, two timers.
class ServerRig {
 public:
  explicit ServerRig(TArmClients* clients) {
    loop_thread_ = std::thread([this] { loop_.run(); });
    Iec104SlaveEnv env;
    env.loop = &loop_;
    env.socket = &socket_;
    env.bind_address = "127.0.0.1";
    env.service_ready = [] { return true; };
    env.save_log = [] { return false; };
    env.clients = clients;
    env.enable_timers = [this](bool on) {
      command_timer_.set_enabled(on);
      show_timer_.set_enabled(on);
    };
    slave_ = std::make_unique<Iec104Slave>(std::move(env));
    socket_.set_events({[this](platform::ConnId id, const std::string& a) { slave_->ClientConnect(id, a); },
                        [this](platform::ConnId id, const std::string& b) { slave_->ClientRead(id, b); },
                        [this](platform::ConnId id) { slave_->ClientDisconnect(id); }});
  }
  ~ServerRig() {
    slave_->Stop_IEC_104_Slave();
    command_timer_.disable();
    show_timer_.disable();
    socket_.deactivate();
    loop_.shutdown();
    loop_thread_.join();
    Consumers().iec104.Set(nullptr);
  }
  void Start() { slave_->Start_IEC_104_Slave(); }
  uint16_t Port() const { return static_cast<uint16_t>(socket_.local_port()); }
  Iec104Slave& Slave() { return *slave_; }
  // Runs fn on the main loop.
  void OnLoop(const std::function<void()>& fn) { loop_.sync(fn); }
  platform::Loop& Loop() { return loop_; }

 private:
  platform::Loop loop_;
  std::thread loop_thread_;
  platform::TcpServerSocket socket_{loop_};
  std::unique_ptr<Iec104Slave> slave_;
  platform::Timer command_timer_{loop_, 60, [this] { slave_->TimerCommand_IEC_104(); }};
  platform::Timer show_timer_{loop_, 200, [this] { slave_->TimerShow_IEC_104(); }};
};

// Records the writes the command entry hands to the OPC DA client.
class OpcDaSpy : public IOpcDaWriter {
 public:
  void Set_New_Value(const std::string& name, const std::string& value, bool) override {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(name + "=" + value);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

class Iec104EndToEnd : public test::TagTableTest {
 public:
  Iec104EndToEnd() {
    MutableConfig() = TProjectConfig{};
    TProjectConfig& c = MutableConfig();
    c.IEC104_slave_enabled = true;
    c.IEC104_port = 0;
    c.IEC104_k = 12;
    c.IEC104_w = 8;
    c.IEC104_t0 = 30;
    c.IEC104_t1 = 15;
    c.IEC104_t2 = 10;
    c.IEC104_t3 = 20;
    c.StationAddress = kCa;
  }
  ~Iec104EndToEnd() override {
    rig_.reset();
    MutableConfig() = TProjectConfig{};
  }

  // A tag served as a single (type_ts 1), double (2) or pair (3) point, or a measurement
  // (analog true); ctrl is its command address (0: none).
  int Tag(const std::string& name, int ioa, bool analog, int type_ts = 1, int ctrl = 0, uint8_t slot = kSlotInternal,
          bool in_table = true) {
    const int n = AddTag(name, slot);
    Tx2& t = Core().Tx_arr[n];
    t.Napravl_retrans_IEC_or_ModBus = 1;
    t.MB_TypeReg = analog ? 4 : 1;
    t.MB_NomerReg = ioa;
    t.IEC_Type_TS = analog ? 0 : type_ts;
    if (in_table) {
      TMBConnections e;
      e.Name_Perem = name;
      e.Nomer_Reg = ioa;
      e.ADDR_TU_IEC104 = ctrl;
      e.Type_Inf_TS = type_ts;
      TProjectConfig& c = MutableConfig();
      if (analog) {
        c.MB_connections_TIT.push_back(e);
        c.Kol_MB_connections_TIT++;
      } else {
        c.MB_connections_TS.push_back(e);
        c.Kol_MB_connections_TS++;
      }
    }
    return n;
  }
  void StartServer(TArmClients* clients) {
    Load();
    Core().IEC104_slave_enabled = true;
    Core().Service_started = true;
    rig_ = std::make_unique<ServerRig>(clients);
    rig_->Start();
    ASSERT_GT(rig_->Port(), 0);
  }
  void Store(int n, const std::string& text, TDateTime src = 0) {
    Set_val_from_source(Core().Tx_arr[n].perem, n, text, 192, src, Now());
  }
  bool Connect(Iec104Master& mst, const std::string& from = "127.0.0.1") {
    return mst.connect(rig_->Port(), from);
  }
  static bool IsTerm(const m::Apdu& a) {
    return a.asdu && a.asdu->type == m::C_IC_NA_1 && a.asdu->cause == m::COT_ACTTERM;
  }
  // STARTDT, then the interrogation up to its termination; the interrogation replies.
  std::vector<m::Asdu> Interrogate(Iec104Master& mst) {
    EXPECT_TRUE(mst.startdt());
    EXPECT_TRUE(mst.wait_for([](const m::Apdu& a) { return a.kind == m::FrameKind::U && a.ucode == m::STARTDT_CON; }, 3000));
    EXPECT_TRUE(mst.interrogation(kCa));
    auto frames = mst.collect(IsTerm, 5000);
    EXPECT_FALSE(mst.timed_out()) << "no interrogation termination";
    std::vector<m::Asdu> out;
    for (const auto& f : frames)
      if (f.asdu && (f.asdu->cause == 20 || f.asdu->type == m::C_IC_NA_1)) out.push_back(*f.asdu);
    return out;
  }
  // A master connected, its data transfer started and its interrogation answered, and the
  // changes every point owes after the start taken in.
  void ConnectAndInterrogate(Iec104Master& mst) {
    ASSERT_TRUE(Connect(mst));
    Interrogate(mst);
    mst.collect_for(300);
  }
  // The line comes into "iec104_log.txt", once.
  void ExpectLoggedOnce(const std::string& line) {
    EXPECT_TRUE(test::WaitFor([&] { return Cp1251ToUtf8(dir_.Read("iec104_log.txt")).find(line) != std::string::npos; }));
    const std::string log = Cp1251ToUtf8(dir_.Read("iec104_log.txt"));
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  }
  // The first ASDU with that type and cause that holds ioa.
  static std::optional<m::Asdu> WaitObject(Iec104Master& mst, uint8_t type, uint8_t cause, uint32_t ioa,
                                           int timeout_ms = 3000) {
    std::optional<m::Asdu> found;
    mst.wait_for(
        [&](const m::Apdu& a) {
          if (!a.asdu || a.asdu->type != type || a.asdu->cause != cause) return false;
          for (const auto& o : a.asdu->objects)
            if (o.ioa == ioa) {
              found = a.asdu;
              return true;
            }
          return false;
        },
        timeout_ms);
    return found;
  }
  static const m::InfoObject* Obj(const m::Asdu& a, uint32_t ioa) {
    for (const auto& o : a.objects)
      if (o.ioa == ioa) return &o;
    return nullptr;
  }

  TArmClients clients_;
  std::unique_ptr<ServerRig> rig_;
};

TEST_F(Iec104EndToEnd, InterrogationReturnsEveryPointWithItsTypeValueAndQuality) {
  const int sp_on = Tag("sp_on", 101, false);
  const int sp_off = Tag("sp_off", 102, false);
  const int sp_bad = Tag("sp_bad", 103, false);
  const int dp = Tag("dp", 201, false, 2);
  const int pair_d = Tag("pair_d", 202, false, 3);
  const int pair_i = Tag("pair_i", 203, false, 3, 0, kSlotInternal, false);
  Core().Tx_arr[pair_i].IEC_Type_Invers = 1;
  Core().Tx_arr[pair_i].IEC_Nomer_pryamoj = pair_d;
  Core().Tx_arr[pair_i].MB_NomerReg = 202;  // the pairing gives the inverse tag its direct tag's point
  const int me = Tag("me", 301, true);
  const int me_bad = Tag("me_bad", 302, true);
  const int never = Tag("never", 303, true);
  StartServer(&clients_);
  Store(sp_on, "1");
  Store(sp_off, "0");
  Store(sp_bad, "??");
  Store(dp, "1");
  Store(pair_d, "1");
  Store(pair_i, "0");
  Store(me, "12.5");
  Store(me_bad, "abc");
  (void)never;

  Iec104Master mst;
  ASSERT_TRUE(Connect(mst));
  auto replies = Interrogate(mst);
  ASSERT_GE(replies.size(), 2u);
  EXPECT_EQ(replies.front().cause, m::COT_ACTCON);
  EXPECT_EQ(replies.back().cause, m::COT_ACTTERM);
  struct Want {
    uint32_t ioa;
    uint8_t type;
    double value;
    uint8_t quality;
  };
  const Want want[] = {
      {101, m::M_SP_NA_1, 1, 0},    {102, m::M_SP_NA_1, 0, 0},    {103, m::M_SP_NA_1, 0, 0x80},
      {201, m::M_DP_NA_1, 2, 0},    {202, m::M_DP_NA_1, 2, 0},    {301, m::M_ME_NC_1, 12.5, 0},
      {302, m::M_ME_NC_1, 0, 0x80}, {303, m::M_ME_NC_1, 0, 0x80},
  };
  for (const Want& w : want) {
    SCOPED_TRACE(w.ioa);
    const m::InfoObject* found = nullptr;
    int times = 0;
    for (const auto& a : replies) {
      if (a.cause != 20) continue;
      if (const auto* o = Obj(a, w.ioa)) {
        EXPECT_EQ(a.type, w.type);
        EXPECT_EQ(a.ca, kCa);
        found = o;
        ++times;
      }
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(times, 1);
    EXPECT_EQ(found->value, w.value);
    EXPECT_EQ(found->quality, w.quality);
    EXPECT_FALSE(found->time.has_value());
  }
  EXPECT_TRUE(mst.errors().empty()) << mst.errors().front();
}

TEST_F(Iec104EndToEnd, AStoredValueArrivesSpontaneouslyWithItsSourceTime) {
  const int sp = Tag("sp", 101, false);
  const int dp = Tag("dp", 201, false, 2);
  const int me = Tag("me", 301, true);
  StartServer(&clients_);
  Iec104Master mst;
  ASSERT_TRUE(Connect(mst));
  Interrogate(mst);
  mst.collect_for(300);  // the changes every point owes after the start

  struct Case {
    int n;
    std::string text;
    uint8_t type;
    uint32_t ioa;
    double value;
  };
  const Case cases[] = {{sp, "1", m::M_SP_TB_1, 101, 1}, {sp, "0", m::M_SP_TB_1, 101, 0},
                        {dp, "1", m::M_DP_TB_1, 201, 2}, {dp, "0", m::M_DP_TB_1, 201, 1},
                        {me, "-3.25", m::M_ME_TF_1, 301, -3.25}};
  TDateTime src = EncodeDateTime(2026, 5, 6, 7, 8, 9, 123);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " at " + std::to_string(c.ioa));
    src += OneSecond;
    Store(c.n, c.text, src);
    auto a = WaitObject(mst, c.type, m::COT_SPONT, c.ioa);
    ASSERT_TRUE(a.has_value());
    const auto* o = Obj(*a, c.ioa);
    EXPECT_EQ(o->value, c.value);
    EXPECT_EQ(o->quality, 0);
    ASSERT_TRUE(o->time.has_value());
    EXPECT_EQ(*o->time, m::DateTimeToCp56Fields(src));
  }
  EXPECT_TRUE(mst.errors().empty()) << mst.errors().front();
}

// The spontaneous objects (cause 3) of the given types, in the order they arrive, until
// `count` have come or the time runs out.
std::vector<test::ReceivedEvent> SpontaneousObjects(Iec104Master& mst, std::vector<uint8_t> types, size_t count,
                                                    int timeout_ms = 5000) {
  std::vector<test::ReceivedEvent> out;
  mst.collect(
      [&](const m::Apdu& a) {
        if (a.asdu && a.asdu->cause == m::COT_SPONT &&
            std::find(types.begin(), types.end(), a.asdu->type) != types.end())
          for (const auto& o : a.asdu->objects) out.emplace_back(a.asdu->type, o);
        return out.size() >= count;
      },
      timeout_ms);
  return out;
}

// A trip, reclose and trip stored within one step of the sender reach every master as three
// events in order, each with its own state and time; so do the changes of a double point
// between them.
TEST_F(Iec104EndToEnd, EveryDiscreteChangeReachesEveryMasterAsItsOwnEvent) {
  const int sp = Tag("brk", 101, false);
  const int dp = Tag("dsc", 201, false, 2);
  StartServer(&clients_);
  Iec104Master a, b;
  for (Iec104Master* m : {&a, &b}) {
    ASSERT_TRUE(Connect(*m));
    Interrogate(*m);
  }
  for (Iec104Master* m : {&a, &b}) m->collect_for(300);
  const TDateTime t0 = EncodeDateTime(2026, 5, 6, 7, 8, 9, 100);
  const TDateTime ms10 = OneSecond / 100;
  struct Change {
    int n;
    const char* text;
    uint8_t type;
    uint32_t ioa;
    double value;
  } changes[] = {{sp, "1", m::M_SP_TB_1, 101, 1}, {sp, "0", m::M_SP_TB_1, 101, 0},
                 {dp, "1", m::M_DP_TB_1, 201, 2}, {sp, "1", m::M_SP_TB_1, 101, 1},
                 {dp, "0", m::M_DP_TB_1, 201, 1}};
  // All on the main loop at once: no transmission step runs between them.
  rig_->OnLoop([&] {
    for (size_t i = 0; i < std::size(changes); ++i) Store(changes[i].n, changes[i].text, t0 + i * ms10);
  });
  for (Iec104Master* m : {&a, &b}) {
    std::vector<test::ExpectedEvent> want;
    for (size_t i = 0; i < std::size(changes); ++i)
      want.push_back({changes[i].type, changes[i].ioa, changes[i].value, t0 + i * ms10});
    test::ExpectEvents(SpontaneousObjects(*m, {m::M_SP_TB_1, m::M_DP_TB_1}, std::size(changes)), want);
    // Nothing more: the change bits the events marked went with them.
    EXPECT_TRUE(SpontaneousObjects(*m, {m::M_SP_TB_1, m::M_DP_TB_1}, 1, 400).empty());
    EXPECT_TRUE(m->errors().empty()) << m->errors().front();
  }
}

// More changes than the queue holds: the oldest go, the loss is logged once with its count,
// and the point's latest state still arrives as the last event.
TEST_F(Iec104EndToEnd, AnEventQueueOverflowDropsTheOldestAndLogsOnce) {
  const int sp = Tag("brk", 101, false);
  StartServer(&clients_);
  Iec104Master mst;
  ConnectAndInterrogate(mst);
  constexpr int kChanges = static_cast<int>(DiscreteEventQueue::kCapacity) + 7;
  const TDateTime t0 = EncodeDateTime(2026, 5, 6, 7, 8, 9, 0);
  rig_->OnLoop([&] {
    for (int i = 1; i <= kChanges; ++i) Store(sp, i % 2 ? "1" : "0", t0 + i * (OneSecond / 1000));
  });
  const auto got = SpontaneousObjects(mst, {m::M_SP_TB_1}, DiscreteEventQueue::kCapacity, 20000);
  ASSERT_EQ(got.size(), DiscreteEventQueue::kCapacity);
  EXPECT_EQ(*got.front().second.time, m::DateTimeToCp56Fields(t0 + 8 * (OneSecond / 1000)));
  EXPECT_EQ(got.back().second.value, kChanges % 2 ? 1 : 0);
  EXPECT_EQ(*got.back().second.time, m::DateTimeToCp56Fields(t0 + kChanges * (OneSecond / 1000)));
  EXPECT_TRUE(SpontaneousObjects(mst, {m::M_SP_TB_1}, 1, 400).empty());
  ExpectLoggedOnce("очередь событий переполнена, старые события отброшены: 7");
  EXPECT_TRUE(mst.errors().empty()) << mst.errors().front();
}

// A master that stops data transfer keeps the events waiting for it: after its next STARTDT
// every one arrives, in order, each with its own state and time. Events still waiting when
// the connection closes are counted in a loss line. The master refuses any I-frame sent while
// data transfer is stopped.
TEST_F(Iec104EndToEnd, StopdtKeepsTheWaitingEventsAndACloseCountsThem) {
  const int sp = Tag("brk", 101, false);
  StartServer(&clients_);
  Iec104Master mst;
  ConnectAndInterrogate(mst);
  // Unacknowledged, the window of 12 I-frames takes 15 events each; the rest wait behind it.
  constexpr size_t kInWindow = 12 * 15;
  auto all_acknowledged = [&] {
    mst.set_ack_policy(Iec104Master::AckPolicy::Manual);
    EXPECT_TRUE(mst.send_ack());
    return test::WaitFor([&] {
      int sent = -1;
      rig_->OnLoop([&] { sent = rig_->Slave().Pool()->ListServ104[0]->s_APDUBuf.Count(); });
      return sent == 0;
    });
  };
  ASSERT_TRUE(all_acknowledged());
  const TDateTime t0 = EncodeDateTime(2026, 5, 6, 7, 8, 9, 0);
  const TDateTime ms = OneSecond / 1000;
  std::vector<test::ExpectedEvent> want;
  auto store = [&](int count) {
    const size_t first = want.size();
    rig_->OnLoop([&] {
      for (int i = 0; i < count; ++i) {
        const size_t k = first + static_cast<size_t>(i);
        Store(sp, k % 2 ? "0" : "1", t0 + static_cast<double>(k) * ms);
      }
    });
    for (int i = 0; i < count; ++i) {
      const size_t k = first + static_cast<size_t>(i);
      want.push_back({m::M_SP_TB_1, 101, k % 2 ? 0.0 : 1.0, t0 + static_cast<double>(k) * ms});
    }
  };
  store(500);
  auto got = SpontaneousObjects(mst, {m::M_SP_TB_1}, kInWindow);
  ASSERT_EQ(got.size(), kInWindow);
  ASSERT_TRUE(mst.stopdt());
  ASSERT_TRUE(mst.wait_for([](const m::Apdu& a) { return a.kind == m::FrameKind::U && a.ucode == m::STOPDT_CON; }, 3000));
  ASSERT_TRUE(mst.send_ack());
  EXPECT_TRUE(SpontaneousObjects(mst, {m::M_SP_TB_1}, 1, 300).empty()) << "data sent while stopped";
  mst.set_ack_policy(Iec104Master::AckPolicy::AfterW);
  ASSERT_TRUE(mst.startdt());
  const auto rest = SpontaneousObjects(mst, {m::M_SP_TB_1}, want.size() - got.size(), 10000);
  got.insert(got.end(), rest.begin(), rest.end());
  test::ExpectEvents(got, want);
  EXPECT_TRUE(SpontaneousObjects(mst, {m::M_SP_TB_1}, 1, 400).empty());

  // 300 more while the window is not acknowledged, then the master goes: 120 never left.
  ASSERT_TRUE(all_acknowledged());
  store(300);
  EXPECT_EQ(SpontaneousObjects(mst, {m::M_SP_TB_1}, kInWindow).size(), kInWindow);
  EXPECT_TRUE(mst.errors().empty()) << mst.errors().front();
  mst.close();
  ExpectLoggedOnce("соединение закрыто, неотправленные события отброшены: 120");
}

// A measured value beyond the 32-bit float range reaches the master as the largest float of
// its sign with the overflow bit, never as a good infinity.
TEST_F(Iec104EndToEnd, AMeasurementBeyondTheFloatRangeGoesWithOverflow) {
  const int me = Tag("me", 301, true);
  StartServer(&clients_);
  Iec104Master mst;
  ConnectAndInterrogate(mst);
  const double kMax = std::numeric_limits<float>::max();
  const struct {
    const char* text;
    double value;
    uint8_t quality;
  } cases[] = {{"1E300", kMax, 0x01}, {"-1E300", -kMax, 0x01}, {"3.5E38", kMax, 0x01},
               {"3E38", static_cast<double>(3e38f), 0}, {"-12.5", -12.5, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Store(me, c.text);
    auto a = WaitObject(mst, m::M_ME_TF_1, m::COT_SPONT, 301);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(Obj(*a, 301)->value, c.value);
    EXPECT_EQ(Obj(*a, 301)->quality, c.quality);
  }
  Store(me, "1E300");
  ASSERT_TRUE(WaitObject(mst, m::M_ME_TF_1, m::COT_SPONT, 301).has_value());
  const auto gi = Interrogate(mst);
  bool seen = false;
  for (const auto& a : gi)
    if (const auto* o = Obj(a, 301)) {
      seen = true;
      EXPECT_EQ(o->value, kMax);
      EXPECT_EQ(o->quality, 0x01);
    }
  EXPECT_TRUE(seen);
  EXPECT_TRUE(mst.errors().empty()) << mst.errors().front();
}

TEST_F(Iec104EndToEnd, WithoutTimeSwitchesChangesGoUntagged) {
  MutableConfig().IEC104_TS_without_time = true;
  MutableConfig().IEC104_TIT_without_time = true;
  const int sp = Tag("sp", 101, false);
  const int dp = Tag("dp", 201, false, 2);
  const int me = Tag("me", 301, true);
  StartServer(&clients_);
  Iec104Master mst;
  ConnectAndInterrogate(mst);
  Store(sp, "1");
  ASSERT_TRUE(WaitObject(mst, m::M_SP_NA_1, m::COT_SPONT, 101).has_value());
  Store(dp, "1");
  ASSERT_TRUE(WaitObject(mst, m::M_DP_NA_1, m::COT_SPONT, 201).has_value());
  Store(me, "2");
  ASSERT_TRUE(WaitObject(mst, m::M_ME_NC_1, m::COT_SPONT, 301).has_value());
}

TEST_F(Iec104EndToEnd, CommandsAreConfirmedExecutedAndComeBack) {
  Tag("sw", 101, false, 1, 5101);
  Tag("brk", 201, false, 2, 5201);
  Tag("sp_set", 301, true, 0, 5301);
  Tag("opc_sw", 102, false, 1, 5102, kSlotOpcDa);
  OpcDaSpy opc;
  StartServer(&clients_);
  Consumers().opc_da.Set(&opc);
  Iec104Master mst;
  ConnectAndInterrogate(mst);

  auto confirmed = [&](uint8_t type, uint8_t cause, bool negative) {
    auto f = mst.wait_for([&](const m::Apdu& a) { return a.asdu && a.asdu->type == type && a.asdu->cause == cause; }, 3000);
    return f.has_value() && f->asdu->negative == negative;
  };
  // Single command: select, then execute; the internal tag's new value comes back.
  ASSERT_TRUE(mst.single_command(kCa, 5101, true, true));
  EXPECT_TRUE(confirmed(m::C_SC_NA_1, m::COT_ACTCON, false));
  ASSERT_TRUE(mst.single_command(kCa, 5101, true, false));
  EXPECT_TRUE(confirmed(m::C_SC_NA_1, m::COT_ACTCON, false));
  auto back = WaitObject(mst, m::M_SP_TB_1, m::COT_SPONT, 101);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(Obj(*back, 101)->value, 1.0);
  EXPECT_EQ(Core().Tx_arr[1].TextNow(), "1");

  // Double command on.
  ASSERT_TRUE(mst.double_command(kCa, 5201, 2, true));
  EXPECT_TRUE(confirmed(m::C_DC_NA_1, m::COT_ACTCON, false));
  ASSERT_TRUE(mst.double_command(kCa, 5201, 2, false));
  EXPECT_TRUE(confirmed(m::C_DC_NA_1, m::COT_ACTCON, false));
  back = WaitObject(mst, m::M_DP_TB_1, m::COT_SPONT, 201);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(Obj(*back, 201)->value, 2.0);

  // Set-point.
  ASSERT_TRUE(mst.setpoint_float(kCa, 5301, 12.5f, true));
  EXPECT_TRUE(confirmed(m::C_SE_NC_1, m::COT_ACTCON, false));
  ASSERT_TRUE(mst.setpoint_float(kCa, 5301, 12.5f, false));
  EXPECT_TRUE(confirmed(m::C_SE_NC_1, m::COT_ACTCON, false));
  back = WaitObject(mst, m::M_ME_TF_1, m::COT_SPONT, 301);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(Obj(*back, 301)->value, 12.5);
  EXPECT_EQ(Core().Tx_arr[3].TextNow(), "12.5");

  // A tag of an OPC DA server: the command goes to its writer.
  ASSERT_TRUE(mst.single_command(kCa, 5102, false, false));
  EXPECT_TRUE(confirmed(m::C_SC_NA_1, m::COT_ACTCON, false));
  for (int i = 0; i < 50 && opc.Calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(opc.Calls(), std::vector<std::string>{"opc_sw=0"});

  // Deactivation: confirmed with cause 9, nothing executed.
  ASSERT_TRUE(mst.single_command(kCa, 5101, false, false, m::COT_DEACT));
  EXPECT_TRUE(confirmed(m::C_SC_NA_1, m::COT_DEACTCON, false));
  // Invalid DCS: negative confirmation.
  ASSERT_TRUE(mst.double_command(kCa, 5201, 3, false));
  EXPECT_TRUE(confirmed(m::C_DC_NA_1, m::COT_ACTCON, true));
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  EXPECT_EQ(Core().Tx_arr[1].TextNow(), "1") << "the deactivated command ran";
  Consumers().opc_da.Set(nullptr);
  EXPECT_TRUE(mst.errors().empty()) << mst.errors().front();
}

TEST_F(Iec104EndToEnd, AMasterSendingEveryFiveSecondsIsAcknowledgedWithinT2OfItsFirstFrame) {
  // Monitor-direction data from a master gets no I-frame back, so only an S-frame
  // acknowledges it. The link timers run on the fake clock; the 60 ms step on the real one.
  Tag("sp", 101, false);
  StartServer(&clients_);
  Iec104Master mst;
  ASSERT_TRUE(Connect(mst));
  mst.set_ack_policy(Iec104Master::AckPolicy::Manual);
  ASSERT_TRUE(mst.startdt());
  // The change the point owes after the start, acknowledged.
  ASSERT_TRUE(WaitObject(mst, m::M_SP_TB_1, m::COT_SPONT, 101).has_value());
  ASSERT_TRUE(mst.send_ack());
  std::vector<uint8_t> unanswered = m::AsduHeader(m::M_SP_NA_1, 1, m::COT_SPONT, kCa);
  m::PutIoa(unanswered, 101);
  unanswered.push_back(0x01);
  auto s_frames = [&](int ms) {
    std::vector<m::Apdu> s;
    for (auto& a : mst.collect_for(ms))
      if (a.kind == m::FrameKind::S) s.push_back(a);
    return s;
  };
  ASSERT_TRUE(s_frames(200).empty());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(mst.send_asdu(unanswered));
      EXPECT_TRUE(s_frames(200).empty()) << "frame " << i << ": no acknowledgement due yet";
      if (i < 2) clock_.AdvanceMs(5000);
    }
    // t2 (10 s) of the first frame of the round has run out.
    clock_.AdvanceMs(1);
    auto s = s_frames(300);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].nr, mst.vs());
    clock_.AdvanceMs(4999);
  }
  EXPECT_TRUE(mst.errors().empty()) << mst.errors().front();
}

TEST_F(Iec104EndToEnd, FourteenMastersEachGetTheirInterrogation) {
  for (int i = 0; i < 20; ++i) Tag("t" + std::to_string(i), 100 + i, i >= 10);
  StartServer(&clients_);
  std::vector<std::unique_ptr<Iec104Master>> masters;
  for (int i = 0; i < 14; ++i) {
    masters.push_back(std::make_unique<Iec104Master>());
    ASSERT_TRUE(Connect(*masters.back(), "127.0.0." + std::to_string(2 + i))) << i;
  }
  for (auto& mst : masters) {
    ASSERT_TRUE(mst->startdt());
    ASSERT_TRUE(mst->interrogation(kCa));
  }
  for (size_t i = 0; i < masters.size(); ++i) {
    SCOPED_TRACE(i);
    auto frames = masters[i]->collect(IsTerm, 5000);
    EXPECT_FALSE(masters[i]->timed_out());
    size_t objects = 0;
    for (const auto& f : frames)
      if (f.asdu && f.asdu->cause == 20) objects += f.asdu->objects.size();
    EXPECT_EQ(objects, 20u);
    EXPECT_TRUE(masters[i]->errors().empty());
  }
  // A fifteenth connection with every slot bound is closed at once.
  Iec104Master extra;
  ASSERT_TRUE(Connect(extra, "127.0.0.16"));
  EXPECT_TRUE(extra.expect_closed(2000));
}

TEST_F(Iec104EndToEnd, AWhiteListedOutAddressIsRefused) {
  TProjectConfig& c = MutableConfig();
  c.IP_white_list_enabled = true;
  c.IP_white_list_count = 1;
  c.IP_white_list.push_back({" 127.0.0.2 ", "desk"});
  Tag("sp", 101, false);
  StartServer(&clients_);
  Iec104Master out;
  ASSERT_TRUE(Connect(out, "127.0.0.3"));
  EXPECT_TRUE(out.expect_closed(2000));
  Iec104Master in;
  ASSERT_TRUE(Connect(in, "127.0.0.2"));
  auto replies = Interrogate(in);
  EXPECT_FALSE(replies.empty());
}

// The master records are the process's: this runs in a fresh process.
// A port scan from 14 addresses leaves every master record free: a real master from a new
// address gets its STARTDT confirmation, and so do 14 more after it.
TEST(Iec104EndToEndFreshProcess, APortScanLocksNoMasterOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct Rig : Iec104EndToEnd {
          void TestBody() override {}
        } t;
        t.Tag("sp", 101, false);
        t.StartServer(&ArmClients());
        auto started = [](Iec104Master& mst) {
          return mst.startdt() &&
                 mst.wait_for([](const m::Apdu& a) { return a.kind == m::FrameKind::U && a.ucode == m::STARTDT_CON; }, 3000);
        };
        for (int i = 0; i < 14; ++i) {
          Iec104Master scan;
          if (!t.Connect(scan, "127.0.0." + std::to_string(2 + i))) std::_Exit(2);
        }
        Iec104Master real;
        if (!t.Connect(real, "127.0.0.30") || !started(real)) std::_Exit(3);
        for (int i = 0; i < 14; ++i) {
          Iec104Master mst;
          if (!t.Connect(mst, "127.0.0." + std::to_string(40 + i)) || !started(mst)) std::_Exit(10 + i);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Iec104EndToEnd, ARestartLoadsTheCurrentValues) {
  const int d_true = Tag("d_true", 101, false);
  const int d_zero = Tag("d_zero", 102, false);
  const int d_abc = Tag("d_abc", 103, false);
  const int a_num = Tag("a_num", 301, true);
  const int a_abc = Tag("a_abc", 302, true);
  StartServer(&clients_);
  auto set_text = [](int n, const char* text) {
    Tx2& t = Core().Tx_arr[n];
    TagGuard g(t);
    t.Text(g) = text;
  };
  set_text(d_true, "True");
  set_text(d_zero, "0");
  set_text(d_abc, "abc");
  set_text(a_num, "12.5");
  set_text(a_abc, "abc");
  rig_->Slave().Stop_IEC_104_Slave();
  EXPECT_EQ(Core().Tx_arr[d_true].Ptg2.load(), nullptr);
  rig_->Slave().Start_IEC_104_Slave();
  struct Want {
    int n;
    int ival;
    double fval;
    int q;
  };
  const Want want[] = {{d_true, 1, 0, 0}, {d_zero, 0, 0, 0}, {d_abc, 0, 0, 0x80}, {a_num, 0, 12.5, 0}, {a_abc, 0, 0, 0x80}};
  rig_->OnLoop([&] {
    for (const Want& w : want) {
      SCOPED_TRACE(w.n);
      TTagSignal* p = Core().Tx_arr[w.n].Ptg2.load();
      ASSERT_NE(p, nullptr);
      int iv, q;
      double fv;
      TDateTime dt = 0;
      std::lock_guard<std::mutex> g(rig_->Slave().PointMutex());
      p->GetArmValue(iv, q, fv, dt);
      EXPECT_EQ(iv, w.ival);
      EXPECT_EQ(fv, w.fval);
      EXPECT_EQ(q, w.q);
    }
  });
  // And the restarted server serves.
  Iec104Master mst;
  ASSERT_TRUE(Connect(mst));
  EXPECT_FALSE(Interrogate(mst).empty());
}

// Link 3 connects out to a master that listens; the server serves it as controlled station.
class ReverseLinkEvents : public host::LinkEvents {
 public:
  explicit ReverseLinkEvents(Iec104Slave& s) : slave(s) {}
  void On_Connect_Main(host::Toprosdevice& link) override {
    host::Toprosdevice* l = &link;
    T104LinkPort port;
    port.connected = [l] { return l->Is_Connect.load(); };
    port.write = [l](std::string_view b) { l->str_To_write.append(b); };
    slave.LinkConnect(std::move(port));
  }
  void On_DisConnect_Main(host::Toprosdevice&) override { slave.LinkDisconnect(); }
  void On_Read_Main(host::Toprosdevice&, const std::string& bytes) override { slave.LinkRead(bytes); }
  Iec104Slave& slave;
};

// Link 3 of a test: connects out to a master at 127.0.0.1:port, with short pauses, and hands
// its events to the server; stopped and joined when it goes.
struct TestLink {
  TestLink(Iec104Slave& slave, platform::Loop& loop, const std::string& dir, uint16_t port,
           int reconnect_after_ms = host::LinkTimings{}.reconnect_after)
      : events(slave) {
    host::LinkTimings timings;
    timings.start_pause = 10;
    timings.step_pause_iec = 20;
    timings.read_timeout = 20;
    timings.reconnect_after = reconnect_after_ms;
    link = std::make_unique<host::Toprosdevice>(3, loop, events, full_start, timings);
    link->App_path = dir + "/";
    link->Host_Thread = "127.0.0.1";
    link->Port_Thread = port;
    link->Name_client_Thread_Remote_addres = kReverseLinkName;
    link->Resume();
  }
  ReverseLinkEvents events;
  std::atomic<bool> full_start{true};
  std::unique_ptr<host::Toprosdevice> link;
};

TEST_F(Iec104EndToEnd, TheOutgoingLinkServesAMasterThatListens) {
  const int sp = Tag("sp", 101, false);
  const int me = Tag("me", 301, true);
  StartServer(&clients_);
  Store(sp, "1");
  Store(me, "4.5");
  Iec104Master mst;
  const uint16_t port = mst.listen(0, "127.0.0.1");
  ASSERT_GT(port, 0);
  TestLink link(rig_->Slave(), rig_->Loop(), dir_.path(), port);
  ASSERT_TRUE(mst.accept(5000));
  auto replies = Interrogate(mst);
  bool sp_seen = false, me_seen = false;
  for (const auto& a : replies) {
    if (const auto* o = Obj(a, 101)) sp_seen = o->value == 1.0 && a.type == m::M_SP_NA_1;
    if (const auto* o = Obj(a, 301)) me_seen = o->value == 4.5 && a.type == m::M_ME_NC_1;
  }
  EXPECT_TRUE(sp_seen);
  EXPECT_TRUE(me_seen);
  mst.collect_for(400);  // the changes every point owes after the start
  Store(sp, "0");
  auto ch = WaitObject(mst, m::M_SP_TB_1, m::COT_SPONT, 101);
  ASSERT_TRUE(ch.has_value());
  EXPECT_EQ(Obj(*ch, 101)->value, 0.0);
  EXPECT_NE(clients_.FindArmClient(kReverseLinkName), nullptr);
  link.link->TerminateAndJoin();
  EXPECT_TRUE(mst.errors().empty()) << mst.errors().front();
}

// The outgoing link's slot is kept for it from the start while the link is on in the
// project: fourteen masters that connect while its peer does not listen yet leave it its
// slot (the fourteenth is the one turned away), and the link is served once the peer listens.
TEST_F(Iec104EndToEnd, TheOutgoingLinkKeepsItsSlotWhenMastersConnectFirst) {
  Tag("sp", 101, false);
  MutableConfig().Client_iec_104_on = true;
  StartServer(&clients_);
  Iec104Master peer;
  const uint16_t port = peer.listen(0, "127.0.0.1");
  ASSERT_GT(port, 0);
  peer.stop_listening();  // the link's first connects are refused
  TestLink link(rig_->Slave(), rig_->Loop(), dir_.path(), port, 200);
  std::vector<std::unique_ptr<Iec104Master>> masters;
  for (int i = 0; i < 14; ++i) {
    masters.push_back(std::make_unique<Iec104Master>());
    ASSERT_TRUE(Connect(*masters.back(), "127.0.0." + std::to_string(2 + i))) << i;
  }
  EXPECT_TRUE(masters.back()->expect_closed(3000)) << "the fourteenth master took the link's slot";
  for (size_t i = 0; i + 1 < masters.size(); ++i) {
    ASSERT_TRUE(masters[i]->startdt());
    EXPECT_TRUE(masters[i]->wait_for([](const m::Apdu& a) { return a.kind == m::FrameKind::U && a.ucode == m::STARTDT_CON; }, 3000)) << i;
  }
  ASSERT_EQ(peer.listen(port, "127.0.0.1"), port);
  ASSERT_TRUE(peer.accept(5000));
  bool sp_seen = false;
  for (const auto& a : Interrogate(peer)) sp_seen = sp_seen || Obj(a, 101) != nullptr;
  EXPECT_TRUE(sp_seen);
  link.link->TerminateAndJoin();
  EXPECT_TRUE(peer.errors().empty()) << peer.errors().front();
}

TEST_F(Iec104EndToEnd, EveryImageEqualsTheTagTableOnceChangesStop) {
  constexpr int kTags = 200;
  for (int i = 0; i < kTags; ++i) Tag("v" + std::to_string(i), 1000 + i, i % 2 == 0, i % 4 == 1 ? 2 : 1);
  StartServer(&clients_);
  std::vector<std::unique_ptr<Iec104Master>> masters;
  for (int i = 0; i < 3; ++i) {
    masters.push_back(std::make_unique<Iec104Master>());
    ASSERT_TRUE(Connect(*masters.back(), "127.0.0." + std::to_string(2 + i)));
    ASSERT_TRUE(masters.back()->startdt());
  }
  // Two writers race the sender; the masters read all along.
  std::atomic<bool> writing{true};
  std::vector<std::thread> readers;
  for (auto& mst : masters)
    readers.emplace_back([&writing, m = mst.get()] {
      while (writing) m->pump(20);
      m->pump(1500);
    });
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([this, w] {
      for (int k = 0; k < 3000; ++k) {
        const int n = 1 + (k * 7 + w) % kTags;
        const bool analog = (n - 1) % 2 == 0;
        Store(n, analog ? std::to_string(k % 97) : std::to_string(k % 2));
      }
    });
  for (auto& t : writers) t.join();
  writing = false;
  for (auto& t : readers) t.join();
  for (size_t i = 0; i < masters.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(masters[i]->errors().empty());
    int wrong = 0;
    for (int n = 1; n <= kTags; ++n) {
      const Tx2& t = Core().Tx_arr[n];
      const auto* p = masters[i]->point(static_cast<uint32_t>(1000 + n - 1));
      ASSERT_NE(p, nullptr) << n;
      double want = NumberOr(t.TextNow(), -1);
      if (t.MB_TypeReg.load() == 1 && t.IEC_Type_TS.load() == 2) want = want == 1 ? 2 : 1;
      if (p->value != want) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
}  // namespace tamrel
