/*
 * Fills the registry's facade set by passing it to each subsystem's plug function in turn. Modbus
 * is the one exception: its facade is built here from a newly made polling facade and assigned
 * straight to facades.modbus.
 */
#include "app/plug_facades.h"

#include "archive/archive_facade.h"
#include "bridges/bridge_facades.h"
#include "bridges/client_bridge_facades.h"
#include "iec101/iec101_slave.h"
#include "iec104/iec104_slave.h"
#include "modbus/mb_facade.h"
#include "modbus/mb_polling_facade.h"
#include "opcda/opcda_facade.h"
#include "protocol_mqtt/mqtt_facade.h"
#include "scripts/scripts_facade.h"
#include "web_interface/web_facade.h"

namespace tamrel {

void PlugGatewayFacades(host::Facades& facades) {
  PlugIec104Facade(facades);
  PlugIec101Facade(facades);
  facades.modbus = MakeModbusFacade(MakeModbusPollingFacade());
  PlugWebFacade(facades);
  PlugOpcUaServerFacade(facades);
  PlugIec61850Facade(facades);
  PlugMqttFacade(facades);
  PlugOpcDaFacade(facades);
  PlugArchiveFacade(facades);
  PlugScriptsFacade(facades);
  PlugOpcUaClientsFacade(facades);
  PlugPluginsFacade(facades);
}

}  // namespace tamrel
