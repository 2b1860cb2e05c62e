/*
 * Converts a Guid to and from its 38-character braced text. GuidToString formats with upper-case
 * digits. TryStringToGuid checks the fixed punctuation, then reads each field's hex digits at
 * fixed offsets. StringToGuid is its raising form.
 */
#include "opcda/com/guid.h"

#include <cstdio>

#include "opcda/com/hresult.h"

namespace tamrel::com {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hexadecimal digits at text[pos].
bool ReadHex(std::string_view text, size_t pos, int digits, uint32_t& out) {
  // Digits accumulate most significant first, so "1F" gives 1*16+15 = 31; the caller must ensure
  // text holds pos+digits characters.
  out = 0;
  for (int i = 0; i < digits; ++i) {
    const int d = HexDigit(text[pos + static_cast<size_t>(i)]);
    if (d < 0) return false;
    out = out * 16 + static_cast<uint32_t>(d);
  }
  return true;
}


}  // namespace

std::string GuidToString(const Guid& g) {
  // 38 characters plus the terminating zero fit in 40.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

bool TryStringToGuid(std::string_view t, Guid& out) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  if (t.size() != 38 || t[0] != '{' || t[37] != '}' || t[9] != '-' || t[14] != '-' || t[19] != '-' ||
      t[24] != '-')
    return false;
  Guid g;
  uint32_t v;
  if (!ReadHex(t, 1, 8, v)) return false;
  g.Data1 = v;
  if (!ReadHex(t, 10, 4, v)) return false;
  g.Data2 = static_cast<uint16_t>(v);
  if (!ReadHex(t, 15, 4, v)) return false;
  g.Data3 = static_cast<uint16_t>(v);
  // The first two Data4 bytes sit before the dash at 24 and the other six after it.
  static constexpr size_t kBytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(t, kBytePos[i], 2, v)) return false;
    g.Data4[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
  }
  // out is written only once every field has parsed, so a failed parse leaves it untouched.
  out = g;
  return true;
}

Guid StringToGuid(std::string_view text) {
  Guid g;
  if (!TryStringToGuid(text, g)) throw ComError(CO_E_CLASSSTRING);
  return g;
}

}  // namespace tamrel::com
