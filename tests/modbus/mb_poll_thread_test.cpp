// The polling thread on a scripted line with a fake clock: which groups each cycle reads,
// retries and the reconnection pause, a command arriving in the middle of a pass, the
// command strings and the writes by register type, and the end of the thread when the main
// thread takes no more values.
#include "modbus/mb_poll_thread.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/codepage.h"
#include "modbus/mb_frame.h"
#include "tests/support/modbus_cfg_builder.h"
#include "tests/support/tag_fixture.h"

namespace tamrel {
namespace {

std::string WithCrc(std::string b) { return b + ModbusCRC16(b); }

// One exchange as the line saw it.
struct Exchange {
  int64_t at_ms;     // fake monotonic clock
  int slave;
  int function;
  int address;       // protocol address of the request (register number - 1)
  std::string frame;
};

// A line whose devices answer from a script: a silent slave answers nothing; the others
// answer reads with register number r holding r (bits: r odd) and echo writes.
class ScriptedPollLine : public IPollLine {
 public:
  explicit ScriptedPollLine(const platform::StopSignal& stop) : stop_(stop) {}

  std::map<int, bool> silent;  // by slave address
  std::function<bool(const Exchange&)> drop;  // true: this request gets no answer
  bool open_ok = true;
  std::vector<Exchange> log;
  // Runs after each exchange is logged (tests queue commands from here).
  std::function<void(const Exchange&)> after;

  bool OpenLine() override { return open_ok; }
  std::string ExchangeBuff(const std::string& frame) override {
    const auto b = [&](size_t i) { return static_cast<uint8_t>(frame[i]); };
    Exchange e{MonoMs(), b(0), b(1), frame.size() >= 4 ? b(2) * 256 + b(3) : 0, frame};
    log.push_back(e);
    std::string answer = silent[e.slave] || (drop && drop(e)) ? std::string() : Answer(frame);
    if (after) after(e);
    return answer;
  }
  std::string ExchangeStr(const std::string& frame) override { return ExchangeBuff(frame); }
  bool SerialLine() const override { return true; }
  bool ChecksSlaveAddress() const override { return true; }
  bool Terminated() const override { return stop_.requested(); }
  void SetDevice(const TModBus_dev&) override {}

  static std::string Answer(const std::string& frame) {
    const auto b = [&](size_t i) { return static_cast<uint8_t>(frame[i]); };
    const int fn = b(1), first = b(2) * 256 + b(3) + 1, count = b(4) * 256 + b(5);
    std::string a{static_cast<char>(b(0)), static_cast<char>(fn)};
    if (fn == 1 || fn == 2) {
      a += static_cast<char>((count + 7) / 8);
      for (int k = 0; k < (count + 7) / 8; ++k) {
        int byte = 0;
        for (int j = 0; j < 8; ++j)
          if ((first + 8 * k + j) % 2) byte |= 1 << j;
        a += static_cast<char>(byte);
      }
    } else if (fn == 3 || fn == 4) {
      a += static_cast<char>(2 * count);
      for (int r = first; r < first + count; ++r) {
        a += static_cast<char>(r >> 8);
        a += static_cast<char>(r & 0xFF);
      }
    } else {
      a = frame.substr(0, 6);
    }
    return WithCrc(a);
  }

 private:
  const platform::StopSignal& stop_;
};

TREG_MB Group(int type, int first, int count) { return test::RegisterGroup(type, first, count); }

TModBus_dev Device(int number, int slave, std::vector<std::pair<TREG_MB, int>> groups) {
  TModBus_dev d;
  d.Name = "dev" + std::to_string(number);
  d.NomerPC = number;
  d.AdressOfUstr = slave;
  d.Timeout_Vosstan_Svyaz = 30;
  for (auto& [g, takt] : groups) {
    d.Group_of_REG.push_back(g);
    d.Takt_Oprosa.push_back(takt);
  }
  d.Kol_Groups_REG_MB = static_cast<int>(groups.size());
  return d;
}

class MbPollThread : public test::TagTableTest {
 protected:
  // A thread over the scripted line with these devices (numbered from 1 in this order).
  TOpros_device& Make(std::vector<TModBus_dev> devices, int retry = 0, IPollRelayFunctions* relay = nullptr) {
    std::vector<TModBus_dev> all(1);
    for (auto& d : devices) all.push_back(d);
    TPollLineConf conf;
    conf.Number_of_Thread = 1;
    conf.Port_Name = "\\\\.\\COM7";
    for (size_t i = 1; i < all.size(); ++i) conf.Devices.push_back(all[i].NomerPC);
    TPollThreadEnv env;
    env.queue = &queue_;
    env.hand_over = [this](const TGroupHandOver& h) {
      handed_.push_back(h);
      return hand_over_ok_;
    };
    env.service_ready = [] { return true; };
    env.retry_count = retry;
    env.timeout = &timeout_;
    env.relay = relay;
    env.sleep = [this](int ms) {
      clock_.AdvanceMs(ms);
      return !stop_.requested();
    };
    thread_ = std::make_unique<TOpros_device>(conf, std::move(all), line_, stop_, std::move(env));
    thread_->StartBody();
    return *thread_;
  }
  // The exchanges since the last call, as "slave:function:register number" texts.
  std::vector<std::string> Taken() {
    std::vector<std::string> out;
    for (size_t i = seen_; i < line_.log.size(); ++i) {
      const Exchange& e = line_.log[i];
      out.push_back(std::to_string(e.slave) + ":" + std::to_string(e.function) + ":" + std::to_string(e.address + 1));
    }
    seen_ = line_.log.size();
    return out;
  }
  // A bound device tag for commands to register `reg` of device `dev`.
  int CommandTag(int dev, TDeviceTagBinding b) {
    const int n = AddTag("cmd" + std::to_string(count_ + 1), kSlotDevice);
    b.dev = dev;
    binds_.resize(static_cast<size_t>(n) + 1);
    binds_[static_cast<size_t>(n)] = b;
    return n;
  }
  void Bind() {
    Load();
    binds_.resize(static_cast<size_t>(count_) + 1);
    queue_.Bind(binds_, {"", "dev1", "dev2", "dev3", "dev4", "dev5"});
  }
  std::string LogText() const { return Cp1251ToUtf8(dir_.Read("log_service.txt")); }

  platform::StopSignal stop_;
  ScriptedPollLine line_{stop_};
  TDeviceWriteQueue queue_;
  TDeviceBindings binds_;
  std::atomic<int> timeout_{100};
  std::vector<TGroupHandOver> handed_;
  bool hand_over_ok_ = true;
  std::unique_ptr<TOpros_device> thread_;
  size_t seen_ = 0;
};

TEST_F(MbPollThread, GroupsAreReadByTheirPollPeriod) {
  // Poll periods 1, 2 and 5, and 0 (taken as 1 and written back as 1).
  TOpros_device& t = Make({Device(1, 17, {{Group(4, 1, 2), 1}, {Group(4, 11, 2), 2}, {Group(3, 21, 2), 5},
                                          {Group(0, 31, 8), 0}})});
  const struct {
    int cycle;
    std::vector<std::string> reads;
  } rows[] = {
      {1, {"17:3:1", "17:3:11", "17:4:21", "17:1:31"}},
      {2, {"17:3:1", "17:3:11", "17:1:31"}},
      {3, {"17:3:1", "17:1:31"}},
      {4, {"17:3:1", "17:3:11", "17:1:31"}},
      {5, {"17:3:1", "17:4:21", "17:1:31"}},
      {6, {"17:3:1", "17:3:11", "17:1:31"}},
      {7, {"17:3:1", "17:1:31"}},
      {10, {"17:3:1", "17:3:11", "17:4:21", "17:1:31"}},
  };
  int cycle = 0;
  for (const auto& r : rows) {
    while (cycle < r.cycle - 1) {
      t.Pass();
      ++cycle;
    }
    Taken();
    t.Pass();
    ++cycle;
    EXPECT_EQ(Taken(), r.reads) << "cycle " << r.cycle;
    EXPECT_EQ(t.Tek_Cicle_opros(1), r.cycle);
  }
  EXPECT_EQ(t.Device(1).Takt_Oprosa[4], 1);
  // Every group read is handed over with its words: register r holds r, odd bits are set.
  ASSERT_FALSE(handed_.empty());
  EXPECT_EQ(handed_[0].device, 1);
  EXPECT_EQ(handed_[0].group, 1);
  EXPECT_FALSE(handed_[0].alarm);
  EXPECT_EQ(handed_[0].words[1], 1);
  EXPECT_EQ(handed_[0].words[2], 2);
  EXPECT_EQ(handed_[3].group, 4);
  EXPECT_EQ(handed_[3].words[1], 1);
  EXPECT_EQ(handed_[3].words[2], 0);
}

TEST_F(MbPollThread, RetriesThenWaitsOutTheReconnectionPause) {
  TOpros_device& t = Make({Device(1, 17, {{Group(4, 1, 2), 1}, {Group(4, 11, 2), 3}})}, 2);
  line_.silent[17] = true;
  const int64_t start = MonoMs();
  t.Pass();
  // Each due group three times, then the device is in alarm with every group handed over so.
  EXPECT_EQ(Taken(), (std::vector<std::string>{"17:3:1", "17:3:1", "17:3:1", "17:3:11", "17:3:11", "17:3:11"}));
  ASSERT_EQ(handed_.size(), 2u);
  EXPECT_TRUE(handed_[0].alarm && handed_[1].alarm);
  EXPECT_TRUE(t.Alarms(1).Alarm);
  const int64_t failed_at = t.Alarms(1).last_opros_mono;
  EXPECT_GE(failed_at, start);
  // The device answers again, but is left alone for 30 s: the line waits out the pause (no
  // empty passes) and then reads every group again, the one of period 3 too (the cycle starts
  // anew).
  line_.silent[17] = false;
  t.Pass();
  ASSERT_GT(line_.log.size(), seen_);
  EXPECT_GE(line_.log[seen_].at_ms, failed_at + 30000);
  EXPECT_LT(line_.log[seen_].at_ms, failed_at + 30000 + 200);
  EXPECT_EQ(Taken(), (std::vector<std::string>{"17:3:1", "17:3:11"}));
  EXPECT_FALSE(t.Alarms(1).Alarm);
  EXPECT_FALSE(handed_.back().alarm);
  // That read ran at cycle 0; cycle 1 reads every group once more, cycle 2 by period.
  t.Pass();
  EXPECT_EQ(Taken(), (std::vector<std::string>{"17:3:1", "17:3:11"}));
  t.Pass();
  EXPECT_EQ(Taken(), (std::vector<std::string>{"17:3:1"}));
}

TEST_F(MbPollThread, AGoodLastGroupClearsTheAlarmAndANegativeRetryCountReadsNothing) {
  {
    TOpros_device& t = Make({Device(1, 17, {{Group(4, 1, 2), 1}})}, -1);
    t.Pass();
    t.Pass();
    EXPECT_TRUE(Taken().empty());
    EXPECT_TRUE(handed_.empty());
  }
  // The outcome of the device is that of its last group read in the pass.
  TOpros_device& t = Make({Device(1, 17, {{Group(4, 1, 2), 1}, {Group(4, 11, 2), 1}})}, 0);
  line_.drop = [](const Exchange& e) { return e.address == 0; };
  t.Pass();
  EXPECT_EQ(Taken(), (std::vector<std::string>{"17:3:1", "17:3:11"}));
  ASSERT_EQ(handed_.size(), 2u);
  EXPECT_TRUE(handed_[0].alarm);
  EXPECT_FALSE(handed_[1].alarm);
  EXPECT_FALSE(t.Alarms(1).Alarm);
}

TEST_F(MbPollThread, ACommandMidPassIsExecutedAndThePassGoesOnWithTheNextDevice) {
  const int cmd = CommandTag(5, {0, 1, 4, 501, kMbUint16, 0, 0, "", "", false});
  Bind();
  std::vector<TModBus_dev> devs;
  for (int d = 1; d <= 5; ++d) devs.push_back(Device(d, 10 + d, {{Group(4, 1, 1), 1}, {Group(4, 11, 1), 1}}));
  TOpros_device& t = Make(devs);
  // The command arrives while device 3 reads its first group.
  bool sent = false;
  line_.after = [&](const Exchange& e) {
    if (e.slave == 13 && !sent) {
      sent = true;
      queue_.QueueWriteTU(cmd, "77");
    }
  };
  t.Pass();  // devices 1..3, then the command
  t.Pass();  // devices 4 and 5
  t.Pass();  // the next pass from device 1
  const std::vector<std::string> want = {
      "11:3:1", "11:3:11", "12:3:1", "12:3:11", "13:3:1",  // device 3's second group is skipped
      "15:16:501",                                          // the command to device 5
      "14:3:1", "14:3:11", "15:3:1", "15:3:11",            // the pass goes on with device 4
      "11:3:1", "11:3:11", "12:3:1", "12:3:11", "13:3:1", "13:3:11", "14:3:1", "14:3:11", "15:3:1", "15:3:11"};
  EXPECT_EQ(Taken(), want);
  EXPECT_FALSE(queue_.Current(1).has_value());
  // The write carried the value.
  const Exchange& w = line_.log[5];
  EXPECT_EQ(w.frame, MbWriteValueFC16(15, 501, 0, 77, kMbUint16));
}

TEST_F(MbPollThread, CommandStringsAndWritesByRegisterType) {
  TDeviceTagBinding coil{0, 1, 0, 11, 0, 0, 0, "05000AFF00", "", false};
  const int on_coil = CommandTag(1, coil);
  const int relay_tag = CommandTag(2, {0, 1, 0, 12, 0, 0, 0, "0102;0304;0506", "", false});
  const int short_rest = CommandTag(1, {0, 1, 0, 13, 0, 0, 0, "0102;03", "", false});
  const int f32 = CommandTag(1, {0, 2, 4, 200, kMbFloat32, 0, 2, "", "", false});
  Bind();
  TModBus_dev relay = Device(2, 22, {{Group(4, 1, 1), 1}});
  relay.Type_device = 5;
  relay.pwd_bzp = "1234";
  TOpros_device& t = Make({Device(1, 21, {{Group(4, 1, 1), 1}}), relay});
  struct Row {
    const char* name;
    int tag;
    const char* value;
    std::vector<std::string> frames;  // without CRC
  };
  const Row rows[] = {
      {"on-text for 1", on_coil, "1", {std::string("\x15\x05\x00\x0A\xFF\x00", 6)}},
      {"no off-text: a coil write for 0", on_coil, "0", {std::string("\x15\x05\x00\x0A\x00\x00", 6)}},
      // "0506" is the rest of fewer than 5 characters after "0304;": it is not sent.
      {"relay: the password before each part", relay_tag, "1",
       {std::string("\x16\x06\x02\xF8\x04\xD2", 6), std::string("\x16\x01\x02", 3),
        std::string("\x16\x06\x02\xF8\x04\xD2", 6), std::string("\x16\x03\x04", 3)}},
      {"a rest shorter than 5 characters ends the string", short_rest, "1", {std::string("\x15\x01\x02", 3)}},
      {"float, high word first", f32, "1.5", {std::string("\x15\x10\x00\xC7\x00\x02\x04\x3F\xC0\x00\x00", 11)}},
  };
  for (const Row& r : rows) {
    queue_.QueueWriteTU(r.tag, r.value);
    ASSERT_TRUE(queue_.Current(1).has_value()) << r.name << LogText();
    line_.log.clear();
    seen_ = 0;
    t.WriteTU();
    std::vector<std::string> frames;
    for (const Exchange& e : line_.log) frames.push_back(e.frame.substr(0, e.frame.size() - 2));
    EXPECT_EQ(frames, r.frames) << r.name;
    EXPECT_FALSE(queue_.Current(1).has_value()) << r.name;
  }
  // A write the device does not confirm is logged with the tag, device, register and value.
  line_.silent[21] = true;
  queue_.QueueWriteTU(f32, "2.5");
  t.WriteTU();
  EXPECT_NE(LogText().find("тэг " + Tag(f32).perem + ", устройство dev1, регистр 200, значение 2.5: устройство не "
                           "подтвердило запись"),
            std::string::npos)
      << LogText();
}

TEST_F(MbPollThread, RelayFunctionsAreCalledWhereTheirHooksAre) {
  struct Calls : IPollRelayFunctions {
    int init = 0, load = 0, download = 0;
    std::vector<int64_t> clock;  // monotonic ms of each clock setting
    std::vector<int> passwords;
    void InitSepamTypes() override { ++init; }
    void LoadSepamCfg(const TPollLog&) override { ++load; }
    void Download_oscill_sepam(TMbMaster&, TModBus_dev&, const TPollLog&) override { ++download; }
    void SyncTimeBZP(TMbMaster&, TModBus_dev&, int password, const TPollLog&) override {
      clock.push_back(MonoMs());
      passwords.push_back(password);
    }
  } calls;
  TModBus_dev relay = Device(1, 17, {{Group(4, 1, 1), 1}});
  relay.Type_device = 5;
  relay.Download_oscill = true;
  relay.pwd_bzp = "";
  TOpros_device& t = Make({relay}, 0, &calls);
  EXPECT_EQ(calls.init, 1);
  EXPECT_EQ(calls.load, 1);
  // The clock is set at the first poll, then no more often than every 71 s.
  const int64_t start = MonoMs();
  while (MonoMs() - start < 150000) t.Pass();
  EXPECT_GT(calls.download, 100);
  ASSERT_EQ(calls.clock.size(), 3u);
  EXPECT_GT(calls.clock[1] - calls.clock[0], 71000);
  EXPECT_LT(calls.clock[1] - calls.clock[0], 71200);
  // No relay password in the file: the default.
  EXPECT_EQ(calls.passwords[0], 7391);
}

TEST_F(MbPollThread, TheThreadEndsWhenTheMainThreadTakesNoMoreValues) {
  TOpros_device& t = Make({Device(1, 17, {{Group(4, 1, 2), 1}, {Group(4, 11, 2), 1}})});
  hand_over_ok_ = false;
  EXPECT_FALSE(t.Pass());
  // The second group is not read once the first hand-over was refused.
  EXPECT_EQ(Taken(), (std::vector<std::string>{"17:3:1"}));
}

}  // namespace
}  // namespace tamrel
