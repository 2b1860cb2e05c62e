// The OPC UA server and IEC 61850 server bridges as the service host starts and stops them.
#pragma once
#include "host/registry.h"

namespace tamrel {

void PlugOpcUaServerFacade(host::Facades& facades);
void PlugIec61850Facade(host::Facades& facades);

}  // namespace tamrel
