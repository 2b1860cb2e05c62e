// The gateway's own cost of a disturbance-record download, without the line: a record of the
// largest size taken (591000 bytes, 2384 zones) from a relay answering in memory, every
// answer checked and unpacked, each zone acknowledged, and the two files written; and the
// replacement pairs applied to a configuration file.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/progdir.h"
#include "modbus/mb_comtrade.h"
#include "modbus/mb_frame.h"
#include "modbus/mb_oscill_download.h"

namespace tamrel {
namespace {

// Big-endian word from the two octets at i, as Modbus frames carry them.
uint16_t Word(const std::string& f, size_t i) {
  return static_cast<uint16_t>(static_cast<uint8_t>(f[i]) << 8 | static_cast<uint8_t>(f[i + 1]));
}

// A type-2 relay holding one record, answering from memory.
class MemoryRelay final : public IMbMasterLine {
 public:
  explicit MemoryRelay(std::string record) : record_(std::move(record)) {}
  bool OpenLine() override { return true; }
  // The reply depends on the request: a register read at the ident register gets the record
  // header, any other read gets the next zone, and every other function gets its first six octets
  // echoed. Register numbers are taken as 1-based.
  std::string ExchangeBuff(const std::string& frame) override {
    const int fn = static_cast<uint8_t>(frame[1]);
    const int reg = Word(frame, 2) + 1;
    std::string a{frame[0], static_cast<char>(fn)};
    if (fn == 3) {
      const int count = Word(frame, 4);
      std::vector<uint16_t> w(static_cast<size_t>(count) + 1, 0);
      if (reg == ident.ident_reg) {
        // Header words: word 3 holds 1000, words 4 and 5 the record size less 1000 split high then
        // low, word 6 holds 1, and words 7 to 10 the date.
        w[3] = 1000;
        const uint32_t data = static_cast<uint32_t>(record_.size()) - 1000;
        w[4] = static_cast<uint16_t>(data >> 16);
        w[5] = static_cast<uint16_t>(data & 0xFFFF);
        w[6] = 1;
        for (int k = 0; k < 4; ++k) w[static_cast<size_t>(7 + k)] = date[static_cast<size_t>(k)];
      } else {
        // A zone is at most kSepamZoneBytes from pos_. Word 1 puts the exchange number in the high
        // octet and the byte count in the low one, and the bytes follow two per word, first in the
        // high octet, so 0x41, 0x42 give 0x4142.
        const size_t n = std::min<size_t>(kSepamZoneBytes, record_.size() - pos_);
        w[1] = static_cast<uint16_t>(exchange_ << 8 | n);
        for (size_t i = 0; i < n; ++i)
          w[2 + i / 2] |= static_cast<uint16_t>(static_cast<uint8_t>(record_[pos_ + i]) << (i % 2 ? 0 : 8));
      }
      a += static_cast<char>(2 * count);
      for (int k = 1; k <= count; ++k) {
        a += static_cast<char>(w[static_cast<size_t>(k)] >> 8);
        a += static_cast<char>(w[static_cast<size_t>(k)] & 0xFF);
      }
    } else {
      // A single-register write acknowledges the zone: pos_ moves one zone on, never past the end,
      // and the exchange number steps modulo 256.
      if (fn == 6) {
        pos_ = std::min(record_.size(), pos_ + kSepamZoneBytes);
        exchange_ = (exchange_ + 1) & 0xFF;
      }
      a = frame.substr(0, 6);
    }
    return a + ModbusCRC16(a);
  }
  std::string ExchangeStr(const std::string& frame) override { return ExchangeBuff(frame); }
  bool SerialLine() const override { return false; }
  bool ChecksSlaveAddress() const override { return true; }
  bool Terminated() const override { return false; }
  // Called before each download so every iteration starts at the record's first zone.
  void Reset() {
    pos_ = 0;
    exchange_ = 1;
  }

  const TSepamType ident = SepamTypes()[2];
  const TOscDate date{23, 5 << 8 | 11, 14 << 8 | 5, 7123};

 private:
  std::string record_;
  size_t pos_ = 0;
  int exchange_ = 1;
};

void BM_DownloadLargestRecord(benchmark::State& state) {
  char tmpl[] = "/tmp/bench_relay_XXXXXX";
  // A fresh temporary directory becomes the program directory and is removed after the runs.
  const std::string dir = mkdtemp(tmpl);
  SetProgramDir(dir);
  std::string record(kMaxSepamRecordBytes, '\0');
  // The octets follow i × 7 + 3, so the zones are not all alike.
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<char>(i * 7 + 3);
  MemoryRelay relay(record);
  TMbMaster master(relay);
  TModBus_dev dev;
  dev.Name = "F1";
  dev.NomerPC = 1;
  dev.AdressOfUstr = 1;
  dev.Type_device = 2;
  dev.Download_oscill = true;
  for (auto _ : state) {
    // A new downloader is built each iteration, so nothing from the previous download carries
    // over. A missing record for relay.date stops the benchmark with an error.
    TOscillDownloader dl(dir, nullptr);
    dl.InitSepamTypes();
    relay.Reset();
    dl.Download_oscill_sepam(master, dev, TPollLog(1));
    if (!dl.State(1)->Oscills_sepam.Contains(relay.date)) state.SkipWithError("record not written");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(record.size()));
  std::system(("rm -rf " + dir).c_str());
}
BENCHMARK(BM_DownloadLargestRecord)->Unit(benchmark::kMillisecond);

void BM_Replacements39Pairs(benchmark::State& state) {
  std::string file;
  // 39 lines of name;replacement, parsed once, outside the timing.
  for (int i = 0; i < 39; ++i) file += "CHANNEL_" + std::to_string(i) + ";Фидер " + std::to_string(i) + "\r\n";
  const std::vector<TParam_cfg_sepam> pairs = ParseSepamCfg(file);
  std::string cfg = "ST1,REL670,1999\r\n128,96A,32D\r\n";
  // The channel names CHANNEL_0 to CHANNEL_95 repeat over the 128 lines, while pairs exist only
  // for CHANNEL_0 to CHANNEL_38.
  for (int i = 0; i < 128; ++i) cfg += std::to_string(i + 1) + ",CHANNEL_" + std::to_string(i % 96) + ",L1,,A,0.01,0,0,-32767,32767,1000,1,P\r\n";
  for (auto _ : state) {
    // The copy makes each application start from the unreplaced text.
    std::string c = cfg;
    ApplySepamReplacements(c, pairs, {});
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_Replacements39Pairs);

}  // namespace
}  // namespace tamrel

BENCHMARK_MAIN();
