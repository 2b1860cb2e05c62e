/*
 * Converts a double to the float of a short floating-point measurement, adding quality bits where
 * the float cannot carry it.
 */
#include "core/short_float.h"

#include <cfloat>
#include <cmath>

namespace tamrel {

ShortFloat ToShortFloat(double value, uint8_t quality) {
  if (!std::isfinite(value)) return {0.0f, static_cast<uint8_t>(quality | kQdsInvalid)};
  if (std::fabs(value) > static_cast<double>(FLT_MAX))
    return {value > 0 ? FLT_MAX : -FLT_MAX, static_cast<uint8_t>(quality | kQdsOverflow)};
  return {static_cast<float>(value), quality};
}

}  // namespace tamrel
