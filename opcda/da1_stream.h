// The OPC DA 1.0 data stream of a group ("OPCSTMFORMATDATA" and "OPCSTMFORMATDATATIME"),
// read from the bytes of the medium's global memory, every offset checked against its size:
//
//   group header at 0      dwSize, dwItemCount, hClientGroup, dwTransactionID, hrStatus (4 each)
//   item headers from 20   hClient (4), dwValueOffset (4), wQuality (2), wReserved (2)
//                          and, with time, ftTimeStampItem (8): 12 or 20 bytes each
//   values                 a 16-byte VARIANT at dwValueOffset (type code at +0, value at +8);
//                          a string's UTF-16 characters follow it after a 4-byte byte count,
//                          from dwValueOffset + 20 up to the terminating zero character
//
// All numbers are little-endian.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

#include "opcda/com/hresult.h"
#include "opcda/com/opc_interfaces.h"
#include "opcda/com/variant.h"

namespace tamrel {

inline constexpr size_t kDa1GroupHeaderSize = 20;
inline constexpr size_t kDa1ItemHeaderSize = 12;
inline constexpr size_t kDa1ItemHeaderTimeSize = 20;
inline constexpr size_t kDa1VariantSize = 16;

struct Da1GroupHeader {
  uint32_t dwSize = 0;
  uint32_t dwItemCount = 0;
  uint32_t hClientGroup = 0;
  uint32_t dwTransactionID = 0;
  com::HRESULT hrStatus = 0;
};

struct Da1Item {
  uint32_t hClient = 0;
  uint32_t dwValueOffset = 0;
  uint16_t wQuality = 0;
  com::FILETIME ftTimeStamp = 0;  // 0 without time
  // False when the value at dwValueOffset does not lie after the item headers and inside the
  // stream (or a string has no terminating zero inside it); `value` is then empty.
  bool value_ok = false;
  com::Variant value;
};

// Reads the group header and checks the stream as a whole: false when it is shorter than a
// group header, when dwSize (the length of the whole stream) is below that or beyond the
// memory's size, or when dwItemCount item headers do not fit in dwSize.
bool ReadDa1GroupHeader(const uint8_t* data, size_t size, bool with_time, Da1GroupHeader& header);

// Calls `each` for every item of a stream that ReadDa1GroupHeader accepted, in order. An
// item's value must lie after the item headers and inside dwSize.
void ForEachDa1Item(const uint8_t* data, bool with_time, const Da1GroupHeader& header,
                    const std::function<void(const Da1Item&)>& each);

// Reads the VARIANT at `offset` of a stream of `size` bytes; false when it (or its string)
// does not lie inside.
bool ReadDa1Variant(const uint8_t* data, size_t size, size_t offset, com::Variant& out);

}  // namespace tamrel
