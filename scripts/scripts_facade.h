// The scripts subsystem's facade for the service host.
#pragma once

namespace tamrel {

namespace host {
struct Facades;
}

// Plugs the facade of the Lua host into the registry.
void PlugScriptsFacade(host::Facades& facades);

}  // namespace tamrel
