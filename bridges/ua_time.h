// Time stamps exchanged with the OPC UA and IEC 61850 libraries: OPC UA date-times (signed
// 64-bit counts of 100 ns since 1601-01-01 00:00 UTC) and milliseconds since 1970-01-01 UTC,
// converted from local date-times with the real time-zone rules, summer time included.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/datetime.h"

namespace tamrel {

constexpr int64_t kUaUnixEpoch = 116444736000000000LL;  // 1970-01-01 in OPC UA date-time
constexpr int64_t kUaFallback = 132305322220030000LL;  // 2020-04-05 03:50:22.003 UTC
constexpr int64_t kUnixEpochMsFrom1601 = 11644473600000LL;

// Local date-time to OPC UA date-time. A time before 1970 (as every unset time below 1 is)
// is replaced by the current time; `step`, when given, receives progress codes 1000..1023.
int64_t DateTime_to_UA_DateTime(std::atomic<int32_t>* step, TDateTime x);
inline int64_t Get_UA_DateTime(std::atomic<int32_t>* step, TDateTime x) {
  return DateTime_to_UA_DateTime(step, x);
}
// OPC UA date-time to local date-time (whole milliseconds, rounded down).
TDateTime UA_DateTime_to_DateTime(int64_t ua);
// Local date-time to milliseconds since 1970 UTC; 0 for a date-time of 1 or less.
int64_t Get_iec61850_time(TDateTime x);

}  // namespace tamrel
