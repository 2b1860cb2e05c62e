/*
 * Holds the process-wide formula lock and the consumer registry, each created once on first use;
 * ResetAll points every slot back at its do-nothing default.
 */
#include "core/consumers.h"

namespace tamrel {

std::mutex& FormulaLock() {
  // Never deleted, so the mutex stays usable during static destruction.
  static std::mutex* mu = new std::mutex();
  return *mu;
}

void ConsumerRegistry::ResetAll() {
  formula.Set(nullptr);
  opc_ua_server.Set(nullptr);
  iec61850.Set(nullptr);
  mqtt.Set(nullptr);
  modbus_images.Set(nullptr);
  iec101.Set(nullptr);
  iec104.Set(nullptr);
  day_archive.Set(nullptr);
  db_records.Set(nullptr);
  alarm_history.Set(nullptr);
  lua.Set(nullptr);
  archive.Set(nullptr);
  opc_da.Set(nullptr);
  device_commands.Set(nullptr);
  opc_ua_client.Set(nullptr);
  plugins.Set(nullptr);
}

ConsumerRegistry& Consumers() {
  static ConsumerRegistry* reg = new ConsumerRegistry();
  return *reg;
}

}  // namespace tamrel
