// The alarms, archives and database as the service host reaches them.
#pragma once

namespace tamrel {

namespace host {
struct Facades;
}

// Plugs the subsystem's facade into the registry.
void PlugArchiveFacade(host::Facades& facades);

}  // namespace tamrel
