/*
 * Empties every status-view slot, and gives the one process-wide registry, created on first call
 * and never destroyed.
 */
#include "core/status_views.h"

namespace tamrel {

void StatusViewRegistry::ResetAll() {
  iec104.Set(nullptr);
  modbus_slave.Set(nullptr);
  polling.Set(nullptr);
  opcua_clients.Set(nullptr);
  plugins.Set(nullptr);
  mqtt.Set(nullptr);
  db_locks.Set(nullptr);
}

StatusViewRegistry& StatusViews() {
  static StatusViewRegistry* reg = new StatusViewRegistry();
  return *reg;
}

}  // namespace tamrel
