/*
 * Writes the OPC client's log lines: debug lines only while the save-log flag is set, service
 * lines always, "both" lines through each.
 */
#include "opcda/opc_log.h"

#include "core/datetime.h"
#include "core/log.h"
#include "core/tag.h"

namespace tamrel {

std::string OpcNow() { return FormatDateTime("hh:nn:ss", Now()); }

void OpcDebugLog(std::string_view text) {
  if (Core().SaveLogFlag.load(std::memory_order_relaxed)) Write_log(text, kOpcLog);
}

void OpcBothLog(std::string_view text) {
  OpcDebugLog(text);
  Write_log(text, kOpcServiceLog);
}

void OpcServiceLog(std::string_view text) { Write_log(text, kOpcServiceLog); }

}  // namespace tamrel
