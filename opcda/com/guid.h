// Class ids, interface ids and category ids: the 128-bit GUID, its text form
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" and the ids the OPC DA client names.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamrel::com {

struct Guid {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  std::array<uint8_t, 8> Data4{};
  bool operator==(const Guid&) const = default;
  bool IsNull() const { return *this == Guid{}; }
};

// Upper-case text in braces.
std::string GuidToString(const Guid& g);
// Parses the text form (braces required, hexadecimal digits of either case); false when the
// text is not one.
bool TryStringToGuid(std::string_view text, Guid& out);
// As TryStringToGuid; raises ComError(CO_E_CLASSSTRING) for a text that is not a GUID.
Guid StringToGuid(std::string_view text);

// Interface id of the OPC DA 2.0 data callback (the group's connection point).
inline constexpr Guid IID_IOPCDataCallback{0x39C13A70, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
// Server categories of the OPC Common server browser.
inline constexpr Guid CATID_OPCDAServer10{0x63D5F430, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
inline constexpr Guid CATID_OPCDAServer20{0x63D5F432, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
inline constexpr Guid CATID_OPCDAServer30{0xCC603642, 0x66D7, 0x48F1, {0xB6, 0x9A, 0xB6, 0x25, 0xE7, 0x36, 0x52, 0xD7}};

}  // namespace tamrel::com
