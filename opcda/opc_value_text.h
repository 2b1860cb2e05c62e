// The value texts the OPC DA client hands to the value entry, per value path.
#pragma once
#include <cstdint>
#include <string>

#include "opcda/com/variant.h"

namespace tamrel {

// Good quality on every value path: both top bits of the quality set.
inline bool IsGoodOpcQuality(uint16_t quality) { return (quality & 0xC0) == 0xC0; }

// A text with "E-" after its first character becomes "0".
void ApplyExponentRule(std::string& text);

// A good DA 2.0 callback value: the variant as text, the "E-" rule, then the first ',' (when
// it is not the first character) becomes '.'. False when the value has no text form.
bool Da2ValueText(const com::Variant& v, std::string& text);

// A good DA 1.0 stream value: a string as it came, any other value as text with the "E-" rule
// (a comma stays). False when the value has no text form.
bool Da1ValueText(const com::Variant& v, std::string& text);

}  // namespace tamrel
