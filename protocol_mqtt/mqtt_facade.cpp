// The MQTT client's start/stop facade for the service host: the start builds the broker
// connections and installs the client as the fan-out's MQTT consumer; the stop joins every
// MQTT thread and takes the consumer out again.
#include "protocol_mqtt/mqtt_facade.h"

#include <memory>

#include "core/consumers.h"
#include "host/facades.h"
#include "host/registry.h"
#include "protocol_mqtt/mqtt_clients.h"

namespace tamrel {

namespace {

class MqttFacadeImpl final : public host::MqttFacade {
 public:
  void Start(bool flag) override {
    clients_.Start_mqtt_clients(flag);
    Consumers().mqtt.Set(&clients_);
  }
  void Stop() override {
    clients_.Stop_mqtt_clients();
    // A publication that is still under way finds no broker; the object stays.
    Consumers().mqtt.Set(nullptr);
  }

 private:
  // Lives as long as the registry (the process), so a late call through the consumer slot
  // still reaches a live object.
  mqtt::MqttClients clients_;
};

}  // namespace

void PlugMqttFacade(host::Facades& facades) { facades.mqtt = std::make_shared<MqttFacadeImpl>(); }

}  // namespace tamrel
