// The main-thread and command-path costs of device polling: checking and unpacking a full
// 125-register answer, decoding a group of 128 bound tags into the tag table (every value a
// change), reading a 160-device "Modbus.cfg", and queueing device commands.
#include <benchmark/benchmark.h>

#include <string>

#include "core/tag.h"
#include "core/value_path.h"
#include "modbus/mb_bind.h"
#include "modbus/mb_cfg.h"
#include "modbus/mb_decode.h"
#include "modbus/mb_frame.h"
#include "modbus/mb_master_frame.h"
#include "modbus/mb_write_queue.h"

namespace tamrel {
namespace {

// The request reads 125 registers from address 17 with function 3. The answer is a matching reply,
// with byte count 250 followed by 250 octets of 0x12 and a CRC, so the check passes and each
// iteration unpacks.
void BM_CheckAndUnpack125(benchmark::State& state) {
  const std::string request = MbReadRequest(17, 3, 1, 125);
  std::string answer = std::string{17, 3, static_cast<char>(250)} + std::string(250, '\x12');
  answer += ModbusCRC16(answer);
  TMbRegs regs{};
  for (auto _ : state) {
    const TMbAnswerCheck c = CheckAnswerBuff(request, answer, true);
    // Unpacking runs only when the check raised no alarm.
    if (!c.Alarm) UnpackWords(answer, 125, regs);
    benchmark::DoNotOptimize(regs);
  }
}
BENCHMARK(BM_CheckAndUnpack125);

// One device with one group of 128 registers' worth of tags (125 registers, 3 tags sharing),
// each bound to a tag; every decode stores new texts.
void BM_DecodeGroup128Tags(benchmark::State& state) {
  Core().Reset();
  TModbusCfg cfg;
  TModBus_dev d;
  d.Name = "dev";
  TREG_MB g;
  g.Type_OF_REG = 4;
  g.NachReg_Xxxx = 1;
  g.DlinaZaprosa_Xxxx = 125;
  // Register numbers wrap at 125, so tags 126, 127 and 128 read registers 1, 2 and 3. Odd tags are
  // unsigned and even tags signed 16-bit, each scaled by 0.1.
  for (int j = 1; j <= kMaxTagsPerGroup; ++j) {
    TTAG_REG t;
    t.Name_Tag = "r" + std::to_string(j);
    t.Nomer_Regist = (j - 1) % 125 + 1;
    t.Type_4xxx = j % 2 ? kMbUint16 : kMbInt16;
    t.Mnogitel = 0.1;
    g.TagS.push_back(t);
    // This tag table entry, named dev.r<j> and carrying AppName and TopicName, is the one the
    // group's tag is bound to.
    Tx2& x = Core().Tx_arr[j];
    x.perem = "dev.r" + std::to_string(j);
    x.slot = kSlotDevice;
    x.AppName = "dev";
    x.TopicName = t.Name_Tag;
  }
  g.Kol_TagS = kMaxTagsPerGroup;
  d.Group_of_REG.push_back(g);
  d.Takt_Oprosa.push_back(1);
  d.Kol_Groups_REG_MB = 1;
  cfg.Modbus_devs_arr.push_back(d);
  cfg.Modbus_dev_phones_arr.emplace_back();
  cfg.Kol_Modbus_devs = 1;
  Core().EndLoad(kMaxTagsPerGroup);
  // Binding once, outside the loop, leaves only the decode timed.
  BindDeviceTags(cfg, Core());
  TMbRegs words{};
  int round = 0;
  for (auto _ : state) {
    ++round;
    // Each round shifts every word by one, so register 1 holds 2 in round 1 and 3 in round 2, and
    // every decoded value differs from the last.
    for (int k = 1; k <= 125; ++k) words[static_cast<size_t>(k)] = (round + k) & 0xFFFF;
    DecodeRegGroupToTags(cfg, Core(), 1, 1, false, "", words);
  }
  state.SetItemsProcessed(state.iterations() * kMaxTagsPerGroup);
  Core().Reset();
}
BENCHMARK(BM_DecodeGroup128Tags);

// A file of 160 devices with 4 groups of 32 tags each.
void BM_LoadModbusCfg160Devices(benchmark::State& state) {
  // The text is built section by section with CRLF line ends, starting with the device count.
  std::string f = "160\r\n";
  auto line = [&](const std::string& s) { f += s + "\r\n"; };
  for (int d = 1; d <= 160; ++d) {
    for (const std::string& s : {"dev" + std::to_string(d), std::string("4"), std::string("Com1:")}) line(s);
    for (const char* s : {"1", "0", "300", "9600", "8", "1", "N", "1", "4"}) line(s);
    for (int g = 0; g < 4; ++g)
      for (const std::string& s : {std::string("g"), std::to_string(g * 32 + 1), std::string("32"),
                                   std::string("4"), std::string("0")})
        line(s);
  }
  for (int d = 1; d <= 160; ++d)
    for (const char* s : {"", "1", "0", "0", "0", ""}) line(s);
  for (int d = 1; d <= 160; ++d) line("30");
  line("0");
  for (int i = 0; i < 2 * 160 * 4; ++i) line("1");
  for (int d = 1; d <= 160; ++d)
    for (int g = 0; g < 4; ++g) {
      line("32");
      for (int j = 1; j <= 32; ++j)
        for (const std::string& s : {"t" + std::to_string(j), std::string(""), std::to_string(g * 32 + j),
                                     std::string("0.1"), std::string("0"), std::string("0"),
                                     std::string("0"), std::string("0"), std::string("0")})
          line(s);
    }
  for (int d = 1; d <= 160; ++d) line("0");
  for (int d = 1; d <= 160; ++d) {
    line("0");
    line("0");
  }
  line("osc");
  for (int i = 0; i < 160 * 4 * 32 * 2; ++i) line("");
  for (int d = 1; d <= 160; ++d) line("");
  line("0");
  TModbusCfg cfg;
  // Before timing, a single load must give no notes, 160 devices, 32 tags in device 160's fourth
  // group and the folder "osc". Otherwise the benchmark stops with an error instead of timing a
  // partial read.
  if (!LoadModbusCfgBytes(f, cfg).notes.empty() || cfg.Kol_Modbus_devs != 160 ||
      cfg.Modbus_devs_arr[160].Group_of_REG[4].Kol_TagS != 32 || cfg.Oscill_folder != "osc")
    state.SkipWithError("the file was not read whole");
  for (auto _ : state) {
    // Each iteration loads into the same cfg.
    LoadModbusCfgBytes(f, cfg);
    benchmark::DoNotOptimize(cfg.Kol_Modbus_devs);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.size()));
}
BENCHMARK(BM_LoadModbusCfg160Devices)->Unit(benchmark::kMillisecond);

// Commands queued and taken one after another (the queue never fills).
void BM_QueueWriteTU(benchmark::State& state) {
  Core().Reset();
  Tx2& x = Core().Tx_arr[1];
  x.perem = "cmd";
  x.slot = kSlotDevice;
  Core().EndLoad(1);
  // The bindings are sized 2 so that index 1, the cmd tag, has an entry.
  TDeviceBindings b(2);
  b[1] = TDeviceTagBinding{1, 1, 4, 100, kMbFloat32, 0, 0, "", "", false};
  TDeviceWriteQueue q;
  q.Bind(b, {"", "dev"});
  for (auto _ : state) {
    q.QueueWriteTU(1, "12.5");
    // Each queued command is taken and cleared by its id at once, so the queue holds at most one
    // entry.
    if (auto w = q.Current()) q.ClearCurrent(w->id);
  }
  Core().Reset();
}
BENCHMARK(BM_QueueWriteTU);

}  // namespace
}  // namespace tamrel

BENCHMARK_MAIN();
