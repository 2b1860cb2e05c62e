// The log lines of the OPC DA client: debug lines go to "OPC_log_m.txt" only while the debug
// switch is on; "both" lines are debug lines that also go, always, to "log_service.txt".
#pragma once
#include <string>
#include <string_view>

namespace tamrel {

inline constexpr const char* kOpcLog = "OPC_log_m.txt";
inline constexpr const char* kOpcServiceLog = "log_service.txt";

// The current time, time only ("hh:nn:ss"): the "now" that begins many of the client's lines.
std::string OpcNow();
void OpcDebugLog(std::string_view text);
void OpcBothLog(std::string_view text);
void OpcServiceLog(std::string_view text);

}  // namespace tamrel
