// Callbacks of both kinds and commands from three threads while the service thread rebuilds the
// client 50 times, reads it and retries failed writes; one server dies and comes back in
// between. Run under ThreadSanitizer: nothing freed may be touched and nothing may race.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "core/value_path.h"
#include "tests/opcda/opc_fixture.h"

namespace tamrel::test {
namespace {

using com::Variant;

TEST_F(OpcTest, CallbacksAndWritesFromThreeThreadsDuringFiftyRebuilds) {
  constexpr int kTags = 40;
  for (int i = 1; i <= kTags; ++i)
    OpcTag("t" + std::to_string(i), i % 2 ? "Sim.A" : "Sim.B", "i" + std::to_string(i), "", i % 4 == 0);
  Load();
  opcsim::SimServer& a = rt_.AddServer("", "Sim.A");
  opcsim::SimServer& b = rt_.AddServer("", "Sim.B");
  for (opcsim::SimServer* s : {&a, &b}) {
    s->EnableJournal(false);
    for (int i = 1; i <= kTags; ++i) s->SetItem("i" + std::to_string(i), i % 4 == 0 ? Variant::Bool(false) : Variant::R8(0));
    s->FailItem("i5", opcsim::ItemOp::Write, com::E_FAIL);  // some writes go to the retry stack
  }
  TOpcOptions o;
  o.AdviceCallback = true;
  o.DataCallback = true;
  o.OPCUpdateRate = 10;
  OpcDaClient& client = MakeClient(o);
  Consumers().opc_da.Set(&client);
  client.CreateOPC();

  std::atomic<bool> stop{false};
  std::thread changer([&] {
    int v = 0;
    while (!stop) {
      ++v;
      for (int i = 1; i <= kTags; ++i) {
        opcsim::SimServer& s = i % 2 ? a : b;
        s.SetValue("i" + std::to_string(i), i % 4 == 0 ? Variant::Bool(v % 2) : Variant::R8(v + i / 100.0), v % 7 ? 192 : 0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::atomic<int> commands{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      std::mt19937 rng(static_cast<unsigned>(w) * 7919u + 1);
      while (!stop) {
        const int i = 1 + static_cast<int>(rng() % kTags);
        SetNewValueToPerem("t" + std::to_string(i), i % 4 == 0 ? (rng() % 2 ? "1" : "0") : std::to_string(rng() % 1000));
        ++commands;
      }
    });
  }

  for (int r = 1; r <= 50; ++r) {
    client.DeleteOPC();
    if (r == 20) b.Kill();
    if (r == 30) b.Revive();
    client.CreateOPC();
    client.ReadOPC();
    Tarr_write_OPC e;
    if (client.Take_OPC_write_retry(e)) client.Set_New_Value(e.Nameper2, e.New_Value2, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  changer.join();
  for (auto& t : writers) t.join();
  client.StopProbe();

  EXPECT_GT(commands.load(), 50);
  EXPECT_GT(a.ValuesSent(), 0);
  EXPECT_GT(b.ValuesSent(), 0);
  EXPECT_LE(client.arr_write_OPC_count(), kMaxOpcWriteRetries);
  // After the last rebuild every tag reads again.
  client.ReadOPC();
  for (int n = 1; n <= kTags; ++n) EXPECT_NE(TextOf(n), "???") << n;
  EXPECT_EQ(a.LiveGroups(), 1);
  EXPECT_EQ(b.LiveGroups(), 1);
}

}  // namespace
}  // namespace tamrel::test
