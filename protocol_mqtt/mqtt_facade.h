// Plugs the MQTT client into the service host (start step "Ошибка 28 ", stop step
// "Ошибка 25 ").
#pragma once

namespace tamrel::host {
struct Facades;
}

namespace tamrel {

void PlugMqttFacade(host::Facades& facades);

}  // namespace tamrel
