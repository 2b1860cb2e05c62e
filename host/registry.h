// The registry of facades: one slot per subsystem, each holding its null facade until the
// subsystem plugs its own in (before the service module is built).
#pragma once
#include <memory>

#include "host/facades.h"

namespace tamrel::host {

struct Facades {
  Facades();  // null facades everywhere; the core slot gets the core's own facade
  std::shared_ptr<CoreFacade> core;
  std::shared_ptr<OpcUaServerFacade> opcua_server;
  std::shared_ptr<ModbusFacade> modbus;
  std::shared_ptr<Iec61850Facade> iec61850;
  std::shared_ptr<MqttFacade> mqtt;
  std::shared_ptr<Iec104Facade> iec104;
  std::shared_ptr<OpcDaFacade> opcda;
  std::shared_ptr<WebFacade> web;
  std::shared_ptr<ArchiveFacade> archive;
  std::shared_ptr<ScriptsFacade> scripts;
  std::shared_ptr<OpcUaClientsFacade> opcua_clients;
  std::shared_ptr<PluginsFacade> plugins;
  std::shared_ptr<Iec101Facade> iec101;
};

// The process's registry.
Facades& Registry();

// The core's own facade (tag store and project file).
std::shared_ptr<CoreFacade> MakeCoreFacade();

}  // namespace tamrel::host
