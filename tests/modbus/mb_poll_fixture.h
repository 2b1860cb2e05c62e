// The polling lines started on a tag table of their own, as the device polling tests with
// real peers use them: devices and their tags, a running main loop for the hand-over, the
// command tick, and a record of every valid value a tag took.
#pragma once
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/consumers.h"
#include "core/tag.h"
#include "modbus/mb_polling.h"
#include "platform/loop.h"
#include "platform/timer.h"
#include "tests/support/child_process.h"
#include "tests/support/modbus_cfg_builder.h"
#include "tests/support/tag_fixture.h"
#include "tests/support/wait.h"

namespace tamrel {

// Every valid value a tag took, in order (through the change fan-out's day-archive step).
class ValueHistory : public IDayArchive {
 public:
  void Write_dtx_history(const std::string& tag_name, uint8_t, double value) override {
    std::lock_guard lk(mu_);
    values_.emplace_back(tag_name, value);
  }
  std::vector<double> Of(const std::string& tag) {
    std::lock_guard lk(mu_);
    std::vector<double> out;
    for (const auto& [name, v] : values_)
      if (name == tag) out.push_back(v);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, double>> values_;
};

inline TREG_MB Group(int type, int first, int count, std::vector<TTAG_REG> tags) {
  return test::RegisterGroup(type, first, count, std::move(tags));
}

inline TTAG_REG RegTag(std::string name, int reg, int type4 = kMbUint16, int order = 0) {
  return test::RegisterTag(name, reg, type4, order);
}

inline TModBus_dev Dev(std::string name, int slave, std::vector<TREG_MB> groups) {
  TModBus_dev d;
  d.Name = std::move(name);
  d.AdressOfUstr = slave;
  d.skorost = 9600;
  d.KolBit = 8;
  d.OneOrTwo = 1;
  d.EON = "N";
  d.Timeout_Vosstan_Svyaz = 1;
  for (TREG_MB& g : groups) {
    d.Group_of_REG.push_back(std::move(g));
    d.Takt_Oprosa.push_back(1);
  }
  d.Kol_Groups_REG_MB = static_cast<int>(d.Group_of_REG.size()) - 1;
  return d;
}

inline TModBus_dev TcpDev(std::string name, int slave, int port, std::vector<TREG_MB> groups, int kind = kLineTcp) {
  TModBus_dev d = Dev(std::move(name), slave, std::move(groups));
  d.RTU_TCP = kind;
  d.IP_adress = "127.0.0.1";
  d.PortTCP = port;
  return d;
}

inline TModBus_dev SerialDev(std::string name, int slave, const std::string& tty, std::vector<TREG_MB> groups) {
  TModBus_dev d = Dev(std::move(name), slave, std::move(groups));
  d.Port = tty;
  return d;
}

// One holding register group of registers 1..4: r1 UINT16, r2 INT16, f FLOAT32 in 3..4.
inline TREG_MB Holding4() {
  return Group(4, 1, 4, {RegTag("r1", 1), RegTag("r2", 2, kMbInt16), RegTag("f", 3, kMbFloat32)});
}

inline std::vector<uint16_t> FloatWords(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return {static_cast<uint16_t>(bits & 0xFFFF), static_cast<uint16_t>(bits >> 16)};
}

class MbPollPeers : public test::TagTableTest {
 protected:
  MbPollPeers() {
    // Real time: the lines wait on the monotonic clock.
    SetClock(nullptr);
    Consumers().day_archive.Set(&history_);
    cfg_.Modbus_timeout = 100;
    opt_.retry_count = 0;
    opt_.run_on_main = [this](const std::function<void()>& fn) { return main_.loop.sync(fn); };
    opt_.timings.reconnect_after = 1000;
    opt_.timings.tcp_read_timeout = 1000;
  }
  ~MbPollPeers() override { Stop(); }

  // Appends a device with tags named "<device>.<register tag>" and an alarm tag
  // "<device>.alarm"; returns its number.
  int Add(TModBus_dev d) {
    d.NomerPC = static_cast<int>(cfg_.Modbus_devs_arr.size());
    for (int g = 1; g <= d.Kol_Groups_REG_MB; ++g)
      for (int j = 1; j <= d.Group_of_REG[static_cast<size_t>(g)].Kol_TagS; ++j) {
        const std::string topic = d.Group_of_REG[static_cast<size_t>(g)].TagS[static_cast<size_t>(j)].Name_Tag;
        const int n = AddTag(d.Name + "." + topic, kSlotDevice);
        Tag(n).AppName = d.Name;
        Tag(n).TopicName = topic;
        Tag(n).Arch_Izmen = true;
      }
    const int a = AddTag(d.Name + ".alarm");
    Tag(a).AppName = d.Name;
    Tag(a).TopicName = "Alarm";
    cfg_.Modbus_devs_arr.push_back(std::move(d));
    cfg_.Modbus_dev_phones_arr.emplace_back();
    cfg_.Kol_Modbus_devs = static_cast<int>(cfg_.Modbus_devs_arr.size()) - 1;
    return cfg_.Kol_Modbus_devs;
  }
  // Devices c1..cN (RTU slaves 1..N, holding register 1 as "r1") that connect to the gateway
  // on one port.
  void AddDevicesOnOnePort(int port, int n) {
    for (int s = 1; s <= n; ++s) {
      TModBus_dev d = Dev("c" + std::to_string(s), s, {Group(4, 1, 1, {RegTag("r1", 1)})});
      d.RTU_TCP = kLineRtuOverTcp;
      d.PortTCP = port;
      d.tcp_client_mode_c = true;
      Add(d);
    }
  }
  // A device's TCP-to-serial bridge (socat) connected to the gateway's port: the path of its
  // pty, "" when it did not come up.
  std::string Bridge(int port, const std::string& name) {
    const std::string link = dir_.file(name);
    bridges_.push_back(std::make_unique<test::ChildProcess>(std::vector<std::string>{
        "socat", "TCP:127.0.0.1:" + std::to_string(port), "PTY,raw,echo=0,link=" + link}));
    return test::WaitForPath(link) ? link : "";
  }
  void AddChannel(const std::string& name, int port) {
    TList_Of_Sootv ch;
    ch.Name = name;
    ch.TCPPort_OUT = port;
    ch.TimeOut = kMinProzrTimeout;
    cfg_.Prozr_channels_arr.push_back(ch);
    cfg_.Kol_prozr_channels = static_cast<int>(cfg_.Prozr_channels_arr.size()) - 1;
  }
  std::string Start() {
    Load();
    polling_.SetCfg(cfg_);
    polling_.PlugCommands();
    polling_.BindDeviceTags();
    Core().Service_ready = true;
    started_ = true;
    const std::string err = polling_.Start(opt_);
    bufer_.enable();
    return err;
  }
  void Stop() {
    if (!started_) return;
    started_ = false;
    polling_.Queue().Stop();
    bufer_.disable();
    polling_.Stop();
    polling_.FreeDeviceServers();
  }
  std::string Text(const std::string& tag) { return TextOf(Core().FindTag(tag)); }
  bool WaitText(const std::string& tag, const std::string& want, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return test::WaitFor([&] { return Text(tag) == want; }, limit);
  }

  std::vector<std::unique_ptr<test::ChildProcess>> bridges_;
  test::RunningLoopOf<platform::Loop> main_;
  ValueHistory history_;
  TModbusCfg cfg_;
  TPollingStartOptions opt_;
  TModbusPolling polling_{Core()};
  // Timer_Bufer: the next waiting command becomes current.
  platform::Timer bufer_{main_.loop, 70, [this] { polling_.NextWriteTU(); }};
  bool started_ = false;
};

}  // namespace tamrel
