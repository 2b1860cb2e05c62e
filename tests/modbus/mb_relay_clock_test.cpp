// The relay clock setting against the relay simulator with a fake clock: when the relay's
// clock is left alone and what is written otherwise, in which order (the simulator's write
// journal); and through a polling thread on a real TCP line, the 1 min 11 s schedule and the
// relay password with its fallback.
#include "modbus/mb_relay_clock.h"

#include <gtest/gtest.h>

#include "core/datetime.h"
#include "core/ini.h"
#include "modbus/mb_poll_thread.h"
#include "modbus/mb_poll_transport.h"
#include "modbus/mb_relay.h"
#include "tests/modbus/mb_relay_fixture.h"
#include "tests/support/tag_fixture.h"

namespace tamrel {
namespace {

using Sim = test::RelaySimulator;
using Clock7 = std::array<uint16_t, 7>;

// One register write: register number and value.
using W = std::pair<int, int>;

std::vector<W> Flat(const std::vector<Sim::Request>& writes) {
  std::vector<W> out;
  for (const Sim::Request& r : writes) {
    EXPECT_EQ(r.function, 6);
    out.emplace_back(r.reg, r.values.empty() ? -1 : r.values[0]);
  }
  return out;
}

class RelayClock : public test::TagTableTest {
 protected:
  static constexpr int kSlave = 17;
  Sim sim_{5, kSlave};
  platform::StopSignal stop_;
  test::SimLine line_{sim_.port(), stop_};
  TMbMaster master_{line_};

  // The pauses between the writes last `pause_ms` each on the fake clock.
  void Sync(int password = 7391, int pause_ms = -1) {
    SyncRelayClock(master_, kSlave, password, TPollLog(1),
                   [this, pause_ms](int ms) { clock_.AdvanceMs(pause_ms < 0 ? ms : pause_ms); });
  }
};

TEST_F(RelayClock, SetsTheClockOnlyWhenItIsOff) {
  // 2024-06-15 is a Saturday, the 14th a Friday, the 16th a Sunday.
  const struct {
    const char* name;
    TDateTime local;
    Clock7 relay;  // s, n, h, weekday, d, m, y
    Sim::Answer answer = Sim::Answer::kNormal;
    bool alarm_before = false;
    std::vector<W> writes = {};
  } rows[] = {
      {"second 59", EncodeDateTime(2024, 6, 15, 12, 30, 59), {0, 0, 0, 1, 1, 1, 2000}},
      {"second 0", EncodeDateTime(2024, 6, 15, 12, 30, 0), {0, 0, 0, 1, 1, 1, 2000}},
      {"in step", EncodeDateTime(2024, 6, 15, 12, 30, 18), {18, 30, 12, 7, 15, 6, 2024}},
      {"2 s behind", EncodeDateTime(2024, 6, 15, 12, 30, 18), {16, 30, 12, 7, 15, 6, 2024}},
      {"2 s ahead", EncodeDateTime(2024, 6, 15, 12, 30, 18), {20, 30, 12, 7, 15, 6, 2024}},
      {"weekday is not compared", EncodeDateTime(2024, 6, 15, 12, 30, 18), {17, 30, 12, 3, 15, 6, 2024}},
      {"3 s behind, Saturday",
       EncodeDateTime(2024, 6, 15, 12, 30, 18),
       {15, 30, 12, 7, 15, 6, 2024},
       Sim::Answer::kNormal,
       false,
       {{761, 7391}, {266, 18}, {267, 30}, {268, 12}, {269, 7}, {270, 15}, {271, 6}}},
      {"3 s ahead, Friday",
       EncodeDateTime(2024, 6, 14, 8, 5, 40),
       {43, 5, 8, 1, 14, 6, 2024},
       Sim::Answer::kNormal,
       false,
       {{761, 7391}, {266, 40}, {267, 5}, {268, 8}, {269, 1}, {270, 14}, {271, 6}}},
      {"other minute, same seconds, Sunday",
       EncodeDateTime(2024, 6, 16, 23, 1, 30),
       {30, 2, 23, 2, 16, 6, 2024},
       Sim::Answer::kNormal,
       false,
       {{761, 7391}, {266, 30}, {267, 1}, {268, 23}, {269, 2}, {270, 16}, {271, 6}}},
      {"wrong year, written last",
       EncodeDateTime(2024, 6, 15, 12, 30, 18),
       {18, 30, 12, 7, 15, 6, 2023},
       Sim::Answer::kNormal,
       false,
       {{761, 7391}, {266, 18}, {267, 30}, {268, 12}, {269, 7}, {270, 15}, {271, 6}, {272, 2024}}},
      {"relay's last read failed", EncodeDateTime(2024, 6, 15, 12, 30, 18), {0, 0, 0, 1, 1, 1, 2000},
       Sim::Answer::kNormal, true},
      {"clock read refused", EncodeDateTime(2024, 6, 15, 12, 30, 18), {0, 0, 0, 1, 1, 1, 2000},
       Sim::Answer::kException},
      {"clock read unanswered", EncodeDateTime(2024, 6, 15, 12, 30, 18), {0, 0, 0, 1, 1, 1, 2000},
       Sim::Answer::kSilent},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    clock_.Set(r.local);
    sim_.With([&](Sim::State& s) {
      s.clock = r.relay;
      s.journal.clear();
      const Sim::Answer a = r.answer;
      s.on_request = [a](const Sim::Request& q, Sim::State&) { return q.function == 3 ? a : Sim::Answer::kNormal; };
    });
    master_.Alarm = r.alarm_before;
    Sync();
    const std::vector<Sim::Request> journal = sim_.Journal();
    // The clock is read with one request of 7 registers from 266, unless the relay is in alarm.
    if (r.alarm_before) {
      EXPECT_TRUE(journal.empty());
    } else {
      ASSERT_FALSE(journal.empty());
      EXPECT_EQ(journal[0], (Sim::Request{3, 266, 7, {}}));
    }
    EXPECT_EQ(Flat(sim_.TakeWrites()), r.writes);
  }
}

TEST_F(RelayClock, EachValueTakesTheTimeAnew) {
  // With pauses of a second between the writes the day turns during them: the hour, the
  // weekday and the day written are those of the new day.
  clock_.Set(EncodeDateTime(2024, 6, 15, 23, 59, 58, 500));
  sim_.With([](Sim::State& s) { s.clock = {58, 59, 22, 7, 15, 6, 2024}; });
  Sync(5, 1000);
  EXPECT_EQ(Flat(sim_.TakeWrites()),
            (std::vector<W>{{761, 5}, {266, 58}, {267, 59}, {268, 0}, {269, 2}, {270, 16}, {271, 6}}));
  EXPECT_EQ(sim_.With([](Sim::State& s) { return s.clock; }), (Clock7{58, 59, 0, 2, 16, 6, 2024}));
}

// A polling thread over a Modbus TCP line to the simulator, with the relay functions of the
// line; its waits advance the fake clock.
class RelayClockThread : public test::TagTableTest {
 protected:
  static constexpr int kSlave = 3;
  TOpros_device& Make(const std::string& pwd_bzp, int default_password) {
    TModBus_dev d = test::RelayDevice("БЗП1", kSlave, 5);
    d.NomerPC = 1;
    d.pwd_bzp = pwd_bzp;
    std::vector<TModBus_dev> devices{TModBus_dev{}, d};

    spec_.Number_of_Thread = 1;
    spec_.RTU_TCP_Thread = kLineTcp;
    spec_.Host_Thread = "127.0.0.1";
    spec_.Port_Thread = sim_.port();
    spec_.Port_Name = "127.0.0.1:" + std::to_string(sim_.port());
    spec_.Devices = {1};
    TPollTransportEnv tenv;
    tenv.stop = &stop_;
    tenv.timeout = &timeout_;
    transport_ = std::make_unique<TPollTransport>(spec_, std::move(tenv));
    relay_ = std::make_unique<TRelayFunctions>(devices, "", &stop_, [this](int ms) { clock_.AdvanceMs(ms); });
    TPollThreadEnv env;
    env.hand_over = [](const TGroupHandOver&) { return true; };
    env.service_ready = [] { return true; };
    env.timeout = &timeout_;
    env.relay = relay_.get();
    env.default_password = default_password;
    env.sleep = [this](int ms) {
      clock_.AdvanceMs(ms);
      return !stop_.requested();
    };
    thread_ = std::make_unique<TOpros_device>(spec_, std::move(devices), *transport_, stop_, std::move(env));
    thread_->StartBody();
    return *thread_;
  }
  std::vector<int> PasswordsWritten() {
    std::vector<int> out;
    for (const Sim::Request& r : sim_.TakeWrites())
      if (r.reg == 761) out.push_back(r.values[0]);
    return out;
  }
  int ClockReads() {
    int n = 0;
    for (const Sim::Request& r : sim_.Journal()) n += r.function == 3 && r.reg == 266;
    return n;
  }

  Sim sim_{5, kSlave};
  platform::StopSignal stop_;
  std::atomic<int> timeout_{0};
  TPollLineConf spec_;
  std::unique_ptr<TPollTransport> transport_;
  std::unique_ptr<TRelayFunctions> relay_;
  std::unique_ptr<TOpros_device> thread_;
};

TEST_F(RelayClockThread, EveryMinuteAndElevenSecondsWithThePassword) {
  clock_.Set(EncodeDateTime(2024, 6, 15, 12, 30, 10));
  sim_.With([](Sim::State& s) { s.clock = {10, 30, 9, 7, 15, 6, 2024}; });
  TOpros_device& t = Make("1234", 7391);
  t.Pass();
  EXPECT_EQ(ClockReads(), 1);
  EXPECT_EQ(PasswordsWritten(), (std::vector<int>{1234}));
  EXPECT_EQ(sim_.With([](Sim::State& s) { return s.clock[2]; }), 12);  // the hour was set

  // The relay drifts again; 70 s later it is not looked at, 72 s later it is set.
  sim_.With([](Sim::State& s) { s.clock[2] = 9; });
  clock_.AdvanceMs(70000);
  t.Pass();
  EXPECT_EQ(ClockReads(), 0);
  EXPECT_TRUE(PasswordsWritten().empty());
  clock_.AdvanceMs(2000);
  t.Pass();
  EXPECT_EQ(ClockReads(), 1);
  EXPECT_EQ(PasswordsWritten(), (std::vector<int>{1234}));
  stop_.request();
  t.EndBody(true);
}

// The service stops while the thread waits for the clock of a relay that never answers its
// read: nothing at all is written to the relay, neither the password nor a clock register.
TEST_F(RelayClockThread, AStopDuringAnUnansweredClockReadWritesNothing) {
  clock_.Set(EncodeDateTime(2024, 6, 15, 12, 30, 10));
  sim_.With([this](Sim::State& s) {
    s.clock = {10, 30, 9, 7, 15, 6, 2024};
    s.on_request = [this](const Sim::Request& q, Sim::State&) {
      if (q.function != 3 || q.reg != kRelayClockRegister) return Sim::Answer::kNormal;
      stop_.request();
      return Sim::Answer::kSilent;
    };
  });
  TOpros_device& t = Make("1234", 7391);
  t.Pass();
  EXPECT_EQ(ClockReads(), 1);
  EXPECT_TRUE(sim_.TakeWrites().empty());
  EXPECT_EQ(sim_.With([](Sim::State& s) { return s.clock; }), (Clock7{10, 30, 9, 7, 15, 6, 2024}));
  t.EndBody(true);
}

TEST_F(RelayClockThread, PasswordFallsBackToTheSetting) {
  // "cnf.ini" [Modbus] Default_pwd_bzp, 7391 when absent.
  const struct {
    const char* pwd_bzp;
    const char* setting;
    int written;
  } rows[] = {
      {"", nullptr, 7391},
      {"12a4", nullptr, 7391},
      {" 4321 ", nullptr, 4321},
      {"", "2468", 2468},
      {"x", "2468", 2468},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.pwd_bzp) + " / " + (r.setting ? r.setting : "-"));
    std::remove(dir_.file("cnf.ini").c_str());
    if (r.setting) IniWriteString(dir_.file("cnf.ini"), "Modbus", "Default_pwd_bzp", r.setting);
    clock_.Set(EncodeDateTime(2024, 6, 15, 12, 30, 10));
    sim_.With([](Sim::State& s) {
      s.clock = {10, 30, 9, 7, 15, 6, 2024};
      s.journal.clear();
    });
    TOpros_device& t = Make(r.pwd_bzp, ReadDefaultRelayPassword());
    t.Pass();
    EXPECT_EQ(PasswordsWritten(), (std::vector<int>{r.written}));
    t.EndBody(true);
    thread_.reset();
  }
}

}  // namespace
}  // namespace tamrel
