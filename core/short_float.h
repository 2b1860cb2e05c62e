// A measured value as the IEC 60870-5 servers send it: the 32-bit float of a short
// floating-point measurement (M_ME_NC, M_ME_TF) and the bits its quality descriptor gains
// when the float cannot carry the value.
#pragma once
#include <cstdint>

namespace tamrel {

constexpr uint8_t kQdsOverflow = 0x01;  // OV
constexpr uint8_t kQdsInvalid = 0x80;   // IV

struct ShortFloat {
  float value = 0;
  uint8_t quality = 0;  // the quality given, with OV or IV added where the value needs it
};

// A finite value beyond the float range becomes the largest float of its sign with OV; a
// value that is no finite number (NaN, an infinity) becomes 0 with IV. A master never gets
// an infinity or a NaN as a good value.
ShortFloat ToShortFloat(double value, uint8_t quality);

}  // namespace tamrel
