// Writes OPC DA 1.0 data streams byte for byte as the standard lays them out (the layout is
// described in opcda/da1_stream.h): the group header, one item header per item, then the
// values one after the other, each a 16-byte VARIANT, a string followed by its byte count,
// its UTF-16 characters and a terminating zero character.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "opcda/com/hresult.h"
#include "opcda/com/opc_interfaces.h"
#include "opcda/com/variant.h"

namespace tamrel::test::opcsim {

struct StreamItem {
  uint32_t hClient = 0;
  uint16_t wQuality = 192;
  com::FILETIME ftTimeStamp = 0;
  com::Variant value;
};

std::vector<uint8_t> BuildDa1Stream(uint32_t hClientGroup, uint32_t dwTransactionID, com::HRESULT hrStatus,
                                    const std::vector<StreamItem>& items, bool with_time);

// UTF-8 to UTF-16 little-endian bytes (no terminator).
std::string Utf8ToUtf16le(const std::string& utf8);

}  // namespace tamrel::test::opcsim
