/*
 * Converts local date-times to OPC UA date-times (100 ns units counted from 1601) and to IEC 61850
 * milliseconds counted from 1970, and back; the optional step pointer receives progress codes.
 */
#include "bridges/ua_time.h"

namespace tamrel {

namespace {
void Mark(std::atomic<int32_t>* step, int32_t code) {
  if (step) step->store(code, std::memory_order_relaxed);
}
}  // namespace

int64_t DateTime_to_UA_DateTime(std::atomic<int32_t>* step, TDateTime x) {
  Mark(step, 1000);
  long long ms = LocalDateTimeToUnixMs(x);
  Mark(step, 1005);
  if (ms < 0) {
    Mark(step, 1010);
    ms = LocalDateTimeToUnixMs(Now());
  }
  Mark(step, 1020);
  // Whole seconds must be above 0, as in the conversion the libraries were written for.
  const int64_t result = ms >= 1000 ? static_cast<int64_t>(ms) * 10000 + kUaUnixEpoch : kUaFallback;
  Mark(step, 1023);
  return result;
}

TDateTime UA_DateTime_to_DateTime(int64_t ua) {
  const int64_t rel = ua - kUaUnixEpoch;
  int64_t ms = rel / 10000;
  // Division truncates toward zero, and this step turns it into flooring: rel = -15000 gives -1
  // with remainder -5000, so ms becomes -2.
  if (rel % 10000 < 0) --ms;
  return UnixMsToLocalDateTime(ms);
}

int64_t Get_iec61850_time(TDateTime x) {
  if (x <= 1) return 0;
  // The OPC UA value divided by 10000 is milliseconds since 1601; subtracting the 1601-to-1970
  // offset gives milliseconds since 1970.
  return DateTime_to_UA_DateTime(nullptr, x) / 10000 - kUnixEpochMsFrom1601;
}

}  // namespace tamrel
