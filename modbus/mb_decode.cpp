/*
 * Turns the raw words of one group read into tag values on the main thread. DeviceValuesToTable
 * handles one hand-over: it runs DecodeRegGroupToTags, which calls DecodeRegisterTag for each tag
 * of the group, and then it updates the device's alarm tag. The tag records are changed in place
 * (Value, Nomer_Error_r, a zero Mnogitel). Bound tags receive a text and a quality through Store,
 * and words of bit groups also go to the bound tag's Val_uint16, and for bits-in-register groups
 * to the sink.
 */
#include "modbus/mb_decode.h"

#include <cmath>
#include <cstring>

#include "core/datetime.h"
#include "core/numfmt.h"
#include "core/value_path.h"

namespace tamrel {

namespace {

// Only the low 16 bits of a hand-over entry count.
uint16_t Word(const TMbRegs& w, int k) { return static_cast<uint16_t>(w[static_cast<size_t>(k)] & 0xFFFF); }

bool BitGroup(int type_of_reg) { return type_of_reg == 0 || type_of_reg == 1 || type_of_reg == 5; }

// The 32 bits of the pair at k: word order 2 puts the high word first.
uint32_t Pair(const TMbRegs& w, int k, int word_order) {
  const uint32_t a = Word(w, k), b = Word(w, k + 1);
  // Words 0x1234, 0x5678 give 0x12345678 with order 2 and 0x56781234 with any other order.
  return word_order == 2 ? (a << 16 | b) : (b << 16 | a);
}

void Store(const CoreContext& core, int n, const std::string& text, int quality) {
  // An invalid tag number stores nothing. Both time stamps are the same moment.
  if (!core.ValidTag(n)) return;
  const TDateTime now = Now();
  Set_val_from_source(core.Tx_arr[n].perem, n, text, quality, now, now);
}

}  // namespace

bool DecodeRegisterTag(const TREG_MB& g, TTAG_REG& t, const TMbRegs& words, double& raw,
                       double& result) {
  const int r = t.Nomer_Regist;
  // Example: NachReg_Xxxx 100 and length 10 accept registers 100..109; register 103 gives k = 4.
  if (r < g.NachReg_Xxxx || r > g.NachReg_Xxxx + g.DlinaZaprosa_Xxxx - 1) return false;
  const int k = r - g.NachReg_Xxxx + 1;
  if (k > kMbRegCapacity) return false;
  const uint16_t w = Word(words, k);
  if (BitGroup(g.Type_OF_REG)) {
    raw = w;
    if (g.Type_OF_REG == 5) {
      const int b = t.Nomer_bita == 0 ? 1 : t.Nomer_bita;
      // Bits count from the top, so b = 1 is bit 15 and b = 16 is bit 0 (0x8000 with b = 1 gives
      // 1). A b outside 1..16 gives 1 for any nonzero word.
      result = (b >= 1 && b <= 16) ? ((w >> (16 - b)) & 1) : (w != 0);
    } else {
      result = w;
      // Only 0 and 1 are inverted; raw keeps the word as read.
      if (t.Invers == 2 && (w == 0 || w == 1)) result = 1 - w;
    }
    return true;
  }
  if (g.Type_OF_REG != 3 && g.Type_OF_REG != 4) return false;
  const int width = ValueTypeWidth(t.Type_4xxx);
  // A two-word value must fit both in the group's read and in the hand-over: k = 10 with width 2
  // and length 10 needs word 11 and is refused. Width 0 refuses the tag.
  if (width == 0 || k + width - 1 > g.DlinaZaprosa_Xxxx || k + width - 1 > kMbRegCapacity)
    return false;
  switch (t.Type_4xxx) {
    case kMbUint16: raw = w; break;
    case kMbInt16: raw = static_cast<int16_t>(w); break;
    case kMbUint32: raw = Pair(words, k, t.Rasp_WORDS_r); break;
    case kMbInt32: raw = static_cast<int32_t>(Pair(words, k, t.Rasp_WORDS_r)); break;
    case kMbOffset16: raw = static_cast<double>(w) - 32768; break;
    case kMbFloat32: {
      const uint32_t bits = Pair(words, k, t.Rasp_WORDS_r);
      float f;
      std::memcpy(&f, &bits, sizeof f);
      raw = f;
      break;
    }
  }
  // The 1 is written back to the tag record, so later reads and any reader of the table see 1.
  if (t.Mnogitel == 0) t.Mnogitel = 1;
  result = raw * t.Mnogitel + t.Smeshenie;
  return true;
}

void DecodeRegGroupToTags(TModbusCfg& cfg, CoreContext& core, int dev, int group, bool alarm,
                          const std::string& error, const TMbRegs& words,
                          const TReadWordSink& sink) {
  if (dev < 1 || dev > cfg.Kol_Modbus_devs) return;
  TModBus_dev& d = cfg.Modbus_devs_arr[static_cast<size_t>(dev)];
  if (group < 1 || group > d.Kol_Groups_REG_MB) return;
  TREG_MB& g = d.Group_of_REG[static_cast<size_t>(group)];
  // Invalid device or group numbers and refused groups store nothing; refused tags are skipped one
  // by one.
  if (g.Refused) return;
  for (int j = 1; j <= g.Kol_TagS; ++j) {
    TTAG_REG& t = g.TagS[static_cast<size_t>(j)];
    if (t.Refused) continue;
    double raw = 0, result = 0;
    if (!DecodeRegisterTag(g, t, words, raw, result)) continue;
    t.Nomer_Error_r = error;
    std::string text = "??";
    int quality = 0;
    if (!alarm) {
      t.Value = raw;
      // A value that is no number (a NaN or infinite single) is a bad value.
      if (std::isfinite(result)) {
        text = FormatNumber(result);
        quality = 192;
      }
      // The word reaches Val_uint16 and the sink only when the device answered.
      if (BitGroup(g.Type_OF_REG)) {
        const uint16_t w = static_cast<uint16_t>(raw);
        if (core.ValidTag(t.Nomer_IN_Tx)) core.Tx_arr[t.Nomer_IN_Tx].Val_uint16 = w;
        if (g.Type_OF_REG == 5 && sink) sink(dev, t.Nomer_Regist, w);
      }
    }
    // An unbound tag (0) is still decoded and its record updated, but nothing is stored.
    if (t.Nomer_IN_Tx > 0) Store(core, t.Nomer_IN_Tx, text, quality);
  }
}

void DeviceValuesToTable(TModbusCfg& cfg, CoreContext& core, const TGroupHandOver& h,
                         const TReadWordSink& sink) {
  DecodeRegGroupToTags(cfg, core, h.device, h.group, h.alarm, h.error, h.words, sink);
  if (h.device < 1 || h.device > cfg.Kol_Modbus_devs) return;
  const int n = cfg.Modbus_devs_arr[static_cast<size_t>(h.device)].Poz_Alarm_tx;
  if (n <= 0 || !core.ValidTag(n)) return;
  const std::string text = h.alarm ? "1" : "0";
  // The alarm tag is written only on a change, so repeated reads with the same outcome do not
  // restamp it.
  if (core.Tx_arr[n].TextNow() != text) Store(core, n, text, 192);
}

}  // namespace tamrel
