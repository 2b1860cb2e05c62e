// IEC 104 server throughput and latency:
//  - general interrogation of 15000 signals (5000 single, 5000 double, 5000 measured) to 1 and
//    to 14 masters over loopback, masters acknowledging every w frames, with k 12, 8 and 16:
//    time to the last object against the bound the pacing sets (k ASDUs per master per 60 ms
//    step), and their ratio;
//  - spontaneous latency (value entry to the master's receipt) at 1000 and 10000 changes/s,
//    and every master's image equal to the tag table once the changes stop; with single
//    points at 1000 changes/s to 14 masters, every change an event of its own;
//  - the cost of one 60 ms step with 14 busy masters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/datetime.h"
#include "core/tag.h"
#include "core/value_path.h"
#include "iec104/iec104_slave.h"
#include "iec104/server_pool.h"
#include "platform/loop.h"
#include "platform/tcp_server.h"
#include "platform/timer.h"
#include "tests/support/iec104_master.h"

namespace tamrel {
namespace {

namespace m = test::m104;
using Clock = std::chrono::steady_clock;
// Common address, given to the server as its station address and used by the masters'
// interrogation and by the pool's signals in the step benchmark.
constexpr int kCa = 1;
// Default window k, used by BuildProject when no k is passed and by the step benchmark's
// parameters.
constexpr int kK = 12;

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Tags 1..n_sp single points (IOA 1..), then double points, then measurements, each in the
// TS or TIT table.
void BuildProject(int n_sp, int n_dp, int n_me, int k = kK) {
  // Each benchmark calls this before constructing its Rig, so the server started there finds the
  // tag table and connection tables built here. The core and the config are reset first so no tag
  // from an earlier benchmark in the same process is left.
  Core().Reset();
  MutableConfig() = TProjectConfig{};
  TProjectConfig& c = MutableConfig();
  c.IEC104_slave_enabled = true;
  // The masters never use this value: they connect to Rig::Port(), which reads the port back from
  // the listening socket.
  c.IEC104_port = 0;
  c.IEC104_k = k;
  c.IEC104_w = 8;
  c.IEC104_t0 = 30;
  c.IEC104_t1 = 15;
  c.IEC104_t2 = 10;
  c.IEC104_t3 = 20;
  c.StationAddress = kCa;
  // Tag numbers start at 1 and run across all three kinds in order, and each tag's register number
  // equals its tag number. With 5000 of each, single points are tags 1..5000, double points
  // 5001..10000 and measurements 10001..15000.
  int n = 0;
  auto add = [&](int type_ts, bool analog) {
    ++n;
    Tx2& t = Core().Tx_arr[n];
    t.perem = "t" + std::to_string(n);
    t.slot = kSlotInternal;
    t.Napravl_retrans_IEC_or_ModBus = 1;
    // Analog tags take register type 4 and TS type 0; discrete ones take register type 1 and keep
    // the TS type passed in, 1 for single and 2 for double points.
    t.MB_TypeReg = analog ? 4 : 1;
    t.MB_NomerReg = n;
    t.IEC_Type_TS = analog ? 0 : type_ts;
    {
      // The guard lives only inside these braces, for the one write of the text.
      TagGuard g(t);
      t.Text(g) = "???";
    }
    // Each tag also gets an entry in the TS table or, for measurements, in the TIT table, and the
    // matching count is raised with it so each count stays equal to its vector's size.
    TMBConnections e;
    e.Name_Perem = t.perem;
    e.Nomer_Reg = n;
    e.Type_Inf_TS = type_ts;
    if (analog) {
      c.MB_connections_TIT.push_back(e);
      ++c.Kol_MB_connections_TIT;
    } else {
      c.MB_connections_TS.push_back(e);
      ++c.Kol_MB_connections_TS;
    }
  };
  for (int i = 0; i < n_sp; ++i) add(1, false);
  for (int i = 0; i < n_dp; ++i) add(2, false);
  for (int i = 0; i < n_me; ++i) add(0, true);
  // EndLoad gets the number of tags just added, the last value of n.
  Core().EndLoad(n);
  Core().IEC104_slave_enabled = true;
  Core().Service_started = true;
}

class Rig {
 public:
  // The loop runs on its own thread from construction until the destructor shuts it down and joins
  // it; the socket and both timers are bound to that loop.
  Rig() {
    loop_thread_ = std::thread([this] { loop_.run(); });
    Iec104SlaveEnv env;
    env.loop = &loop_;
    env.socket = &socket_;
    env.bind_address = "127.0.0.1";
    // The service always reports ready and logging stays off, so neither holds the server back.
    env.service_ready = [] { return true; };
    env.save_log = [] { return false; };
    env.clients = &clients_;
    // The slave switches both timers through this callback: cmd_ drives the 60 ms command step
    // that sends the paced ASDUs, show_ the 200 ms show step.
    env.enable_timers = [this](bool on) {
      cmd_.set_enabled(on);
      show_.set_enabled(on);
    };
    slave_ = std::make_unique<Iec104Slave>(std::move(env));
    cmd_.set_fixed_rate(true);  // as the service module runs it
    // Socket events go straight to the slave: a new connection with its address, received bytes,
    // and a disconnect.
    socket_.set_events({[this](platform::ConnId id, const std::string& a) { slave_->ClientConnect(id, a); },
                        [this](platform::ConnId id, const std::string& b) { slave_->ClientRead(id, b); },
                        [this](platform::ConnId id) { slave_->ClientDisconnect(id); }});
    // Started only after the socket's handlers are in place.
    slave_->Start_IEC_104_Slave();
  }
  // Teardown runs in reverse: the slave stops first, then the timers and the socket are shut off,
  // and only then is the loop stopped and its thread joined; last, the iec104 consumer slot is
  // cleared.
  ~Rig() {
    slave_->Stop_IEC_104_Slave();
    cmd_.disable();
    show_.disable();
    socket_.deactivate();
    loop_.shutdown();
    loop_thread_.join();
    Consumers().iec104.Set(nullptr);
  }
  uint16_t Port() const { return static_cast<uint16_t>(socket_.local_port()); }

 private:
  // Member order matters: loop_ is built before the socket and the timers that take it by
  // reference and is destroyed after them, and slave_ is declared before the timers whose
  // callbacks call into it.
  platform::Loop loop_;
  std::thread loop_thread_;
  platform::TcpServerSocket socket_{loop_};
  TArmClients clients_;
  std::unique_ptr<Iec104Slave> slave_;
  platform::Timer cmd_{loop_, 60, [this] { slave_->TimerCommand_IEC_104(); }};
  platform::Timer show_{loop_, 200, [this] { slave_->TimerShow_IEC_104(); }};
};

// Sends STARTDT act and waits up to 3000 ms for the STARTDT con U-frame; returns false if the send
// fails or the confirmation does not come.
bool StartDt(test::Iec104Master& mst) {
  if (!mst.startdt()) return false;
  return mst.wait_for([](const m::Apdu& a) { return a.kind == m::FrameKind::U && a.ucode == m::STARTDT_CON; }, 3000)
      .has_value();
}

// Drains the changes every point owes after the start.
void DrainStartChanges(test::Iec104Master& mst, size_t objects) {
  // Counts only the objects of spontaneous ASDUs and gives up after 60 s; a read that times out
  // after 500 ms just loops. Clearing the image afterwards leaves the master's view holding only
  // what comes later.
  size_t got = 0;
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (got < objects && Clock::now() < until) {
    auto a = mst.next_apdu(500);
    if (!a) continue;
    if (a->asdu && a->asdu->cause == m::COT_SPONT) got += a->asdu->objects.size();
  }
  mst.clear_image();
}

void BM_Interrogation15000(benchmark::State& state) {
  // Arguments: number of masters, how many I-frames each master takes before acknowledging, and
  // the window k.
  const int masters = static_cast<int>(state.range(0));
  const int ack_w = static_cast<int>(state.range(1));  // the masters acknowledge every ack_w I-frames
  const int k = static_cast<int>(state.range(2));
  BuildProject(5000, 5000, 5000, k);
  Rig rig;
  std::vector<std::unique_ptr<test::Iec104Master>> ms;
  for (int i = 0; i < masters; ++i) {
    ms.push_back(std::make_unique<test::Iec104Master>());
    ms.back()->set_ack_policy(test::Iec104Master::AckPolicy::AfterW, ack_w);
    if (!ms.back()->connect(rig.Port(), "127.0.0." + std::to_string(2 + i)) || !StartDt(*ms.back())) {
      state.SkipWithError("connect failed");
      return;
    }
  }
  {
    std::vector<std::thread> th;
    // One draining thread per master, each waiting for all 15000 start changes, so the timed
    // interrogation does not meet leftover spontaneous traffic.
    for (auto& mp : ms) th.emplace_back([&mp] { DrainStartChanges(*mp, 15000); });
    for (auto& t : th) t.join();
  }
  // Rounded-up ASDU counts at 15 single or double points and 7 measurements per ASDU: 5014/15 =
  // 334 for each discrete kind and 5006/7 = 715, 1383 in all. The bound is then 1383/12 × 0.060 ≈
  // 6.9 s for k 12, 10.4 s for k 8 and 5.2 s for k 16.
  const int asdus = (5000 + 14) / 15 * 2 + (5000 + 6) / 7;
  // The pacing bound: k ASDUs per master per 60 ms step.
  const double bound = asdus / static_cast<double>(k) * 0.060;
  // worst keeps the slowest last-object time over the iterations; objects_min starts high so the
  // first master's count replaces it.
  double worst = 0, objects_min = 1e9;
  for (auto _ : state) {
    // Each thread writes only its own slot of these vectors, so no lock is needed.
    std::vector<double> t_last(static_cast<size_t>(masters), 0.0);
    std::vector<size_t> objs(static_cast<size_t>(masters), 0);
    std::vector<std::thread> th;
    const auto t0 = Clock::now();
    for (int i = 0; i < masters; ++i) {
      th.emplace_back([&, i] {
        auto& mst = *ms[static_cast<size_t>(i)];
        mst.interrogation(kCa);
        // A master that never sees the end of the interrogation stops after 120 s.
        const auto until = Clock::now() + std::chrono::seconds(120);
        while (Clock::now() < until) {
          auto a = mst.next_apdu(1000);
          if (!a || !a->asdu) continue;
          // Cause 20 marks objects sent in answer to the station interrogation; each one raises
          // the count and moves the master's last-object time forward.
          if (a->asdu->cause == 20) {
            objs[static_cast<size_t>(i)] += a->asdu->objects.size();
            t_last[static_cast<size_t>(i)] = Secs(Clock::now() - t0);
          }
          // The activation termination of the interrogation command ends this master's wait.
          if (a->asdu->type == m::C_IC_NA_1 && a->asdu->cause == m::COT_ACTTERM) break;
        }
      });
    }
    for (auto& t : th) t.join();
    // The iteration time is the slowest master's last object; a master that received nothing
    // leaves 0 here.
    const double w = *std::max_element(t_last.begin(), t_last.end());
    worst = std::max(worst, w);
    // The smallest per-master object count seen, which shows whether any master missed objects; it
    // is 15000 when each got every point.
    objects_min = std::min(objects_min, static_cast<double>(*std::min_element(objs.begin(), objs.end())));
    state.SetIterationTime(w);
  }
  state.counters["masters"] = masters;
  state.counters["ack_every"] = ack_w;
  state.counters["k"] = k;
  state.counters["last_object_s"] = worst;
  state.counters["pacing_bound_s"] = bound;
  // Above 1: faster than the bound (acknowledgements let the window refill between steps).
  state.counters["ratio_to_bound"] = worst > 0 ? bound / worst : 0;
  state.counters["objects_per_master"] = objects_min;
}
BENCHMARK(BM_Interrogation15000)
    ->Args({1, 8, 12})
    ->Args({1, 8, 8})
    ->Args({1, 8, 16})
    ->Args({14, 8, 12})
    ->Args({1, 1, 12})
    ->Args({14, 1, 12})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Discrete changes carry their sequence number in their source time: kSeqBase + seq ms.
const TDateTime kSeqBase = EncodeDateTime(2026, 1, 1, 0, 0, 0, 0);
// Inverts the encoding used by the producer, rounded to the nearest millisecond: a source time of
// kSeqBase plus 2500 ms gives 2500.
int SeqOfTime(const m::Cp56& t) {
  return static_cast<int>(std::lround((m::Cp56ToDateTime(t) - kSeqBase) / (OneSecond / 1000)));
}

void BM_SpontaneousLatency(benchmark::State& state) {
  // Arguments: changes per second, number of masters, acknowledgement step, and whether the points
  // are single points.
  const int rate = static_cast<int>(state.range(0));
  const int masters = static_cast<int>(state.range(1));
  const int ack_w = static_cast<int>(state.range(2));  // the masters acknowledge every ack_w I-frames
  // Single points instead of measurements: every change of state is an event of its own.
  const bool discrete = state.range(3) != 0;
  constexpr int kTags = 1000;
  // There are 1000 tags in either case; a discrete run expects M_SP_TB_1 objects, the other run
  // M_ME_TF_1.
  if (discrete) BuildProject(kTags, 0, 0);
  else BuildProject(0, 0, kTags);
  Rig rig;
  std::vector<std::unique_ptr<test::Iec104Master>> ms;
  for (int i = 0; i < masters; ++i) {
    ms.push_back(std::make_unique<test::Iec104Master>());
    ms.back()->set_ack_policy(test::Iec104Master::AckPolicy::AfterW, ack_w);
    if (!ms.back()->connect(rig.Port(), "127.0.0." + std::to_string(2 + i)) || !StartDt(*ms.back())) {
      state.SkipWithError("connect failed");
      return;
    }
  }
  {
    std::vector<std::thread> th;
    for (auto& mp : ms) th.emplace_back([&mp] { DrainStartChanges(*mp, kTags); });
    for (auto& t : th) t.join();
  }
  const int seconds = 3;
  // Three seconds of changes: 3000 at 1000/s, 30000 at 10000/s.
  const int total = rate * seconds;
  // Slot seq holds the nanoseconds from base at which change seq was stored, and 0 until then. One
  // extra slot keeps index total valid, and the slots are atomic because the producer writes them
  // while the master threads read.
  std::vector<std::atomic<int64_t>> stored(static_cast<size_t>(total) + 1);
  std::vector<std::vector<double>> lat(static_cast<size_t>(masters));
  bool images_equal = true;
  for (auto _ : state) {
    std::atomic<bool> producing{true};
    const auto base = Clock::now();
    std::vector<std::thread> th;
    for (int i = 0; i < masters; ++i) {
      th.emplace_back([&, i] {
        auto& mst = *ms[static_cast<size_t>(i)];
        auto& l = lat[static_cast<size_t>(i)];
        // A master thread ends once production has stopped and 600 ms pass without a matching
        // ASDU.
        auto quiet_since = Clock::now();
        while (true) {
          auto a = mst.next_apdu(100);
          const auto now = Clock::now();
          if (a && a->asdu && a->asdu->type == (discrete ? m::M_SP_TB_1 : m::M_ME_TF_1)) {
            for (const auto& o : a->asdu->objects) {
              // A discrete object carries its sequence number in its time tag and an analog one in
              // its value; an object without a time tag gives 0 and is dropped by the range check.
              const int seq = discrete ? (o.time ? SeqOfTime(*o.time) : 0) : static_cast<int>(o.value);
              if (seq >= 1 && seq <= total) {
                const int64_t at = stored[static_cast<size_t>(seq)].load();
                // The latency is receipt time minus store time, both in seconds from base; a slot
                // still at 0 is skipped.
                if (at > 0) l.push_back(Secs(now - base) - at / 1e9);
              }
            }
            quiet_since = now;
          }
          if (!producing && now - quiet_since > std::chrono::milliseconds(600)) break;
        }
      });
    }
    // The producer: seq 1..total, tag (seq % kTags) + 1 takes the value seq, paced at `rate`.
    for (int seq = 1; seq <= total; ++seq) {
      // Change seq is due seq/rate seconds after base; for example, change 1500 at 1000/s is due
      // at 1.5 s.
      const auto due = base + std::chrono::nanoseconds(static_cast<int64_t>(1e9 * seq / rate));
      std::this_thread::sleep_until(due);
      // Tags are taken in turn: seq 1 goes to tag 2, seq 999 to tag 1000 and seq 1000 to tag 1, so
      // each tag changes once every kTags changes.
      const int n = (seq % kTags) + 1;
      // The store time is written before the value enters, so a master that receives the change
      // finds its slot already set.
      stored[static_cast<size_t>(seq)].store(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - base).count());
      // The state flips with each pass over the tags: seq 1..999 write "1" and seq 1000..1999
      // write "0", so every store to a tag changes its state, and the source time carries seq.
      // Measurements take seq as their value with source time 0.
      if (discrete)
        Set_val_from_source(Core().Tx_arr[n].perem, n, (seq / kTags) % 2 ? "0" : "1", 192,
                            kSeqBase + seq * (OneSecond / 1000), Now());
      else
        Set_val_from_source(Core().Tx_arr[n].perem, n, std::to_string(seq), 192, 0, Now());
    }
    // Only from here can the master threads end, once they have been quiet for 600 ms.
    producing = false;
    for (auto& t : th) t.join();
    // For each tag, a master's image must hold the tag's current text as a whole number, and a
    // missing point counts as unequal. For single points, the time tag must also name one of the
    // last kTags changes: with total 3000, seq 2001 passes and 1999 fails.
    for (auto& mp : ms) {
      for (int n = 1; n <= kTags; ++n) {
        const auto* p = mp->point(static_cast<uint32_t>(n));
        const std::string text = Core().Tx_arr[n].TextNow();
        if (!p || std::to_string(static_cast<long long>(p->value)) != text) images_equal = false;
        // The last event of each point is its latest change.
        if (discrete && p && (!p->time || SeqOfTime(*p->time) + kTags <= total)) images_equal = false;
      }
    }
    // Each iteration is reported as the 3 s of production, not the time the threads took to drain.
    state.SetIterationTime(seconds);
  }
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // Index p × (n − 1), so p 1.0 gives the maximum; the result is in ms, and -1 when nothing
  // arrived.
  auto pct = [&](double p) { return all.empty() ? -1.0 : all[static_cast<size_t>(p * (all.size() - 1))] * 1000.0; };
  state.counters["rate_per_s"] = rate;
  state.counters["masters"] = masters;
  state.counters["ack_every"] = ack_w;
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["max_ms"] = pct(1.0);
  // Objects matched across all masters together.
  state.counters["received"] = static_cast<double>(all.size());
  state.counters["discrete"] = discrete ? 1 : 0;
  state.counters["images_equal"] = images_equal ? 1 : 0;
}
BENCHMARK(BM_SpontaneousLatency)
    ->Args({1000, 1, 8, 0})
    ->Args({10000, 1, 8, 0})
    ->Args({1000, 14, 8, 0})
    ->Args({10000, 14, 8, 0})
    ->Args({1000, 1, 1, 0})
    ->Args({10000, 1, 1, 0})
    ->Args({1000, 14, 8, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- one 60 ms step with 14 busy masters, on carriers that acknowledge at once ----

class AckingCarrier : public I104Carrier {
 public:
  // This carrier always reports connected and accepts every write, so the pool never waits on a
  // socket; it tallies the bytes and I-frames written.
  bool IsConnected() const override { return true; }
  bool Write(std::string_view b) override {
    bytes += b.size();
    // An I-frame is longer than the 6-octet S and U frames and has bit 0 of its first control
    // octet clear.
    if (b.size() > 6 && (static_cast<uint8_t>(b[2]) & 1) == 0) ++iframes;
    return true;
  }
  void Close() override {}
  std::string RemoteAddress() const override { return addr; }
  int RemotePort() const override { return 1; }
  bool IsReverseLink() const override { return false; }
  std::string addr;
  size_t bytes = 0;
  int iframes = 0;
};

void BM_TimerCommandStep14Busy(benchmark::State& state) {
  // Argument 1 marks all 15000 signals changed before each step; 0 times a step with nothing
  // marked.
  const bool all_changed = state.range(0) != 0;
  TPrmn prm;
  // Same k, w and timer values as BuildProject uses.
  SetDefaultPrmn(prm, 104, "127.0.0.1", 2404, kK, 8, 30, 15, 10, 20);
  T104ServerSettings settings;
  TArmClients clients;
  TArmSignals arm;
  TTagSignalList points;
  std::mutex mu;
  // Signals 0..9999 are TS (the first half single, the second half double points) and 10000..14999
  // are TIT, each at IOA i+1 under kCa. TS signals start alternating between 0 and 1; TIT signal i
  // starts at i × 0.5.
  for (int i = 0; i < 15000; ++i) {
    const SignalType st = i < 10000 ? SignalType::stTS : SignalType::stTIT;
    TArmRec* r = arm.AddRec(1, st, "t" + std::to_string(i), kArmRecLoaderFlags);
    r->SetParam(1, "", kCa, i + 1, 0, 0, nullptr);
    TTagSignal p;
    p.Init(r->FDispName, kCa, i + 1,
           TagCategoryList().GetPtc(st == SignalType::stTS ? TagCategName::tcn_TS : TagCategName::tcn_TIT), i);
    TTagSignal* s = points.AddTag(p);
    s->SetIEC_Type_TS(i < 5000 ? 1 : 2);
    if (st == SignalType::stTS) s->SetArmValueTS(i & 1, 0, 45000.5, s->IEC_Type_TS());
    else s->SetArmValueTIT(i * 0.5, 0, 45000.5);
  }
  // The pool serves the signals and points built above, with mu passed alongside them.
  TIecPUServ pool(arm.Count(), prm, clients, &settings);
  pool.Attach(&arm, &points, &mu);
  std::vector<std::shared_ptr<AckingCarrier>> cs;
  for (int i = 0; i < 14; ++i) {
    auto c = std::make_shared<AckingCarrier>();
    c->addr = "127.0.0." + std::to_string(2 + i);
    // Each carrier joins as a new master from its own address and then gets a STARTDT act U-frame.
    pool.IEC_104ClientConnect(c, false);
    const uint8_t startdt[] = {0x68, 0x04, 0x07, 0x00, 0x00, 0x00};
    pool.IEC_104ClientRead(c.get(), false, std::string_view(reinterpret_cast<const char*>(startdt), 6));
    cs.push_back(c);
  }
  int64_t frames = 0;
  for (auto _ : state) {
    // Marking the changes is kept out of the timing, so only ConnectService and SendNewTsTit are
    // measured.
    state.PauseTiming();
    if (all_changed)
      for (int i = 0; i < 15000; ++i) pool.SetNewTsTitMask(i);
    state.ResumeTiming();
    pool.ConnectService();
    pool.SendNewTsTit();
    state.PauseTiming();
    // Every master acknowledges everything it got.
    for (int s = 0; s < 14; ++s) {
      // Unacked() is read before acknowledging, giving the I-frames outstanding after this step.
      // The S-frame then acknowledges up to the server's send counter Fvs: Fvs 300 gives octets
      // 0x58, 0x02.
      T104Server& srv = *pool.ListServ104[static_cast<size_t>(s)];
      frames += srv.Unacked();
      const int vs = srv.Fvs;
      uint8_t ack[6] = {0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>((vs << 1) & 0xFE), static_cast<uint8_t>(vs >> 7)};
      pool.IEC_104ClientRead(cs[static_cast<size_t>(s)].get(), false,
                             std::string_view(reinterpret_cast<const char*>(ack), 6));
    }
    state.ResumeTiming();
  }
  // Average I-frames sent per step, over all 14 masters.
  state.counters["iframes_per_step"] = benchmark::Counter(static_cast<double>(frames) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_TimerCommandStep14Busy)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tamrel

BENCHMARK_MAIN();
