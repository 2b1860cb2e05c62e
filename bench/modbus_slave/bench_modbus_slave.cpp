// FC3 x 100 registers from libmodbus clients (1 and 50 connections) against the gateway's
// slave and against a libmodbus server serving the same registers; FC16 x 10 registers into
// internal tags through the command entry; and the duration of one 80 ms timer step of the
// slave with 119 busy slots.
#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modbus/mb_images.h"
#include "tests/modbus/mb_harness.h"
#include "tests/modbus/mb_ref_server.h"
#include "tests/support/tempdir.h"

namespace tamrel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRegs = 100;

std::vector<uint16_t> Values() {
  std::vector<uint16_t> v(kRegs);
  for (int i = 0; i < kRegs; ++i) v[static_cast<size_t>(i)] = static_cast<uint16_t>(i * 7 + 1);
  return v;
}

// Runs `conns` libmodbus clients for `seconds`, each reading 100 registers in a loop (or
// writing `write_regs` registers).
void ClientLoad(benchmark::State& state, int port, int unit, int conns, double seconds, int write_regs = 0) {
  std::vector<double> lat_ms;
  long errors = 0;
  std::mutex mu;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> ts;
  for (int c = 0; c < conns; ++c) {
    ts.emplace_back([&] {
      modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
      modbus_set_slave(ctx, unit);
      modbus_set_response_timeout(ctx, 2, 0);
      std::vector<double> mine;
      long err = 0;
      if (modbus_connect(ctx) == 0) {
        uint16_t r[kRegs];
        uint16_t w = 0;
        while (Clock::now() < end) {
          const auto t0 = Clock::now();
          for (int i = 0; i < write_regs; ++i) r[i] = ++w;
          const bool ok = write_regs > 0 ? modbus_write_registers(ctx, 0, write_regs, r) == write_regs
                                         : modbus_read_registers(ctx, 0, kRegs, r) == kRegs;
          if (ok)
            mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          else
            ++err;
        }
      } else {
        ++err;
      }
      modbus_close(ctx);
      modbus_free(ctx);
      std::lock_guard<std::mutex> g(mu);
      lat_ms.insert(lat_ms.end(), mine.begin(), mine.end());
      errors += err;
    });
  }
  for (auto& t : ts) t.join();
  std::sort(lat_ms.begin(), lat_ms.end());
  double sum = 0;
  for (double l : lat_ms) sum += l;
  const size_t n = lat_ms.size();
  state.counters["req_per_s"] = static_cast<double>(n) / seconds;
  state.counters["lat_mean_ms"] = n ? sum / static_cast<double>(n) : 0;
  state.counters["lat_p50_ms"] = n ? lat_ms[n / 2] : 0;
  state.counters["lat_p99_ms"] = n ? lat_ms[std::min(n - 1, n * 99 / 100)] : 0;
  state.counters["errors"] = static_cast<double>(errors);
}

// The gateway's slave; timer_ms 80 is the production pacing, 1 shows the cost without it.
void BM_GatewaySlave(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  const int timer_ms = static_cast<int>(state.range(1));
  test::TempProgramDir dir;
  test::MbSlaveHarness::Options o;
  o.station = 1;
  o.timer_ms = timer_ms;
  test::MbSlaveHarness h(o);
  h.Start();
  const auto v = Values();
  for (int i = 0; i < kRegs; ++i) MbSetReg(i, v[static_cast<size_t>(i)]);
  for (auto _ : state) ClientLoad(state, h.port1(), 1, conns, timer_ms >= 80 ? 4.0 : 2.0);
}

// FC16 of 10 registers, each the register of an internal tag: every write goes through the
// command entry into its tag, whose change comes back into the image.
void BM_GatewaySlaveWrites(benchmark::State& state) {
  constexpr int kWriteRegs = 10;
  test::TempProgramDir dir;
  test::MbSlaveHarness::Options o;
  o.station = 1;
  o.timer_ms = 1;
  o.real_command_entry = true;
  test::MbSlaveHarness h(o);
  for (int i = 0; i < kWriteRegs; ++i) h.AddTag("w" + std::to_string(i), 4, i);
  h.Start();
  for (auto _ : state) ClientLoad(state, h.port1(), 1, 1, 2.0, kWriteRegs);
}

void BM_LibmodbusServer(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  test::MbRefServer srv(Values());
  for (auto _ : state) ClientLoad(state, srv.port(), 1, conns, 2.0);
}

// One timer step of server 1 with 119 connected slots, each holding one FC3 x 100 request.
void BM_TimerStep119(benchmark::State& state) {
  test::TempProgramDir dir;
  test::MbSlaveHarness::Options o;
  o.station = 1;
  o.timers = false;
  test::MbSlaveHarness h(o);
  h.Start();
  std::vector<int> fds;
  for (int i = 0; i < 119; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(h.port1()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fds.push_back(fd);
  }
  while (h.slave().Server(1).SlotCount() < 120) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const char req[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, kRegs};
  char buf[512];
  for (auto _ : state) {
    for (int fd : fds) send(fd, req, sizeof req, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the service loop frames them
    const auto t0 = Clock::now();
    h.slave().ModbusTcpSlaveTimer(1);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    for (int fd : fds) {
      size_t got = 0;
      while (got < 209) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) break;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
    }
  }
  for (int fd : fds) close(fd);
}

BENCHMARK(BM_GatewaySlave)->Args({1, 80})->Args({50, 80})->Args({1, 1})->Args({50, 1})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GatewaySlaveWrites)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibmodbusServer)->Arg(1)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TimerStep119)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tamrel

BENCHMARK_MAIN();
