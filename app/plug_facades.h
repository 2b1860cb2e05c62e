// Every subsystem of the gateway plugs its facade into the service host's registry: the one
// list that the executable and the tests of the whole start sequence share.
#pragma once

#include "host/registry.h"

namespace tamrel {

void PlugGatewayFacades(host::Facades& facades);

}  // namespace tamrel
