/*
 * Holds the slave's three images and turns one tag's value text into entries of them.
 * WriteMbImagesFor drives the fan-out: it skips tags by direction or by MbBindingRefused,
 * classifies bit texts with MbTextIsOn and MbTextIsOff, and for registers reads the text as a
 * number and encodes it with MbEncodeRegisters before storing one or two entries. Each store is
 * its own relaxed atomic write, so a two-register value reaches the image as two separate stores.
 */
#include "modbus/mb_images.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "core/numfmt.h"

namespace tamrel {

// Static storage zero-initialises every entry, so the images start at 0 without MbClearImages.
std::atomic<uint8_t> MB_coils_arr[kMbImageSize];
std::atomic<uint8_t> MB_inputs_arr[kMbImageSize];
std::atomic<int32_t> MB_regs_arr[kMbImageSize];

void MbClearImages() {
  for (int a = 0; a < kMbImageSize; ++a) {
    MbSetCoil(a, 0);
    MbSetInput(a, 0);
    MbSetReg(a, 0);
  }
}

namespace {

double TextAsNumber(std::string_view text) {
  double v = 0;
  if (!ParseNumber(text, v)) return 0;
  return v;
}

bool IsUnknownText(std::string_view text) { return text == "??" || text == "???"; }

uint16_t Swap16(uint16_t w) { return static_cast<uint16_t>((w >> 8) | (w << 8)); }

}  // namespace

bool MbTextIsOn(std::string_view text) {
  if (text == "True") return true;
  double v;
  if (!ParseNumber(text, v)) return false;
  return v == 1 || v == -1;
}

bool MbTextIsOff(std::string_view text) {
  if (text == "False") return true;
  // "True" and the unknown markers are excluded here because TextAsNumber would read them as 0 and
  // switch the bit off.
  if (IsUnknownText(text) || text == "True") return false;
  return TextAsNumber(text) == 0;
}

int MbEncodingWidth(int type4) {
  switch (type4) {
    case 0: case 1: case 4: return 1;
    case 2: case 3: case 5: case 6: return 2;
    default: return 0;
  }
}

bool MbBindingRefused(const MbTagBinding& b) {
  if (b.nomer_reg < 0 || b.nomer_reg >= kMbImageSize) return true;
  // Address 65535 with a two-register encoding is refused because its second word would land at
  // index 65536.
  return b.type_reg == 4 && MbEncodingWidth(b.type4) == 2 && b.nomer_reg == kMbImageSize - 1;
}

bool MbEncodeRegisters(int type4, double v, int32_t& r0, int32_t& r1) {
  long long r = 0;
  r1 = 0;
  switch (type4) {
    case 0:
    case 1:
      // Types 0 and 1 keep the whole rounded integer; a read sends its low 16 bits, so 70000 goes
      // out as 4464.
      if (!RoundHalfEven(v, INT32_MIN, INT32_MAX, r)) return false;
      r0 = static_cast<int32_t>(r);
      return true;
    case 4:
      if (!RoundHalfEven(v, static_cast<long long>(INT32_MIN) - 32768,
                         static_cast<long long>(INT32_MAX) - 32768, r))
        return false;
      r0 = static_cast<int32_t>(r + 32768);
      return true;
    case 2: {
      if (!RoundHalfEven(v, -4294967295LL, 4294967295LL, r)) return false;
      // Type 2 keeps the magnitude only: 70000 and -70000 both give r0 = 4464, r1 = 1.
      const unsigned long long u = static_cast<unsigned long long>(r < 0 ? -r : r);
      r0 = static_cast<int32_t>(u % 65536);
      r1 = static_cast<int32_t>((u / 65536) % 65536);
      return true;
    }
    case 3: {
      if (!RoundHalfEven(v, INT32_MIN, INT32_MAX, r)) return false;
      const uint32_t u = static_cast<uint32_t>(static_cast<int32_t>(r));
      r0 = static_cast<int32_t>(u & 0xFFFF);
      r1 = static_cast<int32_t>(u >> 16);
      return true;
    }
    case 5:
    case 6: {
      if (!std::isfinite(v) || std::fabs(v) > FLT_MAX) return false;
      const float f = static_cast<float>(v);
      uint32_t bits;
      std::memcpy(&bits, &f, sizeof bits);
      const uint16_t hi = static_cast<uint16_t>(bits >> 16), lo = static_cast<uint16_t>(bits);
      // Type 6 swaps both the word order and each word's bytes: 1.0f (0x3F800000) gives r0 =
      // 0x803F, r1 = 0.
      if (type4 == 5) {
        r0 = lo;
        r1 = hi;
      } else {
        r0 = Swap16(hi);
        r1 = Swap16(lo);
      }
      return true;
    }
    default:
      return false;
  }
}

void WriteMbImagesFor(const MbTagBinding& b, std::string_view text) {
  if (b.napravl != 0 && b.napravl != 2) return;
  if (MbBindingRefused(b)) return;
  const int n = b.nomer_reg;
  switch (b.type_reg) {
    case 0:
    case 1: {
      auto& image = b.type_reg == 0 ? MB_coils_arr : MB_inputs_arr;
      if (MbTextIsOn(text)) image[n].store(1, std::memory_order_relaxed);
      else if (MbTextIsOff(text)) image[n].store(0, std::memory_order_relaxed);
      break;
    }
    case 4: {
      if (text.empty() || IsUnknownText(text)) return;
      int32_t r0, r1;
      if (!MbEncodeRegisters(b.type4, TextAsNumber(text), r0, r1)) return;
      MbSetReg(n, r0);
      if (MbEncodingWidth(b.type4) == 2) MbSetReg(n + 1, r1);
      break;
    }
    default:
      break;
  }
}

}  // namespace tamrel
