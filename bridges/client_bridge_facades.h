// The OPC UA client bridge and the plug-in host as the service host starts and stops them.
#pragma once
#include "host/registry.h"

namespace tamrel {

void PlugOpcUaClientsFacade(host::Facades& facades);
void PlugPluginsFacade(host::Facades& facades);

}  // namespace tamrel
