// One disturbance-record download against a relay whose answers are arbitrary: the first
// octet picks the relay type, the next ones a replacement file, and the rest feeds the
// words of every register read (answers always well framed, so the download sees any zone
// contents). The download never reads past a zone, a register array or its record buffer,
// and a record it keeps has exactly the announced size.
#include <cstddef>
#include <cstdint>
#include <string>

#include "modbus/mb_comtrade.h"
#include "modbus/mb_frame.h"
#include "modbus/mb_oscill_download.h"

namespace {

using namespace tamrel;

class FuzzRelay final : public IMbMasterLine {
 public:
  FuzzRelay(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool OpenLine() override { return true; }
  std::string ExchangeBuff(const std::string& frame) override {
    if (frame.size() < 6) return {};
    const int fn = static_cast<uint8_t>(frame[1]);
    std::string a{frame[0], static_cast<char>(fn)};
    if (fn == 3) {
      const int count = static_cast<uint8_t>(frame[5]);
      if (pos_ + 2 * static_cast<size_t>(count) > size_) return {};
      a += static_cast<char>(2 * count);
      a.append(reinterpret_cast<const char*>(data_) + pos_, 2 * static_cast<size_t>(count));
      pos_ += 2 * static_cast<size_t>(count);
    } else {
      a = frame.substr(0, 6);
    }
    return a + ModbusCRC16(a);
  }
  std::string ExchangeStr(const std::string& frame) override { return ExchangeBuff(frame); }
  bool SerialLine() const override { return false; }
  bool ChecksSlaveAddress() const override { return true; }
  bool Terminated() const override { return false; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int type = data[0] % 8;
  const size_t param_len = std::min<size_t>(data[1], size - 2);
  const std::string param(reinterpret_cast<const char*>(data) + 2, param_len);
  const std::vector<TParam_cfg_sepam> pairs = ParseSepamCfg(param);
  if (pairs.size() > kMaxSepamParams) __builtin_trap();
  std::string text = param;
  ApplySepamReplacements(text, pairs, {});

  FuzzRelay relay(data + 2 + param_len, size - 2 - param_len);
  TMbMaster master(relay);
  TModBus_dev dev;
  dev.Name = "F";
  dev.NomerPC = 1;
  dev.AdressOfUstr = 1;
  dev.Type_device = type;
  dev.Download_oscill = true;
  // A folder that is not there: the files are never written, every step before it runs.
  TOscillDownloader dl("/nonexistent-fuzz-folder", nullptr);
  dl.InitSepamTypes();
  dl.Download_oscill_sepam(master, dev, TPollLog(1));
  if (const TSepamDevState* st = dl.State(1)) {
    if (st->ident.listed > st->ident.count && st->ident.count >= 0) __builtin_trap();
    if (st->Oscills_sepam.Kol_Oscills_() > 1) __builtin_trap();
  }
  return 0;
}
