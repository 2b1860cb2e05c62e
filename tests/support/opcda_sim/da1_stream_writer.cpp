/*
 * Serializes OPC DA 1.0 data-change streams into a byte vector. BuildDa1Stream first lays down a
 * zeroed block for the group header and one fixed-size header per item. It then appends each
 * item's value with AppendVariant, patches that item's header with the value's offset, and finally
 * writes the total size at byte 0. Put and Append copy raw host-order bytes with memcpy, and
 * Utf8ToUtf16le supplies string bodies.
 */
#include "tests/support/opcda_sim/da1_stream_writer.h"

#include <cstring>

namespace tamrel::test::opcsim {

namespace {

template <class T>
void Put(std::vector<uint8_t>& b, size_t at, T v) {
  // memcpy writes the raw bytes at any offset with no alignment requirement; at + sizeof v must
  // already lie inside b, which Append and the callers' resizes ensure.
  std::memcpy(b.data() + at, &v, sizeof v);
}

template <class T>
void Append(std::vector<uint8_t>& b, T v) {
  const size_t at = b.size();
  b.resize(at + sizeof v);
  Put(b, at, v);
}

void AppendVariant(std::vector<uint8_t>& b, const com::Variant& v) {
  using namespace com;
  const size_t at = b.size();
  // The 16 bytes start zeroed, so bytes 2 to 7 and any payload bytes a narrow type leaves unused
  // stay zero; the tag goes at 0 and the payload at 8, and unlisted types get only the tag.
  b.resize(at + 16, 0);
  Put<uint16_t>(b, at, v.vt());
  const size_t p = at + 8;
  switch (v.vt()) {
    case VT_I1: Put<int8_t>(b, p, static_cast<int8_t>(v.AsSigned())); break;
    case VT_UI1: Put<uint8_t>(b, p, static_cast<uint8_t>(v.AsUnsigned())); break;
    case VT_I2: Put<int16_t>(b, p, static_cast<int16_t>(v.AsSigned())); break;
    case VT_BOOL: Put<int16_t>(b, p, v.AsBool() ? int16_t{-1} : int16_t{0}); break;
    case VT_UI2: Put<uint16_t>(b, p, static_cast<uint16_t>(v.AsUnsigned())); break;
    case VT_I4:
    case VT_INT:
    case VT_ERROR: Put<int32_t>(b, p, static_cast<int32_t>(v.AsSigned())); break;
    case VT_UI4:
    case VT_UINT: Put<uint32_t>(b, p, static_cast<uint32_t>(v.AsUnsigned())); break;
    case VT_R4: Put<float>(b, p, static_cast<float>(v.AsReal())); break;
    case VT_R8:
    case VT_DATE: Put<double>(b, p, v.AsReal()); break;
    case VT_CY:
    case VT_I8: Put<int64_t>(b, p, v.AsSigned()); break;
    case VT_UI8: Put<uint64_t>(b, p, v.AsUnsigned()); break;
    // A string's payload slot stays zero and its body follows the 16 bytes: a 4-byte byte count,
    // the UTF-16 bytes, then a 2-byte zero, so "ab" takes 16 + 4 + 4 + 2 = 26 bytes.
    case VT_BSTR: {
      const std::string u16 = Utf8ToUtf16le(v.AsString());
      Append<uint32_t>(b, static_cast<uint32_t>(u16.size()));
      b.insert(b.end(), u16.begin(), u16.end());
      Append<uint16_t>(b, 0);
      break;
    }
    default: break;
  }
}

}  // namespace

std::string Utf8ToUtf16le(const std::string& s) {
  std::string out;
  auto unit = [&](uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t n = 1;
    // The lead byte sets the sequence length and keeps its payload bits; any byte below 0xC0, a
    // stray continuation byte included, is taken alone as its own code point.
    if (c >= 0xF0) {
      cp = c & 0x07;
      n = 4;
    } else if (c >= 0xE0) {
      cp = c & 0x0F;
      n = 3;
    } else if (c >= 0xC0) {
      cp = c & 0x1F;
      n = 2;
    }
    // A sequence cut off by the end of the input gives one '?' and ends the conversion.
    if (i + n > s.size()) {
      unit('?');
      break;
    }
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    // Code points past 0xFFFF become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving
    // units 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

std::vector<uint8_t> BuildDa1Stream(uint32_t group, uint32_t transaction, com::HRESULT status,
                                    const std::vector<StreamItem>& items, bool with_time) {
  const size_t header = with_time ? 20 : 12;
  // The group header is 20 bytes and each item header 12, or 20 with a timestamp; for two items
  // without time the block is 44 bytes, values land at 44 and 60, and 76 is written at offset 0.
  std::vector<uint8_t> b(20 + header * items.size(), 0);
  Put<uint32_t>(b, 4, static_cast<uint32_t>(items.size()));
  Put<uint32_t>(b, 8, group);
  Put<uint32_t>(b, 12, transaction);
  Put<int32_t>(b, 16, status);
  for (size_t i = 0; i < items.size(); ++i) {
    const size_t at = 20 + i * header;
    Put<uint32_t>(b, at, items[i].hClient);
    Put<uint32_t>(b, at + 4, static_cast<uint32_t>(b.size()));
    Put<uint16_t>(b, at + 8, items[i].wQuality);
    if (with_time) Put<int64_t>(b, at + 12, items[i].ftTimeStamp);
    AppendVariant(b, items[i].value);
  }
  Put<uint32_t>(b, 0, static_cast<uint32_t>(b.size()));
  return b;
}

}  // namespace tamrel::test::opcsim
