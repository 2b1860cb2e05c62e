// A tag table with MQTT tags and brokers, and the MQTT client on it.
#pragma once
#include <memory>
#include <string>

#include "core/config.h"
#include "core/consumers.h"
#include "protocol_mqtt/mqtt_clients.h"
#include "tests/support/tag_fixture.h"

namespace tamrel::test {

class MqttTagTest : public TagTableTest {
 protected:
  MqttTagTest() { MutableConfig() = TProjectConfig{}; }
  ~MqttTagTest() override {
    StopClients();
    MutableConfig() = TProjectConfig{};
  }

  // Appends broker Kol_mqtt_brokers + 1.
  void AddBroker(const std::string& name, const std::string& host, int port,
                 const std::string& client_id = "TMQTT7", int keep_alive = 60,
                 const std::string& user = "", const std::string& password = "") {
    TProjectConfig& c = MutableConfig();
    Tmqtt_poll b;
    b.Name = name;
    b.IP_addr = host;
    b.Port = port;
    b.ClientID1 = client_id;
    b.Keep_alive = keep_alive;
    b.User1 = user;
    b.Password1 = password;
    c.Mqtt_brokers.push_back(b);
    c.Kol_mqtt_brokers = static_cast<int32_t>(c.Mqtt_brokers.size()) - 1;
  }
  // A tag fed by a broker topic (source kind 126).
  int SubTag(const std::string& name, const std::string& broker, const std::string& topic,
             bool discrete = false, const std::string& json_key = "") {
    const int n = AddTag(name, kSlotMqtt);
    Tx2& t = Tag(n);
    t.AppName = broker;
    t.TopicName = topic;
    t.Path = json_key;
    t.diskr_perem = discrete;
    t.analog_perem = !discrete;
    return n;
  }
  // An internal tag published to a broker on change.
  int PubTag(const std::string& name, const std::string& broker, const std::string& topic,
             bool discrete = false) {
    const int n = AddTag(name, kSlotInternal);
    Tx2& t = Tag(n);
    t.mqtt_pub = broker;
    t.mqtt_topic_pub = topic;
    t.diskr_perem = discrete;
    t.analog_perem = !discrete;
    return n;
  }

  static mqtt::MqttClients::Options Fast() {
    mqtt::MqttClients::Options o;
    o.timings.retry_pause_ms = 50;
    o.timings.kick_pause_ms = 50;
    o.timings.kick_pause_max_ms = 200;
    o.republish_pause_ms = 3600 * 1000;
    return o;
  }
  // Loads the tags, starts the client and plugs it in as the MQTT consumer.
  void StartClients(mqtt::MqttClients::Options o = Fast()) {
    Load();
    clients_ = std::make_unique<mqtt::MqttClients>(std::move(o));
    clients_->Start_mqtt_clients(true);
    Consumers().mqtt.Set(clients_.get());
  }
  void StopClients() {
    if (!clients_) return;
    clients_->Stop_mqtt_clients();
    Consumers().mqtt.Set(nullptr);
    clients_.reset();
  }
  mqtt::TMQTTReadThread* Thread(int broker = 1) {
    mqtt::TMQTT* c = clients_ ? clients_->Client(broker) : nullptr;
    return c ? c->Thread() : nullptr;
  }

  std::unique_ptr<mqtt::MqttClients> clients_;
};

}  // namespace tamrel::test
