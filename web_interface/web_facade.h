// The web interface's facade for the service host.
#pragma once
#include "host/registry.h"

namespace tamrel {

// Plugs the web interface's facade into the registry.
void PlugWebFacade(host::Facades& facades);

}  // namespace tamrel
