// CP56Time2a time tags (seven octets) of the IEC 60870-5 servers.
#pragma once
#include <cstdint>

#include "core/datetime.h"

namespace tamrel {

// Milliseconds of the minute (2 octets, little-endian), minute, hour, day, month, year
// modulo 100; no flag bits. Rounded to whole milliseconds once, then split. A date-time
// that is no calendar date gives the octets of 3 April 1900 00:00:00.000.
void DateTimeToCP56(uint8_t out[7], TDateTime dt);

}  // namespace tamrel
