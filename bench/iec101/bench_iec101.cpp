// IEC 101 slave reply latency on a pty: from the last octet of the master's request written
// to the first octet of the reply readable on the master's side, p50 and p99, for
//  - a class 2 poll with nothing owed (fixed reply),
//  - a class 2 poll that carries a spontaneous change stored just before (data frame with a
//    time tag),
//  - a single command (its hand-off to the command entry, then the link ACK).
#include <poll.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/progdir.h"
#include "core/tag.h"
#include "core/value_path.h"
#include "iec101/iec101_slave.h"
#include "tests/support/iec101_master.h"
#include "tests/support/iec101_master_codec.h"
#include "tests/support/iec104_master_codec.h"
#include "tests/support/pty.h"
#include "tests/support/tempdir.h"

namespace tamrel {
namespace {

namespace m101 = test::m101;
using Clock = std::chrono::steady_clock;

// One channel on a pty, a single point with a command address and a measurement.
struct Rig {
  test::TempProgramDir dir;
  test::PtyPair pty;
  iec101::Iec101Slave slave;
  m101::FrameReader reader{1};
  bool fcb = true;

  Rig() {
    Core().Reset();
    MutableConfig() = TProjectConfig{};
    auto add = [](int n, const char* name, int mb, int reg, int tu) {
      Tx2& t = Core().Tx_arr[n];
      t.perem = name;
      t.slot = kSlotInternal;
      t.MB_TypeReg = mb;
      t.MB_NomerReg = reg;
      t.IEC_Type_TS = mb == 1 ? 1 : 0;
      t.Addr_TU_for_iec101sl = tu;
      TagGuard g(t);
      t.Text(g) = "0";
      t.Quality(g) = 192;
    };
    add(1, "sp", 1, 1, 0x0102);
    add(2, "me", 4, 16, 0);
    Core().EndLoad(2);
    TProjectConfig& cfg = MutableConfig();
    cfg.Kol_iec101_slave = 1;
    cfg.iec101_slave_cfg = {TIEC101_slave_cfg{}, test::Iec101ChannelCfg(pty.name)};
    Core().Kol_iec101_slave = 1;
    slave.Start_101_slave();
    while (!slave.ChannelRunning(1)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Link start and an interrogation, so nothing is owed afterwards.
    Exchange(m101::EncodeFixed(m101::RequestControl(m101::REQ_RESET_LINK, false, false), 1, 1));
    fcb = true;
    Exchange(Request(m101::REQ_CLASS2));  // end of initialisation
    Exchange(Fcv(m101::REQ_USER_DATA_CONFIRM, test::m104::Interrogation(1, 20, 6, {1, 1, 2})));
    for (int i = 0; i < 6; ++i) Exchange(Request(m101::REQ_CLASS2));
  }
  ~Rig() {
    slave.Stop_101_slave();
    MutableConfig() = TProjectConfig{};
    Core().Reset();
  }

  std::vector<uint8_t> Request(uint8_t fn) {
    auto f = m101::EncodeFixed(m101::RequestControl(fn, fcb, true), 1, 1);
    fcb = !fcb;
    return f;
  }
  std::vector<uint8_t> Fcv(uint8_t fn, const std::vector<uint8_t>& asdu) {
    auto f = m101::EncodeVariable(m101::RequestControl(fn, fcb, true), 1, 1, asdu);
    fcb = !fcb;
    return f;
  }

  // Writes the request; returns microseconds from its last octet written to the first reply
  // octet readable, after reading the whole reply frame. The clock is read just before the
  // write (a request of a few octets goes in one write): read after it, a thread preempted
  // between the write and the clock would see the reply arrive "before" its request.
  double Exchange(const std::vector<uint8_t>& req) {
    const auto sent = Clock::now();
    (void)::write(pty.master, req.data(), req.size());
    pollfd p{pty.master, POLLIN, 0};
    ::poll(&p, 1, 2000);
    const auto first = Clock::now();
    uint8_t buf[300];
    for (int i = 0; i < 200; ++i) {
      const ssize_t n = ::read(pty.master, buf, sizeof buf);
      if (n > 0) reader.Feed(buf, static_cast<size_t>(n));
      if (reader.Next()) break;
      ::poll(&p, 1, 50);
    }
    return std::chrono::duration<double, std::micro>(first - sent).count();
  }
};

void Report(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  auto pct = [&](double q) {
    return us.empty() ? 0.0 : us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))];
  };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = us.empty() ? 0.0 : us.back();
}

void BM_Class2PollNothingOwed(benchmark::State& state) {
  Rig rig;
  std::vector<double> us;
  for (auto _ : state) us.push_back(rig.Exchange(rig.Request(m101::REQ_CLASS2)));
  Report(state, us);
}
BENCHMARK(BM_Class2PollNothingOwed)->Iterations(2000)->UseRealTime();

void BM_Class2PollWithSpontaneousChange(benchmark::State& state) {
  Rig rig;
  std::vector<double> us;
  int v = 0;
  for (auto _ : state) {
    Set_val_from_source("me", 2, std::to_string(++v), 192, Now(), Now());
    us.push_back(rig.Exchange(rig.Request(m101::REQ_CLASS2)));
  }
  Report(state, us);
}
BENCHMARK(BM_Class2PollWithSpontaneousChange)->Iterations(2000)->UseRealTime();

void BM_SingleCommand(benchmark::State& state) {
  Rig rig;
  std::vector<double> us;
  bool on = false;
  for (auto _ : state) {
    on = !on;
    us.push_back(rig.Exchange(rig.Fcv(m101::REQ_USER_DATA_CONFIRM,
                                      test::m104::SingleCommand(1, 0x0102, on, false, 6, 0, {1, 1, 2}))));
    // The reply is the link ACK; the confirmation comes at the class 1 request, and the change
    // the command made is owed as spontaneous data: both are taken off the line.
    rig.Exchange(rig.Request(m101::REQ_CLASS1));
    rig.Exchange(rig.Request(m101::REQ_CLASS2));
  }
  Report(state, us);
}
BENCHMARK(BM_SingleCommand)->Iterations(1000)->UseRealTime();

}  // namespace
}  // namespace tamrel

BENCHMARK_MAIN();
