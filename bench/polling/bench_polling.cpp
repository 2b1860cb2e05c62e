// Polling lines against libmodbus TCP servers on the loopback, one server per line, each line
// one device with one group of 10 holding registers bound to 10 tags: the groups read per
// second per line and in total for 1, 16 and 160 lines at T = 60 and 200 ms, beside a tight
// libmodbus client loop against the same servers (what the peers allow); and the CPU that 160
// idle lines take (their devices do not answer and wait out their reconnection pause).
//
// A line's pass over one device sleeps 3 + 6 + 1 ms around the device, 10 ms after the send
// and 8 ms + T before the answer is read: the line's own rate is 1000 / (28 + T) groups per
// second at most ("model"); "ratio_min" is the slowest line against the lower of that and the
// peer's rate.
#include <benchmark/benchmark.h>
#include <modbus/modbus.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/consumers.h"
#include "core/datetime.h"
#include "core/tag.h"
#include "modbus/mb_polling.h"
#include "platform/loop.h"
#include "tests/modbus/mb_ref_server.h"

namespace tamrel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRegs = 10;

TModbusCfg Lines(const std::vector<int>& ports, int timeout_ms, int reconnect_pause_s) {
  TModbusCfg cfg;
  cfg.Modbus_timeout = timeout_ms;
  for (size_t i = 0; i < ports.size(); ++i) {
    TModBus_dev d;
    d.Name = "dev" + std::to_string(i + 1);
    d.NomerPC = static_cast<int>(i) + 1;
    d.AdressOfUstr = 1;
    d.RTU_TCP = kLineTcp;
    d.IP_adress = "127.0.0.1";
    d.PortTCP = ports[i];
    d.Timeout_Vosstan_Svyaz = reconnect_pause_s;
    TREG_MB g;
    g.Type_OF_REG = 4;
    g.NachReg_Xxxx = 1;
    g.DlinaZaprosa_Xxxx = kRegs;
    for (int r = 1; r <= kRegs; ++r) {
      TTAG_REG t;
      t.Name_Tag = "r" + std::to_string(r);
      t.Nomer_Regist = r;
      t.Mnogitel = 1;
      g.TagS.push_back(t);
    }
    g.Kol_TagS = kRegs;
    d.Group_of_REG.push_back(g);
    d.Takt_Oprosa.push_back(1);
    d.Kol_Groups_REG_MB = 1;
    cfg.Modbus_devs_arr.push_back(d);
    cfg.Modbus_dev_phones_arr.emplace_back();
  }
  cfg.Kol_Modbus_devs = static_cast<int>(ports.size());
  return cfg;
}

// The tag table: every register tag of every device bound to a device tag.
void Tags(const TModbusCfg& cfg) {
  Core().Reset();
  int n = 0;
  for (int d = 1; d <= cfg.Kol_Modbus_devs; ++d)
    for (int r = 1; r <= kRegs; ++r) {
      Tx2& x = Core().Tx_arr[++n];
      x.perem = cfg.Modbus_devs_arr[static_cast<size_t>(d)].Name + ".r" + std::to_string(r);
      x.slot = kSlotDevice;
      x.AppName = cfg.Modbus_devs_arr[static_cast<size_t>(d)].Name;
      x.TopicName = "r" + std::to_string(r);
    }
  Core().EndLoad(n);
  Core().Service_ready = true;
}

// Polling of those lines with its hand-overs on a main loop of its own, for the life of the
// object.
class PollRun {
 public:
  explicit PollRun(TModbusCfg cfg) : main_thread_([this] { main_.run(); }) {
    Tags(cfg);
    polling_ = std::make_unique<TModbusPolling>(Core());
    polling_->SetCfg(std::move(cfg));
    polling_->BindDeviceTags();
    TPollingStartOptions opt;
    opt.run_on_main = [this](const std::function<void()>& fn) { return main_.sync(fn); };
    polling_->Start(opt);
  }
  ~PollRun() {
    polling_->Stop();
    polling_.reset();
    main_.shutdown();
    main_thread_.join();
    Core().Reset();
  }

 private:
  platform::Loop main_;
  std::thread main_thread_;
  std::unique_ptr<TModbusPolling> polling_;
};

// After a second of warm-up, the requests each server answered during `seconds` of polling
// and the time they took.
std::vector<uint64_t> Poll(TModbusCfg cfg, const std::vector<std::unique_ptr<test::MbRefServer>>& servers,
                           double seconds, double& took) {
  std::vector<uint64_t> counts(servers.size());
  PollRun run(std::move(cfg));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (size_t i = 0; i < servers.size(); ++i) counts[i] = servers[i]->requests();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  for (size_t i = 0; i < servers.size(); ++i) counts[i] = servers[i]->requests() - counts[i];
  took = std::chrono::duration<double>(Clock::now() - t0).count();
  return counts;
}

struct Rates {
  double total = 0, min = 0, mean = 0;
};

Rates RatesOf(const std::vector<uint64_t>& counts, double seconds) {
  Rates r;
  r.min = 1e18;
  for (uint64_t c : counts) {
    const double rate = static_cast<double>(c) / seconds;
    r.total += rate;
    r.min = std::min(r.min, rate);
  }
  r.mean = counts.empty() ? 0 : r.total / static_cast<double>(counts.size());
  return r;
}

void BM_PollingLines(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  const int T = static_cast<int>(state.range(1));
  const double seconds = T < 100 ? 4 : 6;
  std::vector<std::unique_ptr<test::MbRefServer>> servers;
  std::vector<int> ports;
  for (int i = 0; i < lines; ++i) {
    servers.push_back(std::make_unique<test::MbRefServer>(std::vector<uint16_t>(kRegs, static_cast<uint16_t>(i))));
    ports.push_back(servers.back()->port());
  }
  Rates poll, tight;
  for (auto _ : state) {
    double took = 0;
    const std::vector<uint64_t> counts = Poll(Lines(ports, T, 30), servers, seconds, took);
    poll = RatesOf(counts, took);

    // The same servers, each read by a libmodbus client as fast as it answers.
    std::atomic<bool> stop{false};
    std::vector<uint64_t> reads(servers.size(), 0);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < servers.size(); ++i)
      clients.emplace_back([&, i] {
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", ports[i]);
        if (!ctx || modbus_connect(ctx) != 0) return;
        uint16_t regs[kRegs];
        while (!stop) {
          if (modbus_read_registers(ctx, 0, kRegs, regs) == kRegs) ++reads[i];
        }
        modbus_close(ctx);
        modbus_free(ctx);
      });
    const double tight_seconds = 2;
    std::this_thread::sleep_for(std::chrono::duration<double>(tight_seconds));
    stop = true;
    for (auto& c : clients) c.join();
    tight = RatesOf(reads, tight_seconds);
  }
  const double model = 1000.0 / (28 + T);
  const double allowed = std::min(model, tight.min);
  state.counters["lines"] = lines;
  state.counters["T_ms"] = T;
  state.counters["groups_s_total"] = poll.total;
  state.counters["groups_s_line_min"] = poll.min;
  state.counters["groups_s_line_mean"] = poll.mean;
  state.counters["model_line"] = model;
  state.counters["tight_total"] = tight.total;
  state.counters["tight_line_min"] = tight.min;
  state.counters["ratio_min"] = allowed > 0 ? poll.min / allowed : 0;
}
BENCHMARK(BM_PollingLines)
    ->ArgsProduct({{1, 16, 160}, {60, 200}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// 160 lines whose devices are gone (nothing listens on their ports): after the first failed
// request each waits out a reconnection pause of 30 s. CPU of the whole process meanwhile.
void BM_IdleLinesCpu(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  std::vector<int> ports;
  {
    // Ports that nothing listens on: servers opened and closed again.
    std::vector<std::unique_ptr<test::MbRefServer>> gone;
    for (int i = 0; i < lines; ++i) gone.push_back(std::make_unique<test::MbRefServer>(std::vector<uint16_t>(1, 0)));
    for (auto& s : gone) ports.push_back(s->port());
  }
  double core_share = 0;
  for (auto _ : state) {
    PollRun run(Lines(ports, 60, 30));
    // Every line has failed once (connect refused at start, then one request).
    std::this_thread::sleep_for(std::chrono::seconds(3));
    auto cpu = [] {
      rusage u{};
      getrusage(RUSAGE_SELF, &u);
      return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    const double c0 = cpu();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    core_share = (cpu() - c0) / std::chrono::duration<double>(Clock::now() - t0).count();
  }
  state.counters["lines"] = lines;
  state.counters["cpu_percent_of_core"] = 100 * core_share;
  state.counters["cpu_percent_per_line"] = 100 * core_share / lines;
}
BENCHMARK(BM_IdleLinesCpu)->Arg(160)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tamrel

BENCHMARK_MAIN();
