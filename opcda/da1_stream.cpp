/*
 * Decodes a DA 1.0 data-change stream. The stream holds a group header, a table of fixed-size item
 * headers (with or without a timestamp), and variants at the offsets those headers give.
 * ReadDa1GroupHeader must succeed before ForEachDa1Item runs, because it checks that the item
 * table lies within dwSize; ForEachDa1Item then reads that table without further checks. Each
 * item's value goes through ReadDa1Variant, bounded by dwSize.
 */
#include "opcda/da1_stream.h"

#include <cstring>
#include <string_view>

#include "core/codepage.h"

namespace tamrel {

namespace {

template <class T>
T Get(const uint8_t* p) {
  // memcpy reads a possibly unaligned field in host byte order.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Bytes [off, off + len) lie inside a stream of `size` bytes.
bool Inside(size_t size, size_t off, size_t len) { return off <= size && len <= size - off; }

size_t ItemHeaderSize(bool with_time) { return with_time ? kDa1ItemHeaderTimeSize : kDa1ItemHeaderSize; }

}  // namespace

bool ReadDa1GroupHeader(const uint8_t* data, size_t size, bool with_time, Da1GroupHeader& h) {
  if (!data || size < kDa1GroupHeaderSize) return false;
  h.dwSize = Get<uint32_t>(data);
  h.dwItemCount = Get<uint32_t>(data + 4);
  h.hClientGroup = Get<uint32_t>(data + 8);
  h.dwTransactionID = Get<uint32_t>(data + 12);
  h.hrStatus = Get<int32_t>(data + 16);
  // dwSize must cover the group header and stay within the bytes received; later reads are bounded
  // by dwSize, not size.
  if (h.dwSize < kDa1GroupHeaderSize || h.dwSize > size) return false;
  // Inside compares len with size - off only after checking off <= size, so no sum can wrap. The
  // header fails when dwItemCount item headers do not fit between the group header and dwSize.
  return Inside(h.dwSize, kDa1GroupHeaderSize, static_cast<size_t>(h.dwItemCount) * ItemHeaderSize(with_time));
}

bool ReadDa1Variant(const uint8_t* data, size_t size, size_t off, com::Variant& out) {
  using namespace com;
  if (!data || !Inside(size, off, kDa1VariantSize)) return false;
  const uint8_t* v = data + off;
  const uint16_t vt = Get<uint16_t>(v);
  // The type code sits at +0 and the payload at +8 of each variant.
  const uint8_t* p = v + 8;
  switch (vt) {
    case VT_EMPTY: out = Variant(); return true;
    case VT_NULL: out = Variant::Null(); return true;
    case VT_I1: out = Variant::I1(Get<int8_t>(p)); return true;
    case VT_UI1: out = Variant::UI1(Get<uint8_t>(p)); return true;
    case VT_I2: out = Variant::I2(Get<int16_t>(p)); return true;
    case VT_UI2: out = Variant::UI2(Get<uint16_t>(p)); return true;
    case VT_BOOL: out = Variant::Bool(Get<int16_t>(p) != 0); return true;
    case VT_I4: out = Variant::I4(Get<int32_t>(p)); return true;
    case VT_INT: out = Variant::Int(Get<int32_t>(p)); return true;
    case VT_UI4: out = Variant::UI4(Get<uint32_t>(p)); return true;
    case VT_UINT: out = Variant::UInt(Get<uint32_t>(p)); return true;
    case VT_ERROR: out = Variant::Error(Get<int32_t>(p)); return true;
    case VT_R4: out = Variant::R4(Get<float>(p)); return true;
    case VT_R8: out = Variant::R8(Get<double>(p)); return true;
    case VT_DATE: out = Variant::Date(Get<double>(p)); return true;
    case VT_CY: out = Variant::Cy(Get<int64_t>(p)); return true;
    case VT_I8: out = Variant::I8(Get<int64_t>(p)); return true;
    case VT_UI8: out = Variant::UI8(Get<uint64_t>(p)); return true;
    case VT_BSTR: {
      // The byte count at +16 is not needed: the characters run to the terminating zero.
      const size_t chars = off + kDa1VariantSize + 4;
      if (!Inside(size, off, kDa1VariantSize + 4)) return false;
      size_t end = chars;
      while (true) {
        // Each UTF-16 unit is bounds-checked, so a string with no terminating zero before the end
        // fails instead of reading past it.
        if (!Inside(size, end, 2)) return false;
        if (Get<uint16_t>(data + end) == 0) break;
        end += 2;
      }
      out = Variant::Str(Utf16leToUtf8(std::string_view(reinterpret_cast<const char*>(data + chars), end - chars)));
      return true;
    }
    // Unknown types are kept by their code alone and still count as read.
    default: out = Variant::Raw(vt); return true;  // no text form
  }
}

void ForEachDa1Item(const uint8_t* data, bool with_time, const Da1GroupHeader& h,
                    const std::function<void(const Da1Item&)>& each) {
  const size_t step = ItemHeaderSize(with_time);
  // Value offsets that fall inside the item table are rejected, so a value cannot overlap the
  // headers.
  const size_t values_from = kDa1GroupHeaderSize + static_cast<size_t>(h.dwItemCount) * step;
  for (uint32_t i = 0; i < h.dwItemCount; ++i) {
    const size_t at = kDa1GroupHeaderSize + static_cast<size_t>(i) * step;
    Da1Item it;
    it.hClient = Get<uint32_t>(data + at);
    it.dwValueOffset = Get<uint32_t>(data + at + 4);
    it.wQuality = Get<uint16_t>(data + at + 8);
    if (with_time) it.ftTimeStamp = Get<int64_t>(data + at + 12);
    // A bad value marks only this item; the item is still passed to each with value_ok false.
    it.value_ok = it.dwValueOffset >= values_from && ReadDa1Variant(data, h.dwSize, it.dwValueOffset, it.value);
    each(it);
  }
}

}  // namespace tamrel
