// The OPC DA client's start/stop facade for the service host.
#pragma once
#include <memory>

#include "opcda/opc_client.h"

namespace tamrel {

namespace host {
struct Facades;
}

// Plugs the OPC DA facade into the registry; the client writes the commands of OPC DA tags
// from then on. `env` is the client's (a test hook may give another COM runtime and shorter
// spacings); the client is returned for tests.
std::shared_ptr<OpcDaClient> PlugOpcDaFacade(host::Facades& facades, OpcDaClientEnv env = {});

}  // namespace tamrel
