// MQTT publication throughput and latency: tag changes driven through the value entry at a
// fixed rate for 10 s each (100 ... 20000 changes/s) into a mosquitto broker, with an
// independent MQTT 3.1 subscriber (mosquitto_sub) recording the receive time of each message.
// Per rate: offered, delivered, delivered/offered, dropped by the publish queue, latency p50
// and p99 (value entry to the subscriber's receipt). At the end the highest rate with
// nothing lost is printed.
//
// Environment: MQTT_BENCH_SECONDS (default 10) shortens the runs.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/consumers.h"
#include "core/tag.h"
#include "core/value_path.h"
#include "protocol_mqtt/mqtt_clients.h"
#include "tests/support/mosquitto.h"
#include "tests/support/wait.h"

namespace tamrel {
namespace {

// Change i of a run goes to tag i % kTags + 1, so at 100 changes/s each tag changes once per
// second, and at 20000 changes/s 200 times per second.
constexpr int kTags = 100;
const int kRates[] = {100, 500, 1000, 2000, 5000, 10000, 15000, 20000};

// Wall-clock time, not steady_clock, because latency is taken against the subscriber's unix_time
// receipt stamp, and both sides need the same clock.
double UnixNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// An unset, non-numeric, zero or negative MQTT_BENCH_SECONDS falls back to 10, since atoi gives 0
// for text that is not a number.
int Seconds() {
  const char* s = std::getenv("MQTT_BENCH_SECONDS");
  const int v = s ? std::atoi(s) : 10;
  return v > 0 ? v : 10;
}

// Tags 1..kTags, internal, each published to broker "bench" on topic "bench/<n>".
void BuildProject(uint16_t port) {
  // The core and the config are cleared before tags 1..kTags and the single broker are filled in;
  // EndLoad comes only after every tag is set.
  Core().Reset();
  MutableConfig() = TProjectConfig{};
  TProjectConfig& c = MutableConfig();
  Tmqtt_poll b;
  b.Name = "bench";
  b.IP_addr = "127.0.0.1";
  b.Port = port;
  b.ClientID1 = "TMQTT1";
  b.Keep_alive = 60;
  c.Mqtt_brokers.push_back(b);
  c.Kol_mqtt_brokers = 1;
  for (int n = 1; n <= kTags; ++n) {
    Tx2& t = Core().Tx_arr[n];
    t.perem = "v" + std::to_string(n);
    t.slot = kSlotInternal;
    t.analog_perem = true;
    t.MB_TypeReg = -1;
    t.mqtt_pub = "bench";
    t.mqtt_topic_pub = "bench/" + std::to_string(n);
    TagGuard g(t);
    t.Text(g) = "???";
  }
  Core().EndLoad(kTags);
}

struct Result {
  int rate = 0;
  size_t offered = 0, delivered = 0;
  uint64_t drops = 0;
  double p50_ms = 0, p99_ms = 0;
};

class Rig {
 public:
  // If the broker does not start, clients_ stays null and ok_ stays false, so BM_MqttPublish skips
  // before anything calls Thread().
  Rig() : broker_(Options()) {
    if (!broker_.Start()) return;
    BuildProject(broker_.port());
    clients_ = std::make_unique<mqtt::MqttClients>();
    clients_->Start_mqtt_clients(true);
    Consumers().mqtt.Set(clients_.get());
    ok_ = test::WaitFor([&] { return Thread()->SessionUp(); }, std::chrono::milliseconds(10000));
  }
  // The consumer slot is cleared before clients_ is destroyed, so the fan-out never keeps a
  // pointer to a freed client object.
  ~Rig() {
    if (clients_) clients_->Stop_mqtt_clients();
    Consumers().mqtt.Set(nullptr);
    clients_.reset();
    Core().Reset();
  }
  bool ok() const { return ok_; }
  mqtt::TMQTTReadThread* Thread() { return clients_->Client(1)->Thread(); }

  Result Run(int rate, int seconds, int run_index) {
    Result r;
    r.rate = rate;
    // Each run gets a fresh subscriber with its own client ID, so lines from earlier runs are not
    // shared with it.
    test::MosquittoSub sub(broker_, "bench/#", "bench-sub-" + std::to_string(run_index));
    if (!sub.Ready()) return r;
    // The drop counters add up over all runs, so only the difference from this baseline is charged
    // to this run.
    const uint64_t drops0 = Thread()->DroppedFull() + Thread()->DroppedOffline();
    const size_t total = static_cast<size_t>(rate) * static_cast<size_t>(seconds);
    // Values are unique over the whole run, so every store is a change.
    const long long base = static_cast<long long>(run_index + 1) * 100000000LL;
    std::vector<double> offered_at(total);
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < total; ++i) {
      // The deadlines are absolute, measured from t0, so a late wake-up does not push back later
      // changes. At rate 500, change 3 is due at 6 ms.
      const auto due = t0 + std::chrono::nanoseconds(static_cast<long long>(i * 1e9 / rate));
      std::this_thread::sleep_until(due);
      const int n = static_cast<int>(i % kTags) + 1;
      offered_at[i] = UnixNow();
      Set_val_from_source(Core().Tx_arr[n].perem, n, std::to_string(base + static_cast<long long>(i)),
                          192, Now(), Now());
    }
    r.offered = total;
    // Let the queue drain and the subscriber catch up.
    const auto enough = [&] {
      auto lines = sub.Lines();
      size_t got = 0;
      for (const auto& l : lines)
        if (std::atoll(l.payload.c_str()) >= base) ++got;
      return got + (Thread()->DroppedFull() + Thread()->DroppedOffline() - drops0) >= total;
    };
    // The wait lasts at most 25 × 200 ms = 5 s, and then 200 ms more for stragglers.
    for (int i = 0; i < 25 && !enough(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<double> lat;
    lat.reserve(total);
    for (const auto& l : sub.Lines()) {
      const long long v = std::atoll(l.payload.c_str());
      // Payloads outside this run's range would index past offered_at, so they are skipped.
      if (v < base || v >= base + static_cast<long long>(total)) continue;
      lat.push_back((l.unix_time - offered_at[static_cast<size_t>(v - base)]) * 1000.0);
    }
    sub.Stop();
    r.delivered = lat.size();
    r.drops = Thread()->DroppedFull() + Thread()->DroppedOffline() - drops0;
    if (!lat.empty()) {
      std::sort(lat.begin(), lat.end());
      // With 1000 samples, p50 is lat[500] and p99 is lat[990]. The min keeps the p99 index inside
      // the vector when there are few samples.
      r.p50_ms = lat[lat.size() / 2];
      r.p99_ms = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    }
    return r;
  }

 private:
  static test::MosquittoOptions Options() {
    test::MosquittoOptions o;
    o.log_types = {"error", "warning", "notice", "subscribe"};
    return o;
  }
  test::Mosquitto broker_;
  std::unique_ptr<mqtt::MqttClients> clients_;
  bool ok_ = false;
};

// The rig is built once, on the first rate, and shared by all rates; main deletes it after
// printing. The size of g_results gives each run a distinct base and subscriber ID.
Rig* g_rig = nullptr;
std::vector<Result> g_results;

void BM_MqttPublish(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  if (!g_rig) g_rig = new Rig();
  if (!g_rig->ok()) {
    state.SkipWithError("broker or session not up");
    return;
  }
  Result r;
  // The loop runs once because of Iterations(1), and its manual time is the wall duration of the
  // whole Run.
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    r = g_rig->Run(rate, Seconds(), static_cast<int>(g_results.size()));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  g_results.push_back(r);
  state.counters["offered"] = static_cast<double>(r.offered);
  state.counters["delivered"] = static_cast<double>(r.delivered);
  state.counters["ratio"] = r.offered ? static_cast<double>(r.delivered) / r.offered : 0;
  state.counters["drops"] = static_cast<double>(r.drops);
  state.counters["p50_ms"] = r.p50_ms;
  state.counters["p99_ms"] = r.p99_ms;
}

// Registration is done at runtime so that kRates alone decides the set of rates.
void Register() {
  auto* b = benchmark::RegisterBenchmark("BM_MqttPublish", BM_MqttPublish);
  for (int rate : kRates) b->Arg(rate);
  b->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
}

}  // namespace
}  // namespace tamrel

int main(int argc, char** argv) {
  using namespace tamrel;
  benchmark::Initialize(&argc, argv);
  Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  int best = 0;
  std::printf("\n%8s %9s %9s %8s %6s %9s %9s\n", "rate/s", "offered", "delivered", "ratio", "drops",
              "p50 ms", "p99 ms");
  for (const Result& r : g_results) {
    const double ratio = r.offered ? static_cast<double>(r.delivered) / r.offered : 0;
    std::printf("%8d %9zu %9zu %8.4f %6llu %9.2f %9.2f\n", r.rate, r.offered, r.delivered, ratio,
                static_cast<unsigned long long>(r.drops), r.p50_ms, r.p99_ms);
    // Only rates with every change delivered and no queue drops count toward the best rate; if
    // there are none, it prints 0.
    if (r.offered > 0 && r.delivered == r.offered && r.drops == 0) best = std::max(best, r.rate);
  }
  std::printf("highest rate with nothing lost: %d messages/s\n", best);
  delete g_rig;
  return 0;
}
