/*
 * Packs a local date-time into the seven CP56Time2a octets.
 */
#include "core/cp56.h"

namespace tamrel {

void DateTimeToCP56(uint8_t out[7], TDateTime dt) {
  DateTimeParts p;
  if (!DecodeDateTime(dt, p)) p = DateTimeParts{1900, 4, 3, 0, 0, 0, 0, 0};
  // Whole milliseconds of the minute, at most 59999, so 16 bits suffice: 12 s 345 ms gives 12345,
  // stored as octets 0x39 then 0x30.
  const unsigned m = static_cast<unsigned>(p.second * 1000 + p.msec);
  out[0] = static_cast<uint8_t>(m & 0xFF);
  out[1] = static_cast<uint8_t>(m >> 8);
  out[2] = static_cast<uint8_t>(p.minute);
  out[3] = static_cast<uint8_t>(p.hour);
  out[4] = static_cast<uint8_t>(p.day);
  out[5] = static_cast<uint8_t>(p.month);
  out[6] = static_cast<uint8_t>(p.year % 100);
}

}  // namespace tamrel
