// The MQTT client of the gateway: one connection per broker of the project file, the topic
// entries built at start from the tags of source kind 126 (subscribed on every CONNACK 0,
// their payloads decoded into the tags through the value entry), the publication of tag
// changes and commands (Publish_mqtt_value, the fan-out consumer) and the republish thread
// that sends every marked tag again once it has not been published for two minutes.
//
// A broker whose session has been down for the loss time (10 s) turns every tag subscribed
// from it invalid ("??"), with one line in the service log; the next message gives each its
// value again. Topics a broker would refuse (an empty subscription, a publication topic that
// is empty or holds a wildcard) are skipped at start with a line each, so one misconfigured
// tag never ends the session of the others.
//
// Start once; Stop joins every thread it started and is safe after a start that failed
// half-way or never ran. Publish_mqtt_value may be called from any thread at any time, also
// before the start and after the stop (it then sends nothing).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/consumers.h"
#include "core/status_views.h"
#include "platform/stop_signal.h"
#include "protocol_mqtt/mqtt_client.h"
#include "protocol_mqtt/mqtt_payload.h"

namespace tamrel::mqtt {

class MqttClients;

// The tag of one topic entry.
struct TOutPointers_p {
  int OPC_UA_tag_num = 0;  // the tag number
  int OPC_DA_tag_num = 0;  // not used
};

// Event sink of broker dr_nom: CONNACK subscribes, PUBLISH stores; the rest does nothing.
class TMQTT_test : public TMQTTEvents {
 public:
  TMQTT_test(MqttClients& owner, int broker) : dr_nom(broker), owner_(owner) {}
  int dr_nom;
  void OnConnAck(int return_code) override;
  void OnPublish(const std::string& topic, const std::string& payload) override;

 private:
  MqttClients& owner_;
};

// The run-time part of one broker entry (Tmqtt_poll): its topic entries and its client.
struct TMqttBroker {
  std::string Name;
  std::vector<TMQTT_poll_arr> MQTT_poll_arr;
  std::vector<TOutPointers_p> OutPointers;  // parallel to MQTT_poll_arr
  int Kol_Params = 0;
  // Topic -> entry indexes in entry order (the exact, case-sensitive topic).
  std::unordered_map<std::string, std::vector<int>> by_topic;
  std::unique_ptr<TMQTT_test> sink;
  std::unique_ptr<TMQTT> MQTT_1;
  // The loss of the broker: its entries were turned invalid. Taken around every store into
  // its entries, so a value received after the session came back is never overwritten.
  struct Loss {
    std::mutex mu;
    bool lost = false;
  };
  std::unique_ptr<Loss> loss = std::make_unique<Loss>();
};

// The life page's view of the MQTT client: the liveness values that the broker threads write.
class TMQTTLifeView final : public IMqttView {
 public:
  MqttStateView State() override;
};

class MqttClients : public IMqttPublisher {
 public:
  struct Options {
    TMQTTThreadSettings timings;     // of every connection thread
    int republish_pause_ms = 5000;   // between two scans
    int64_t republish_age_ms = 120000;
    int republish_per_scan = 20;
    // A broker whose session has been down this long turns its subscribed tags invalid.
    int64_t loss_after_ms = 10000;
    int watch_tick_ms = 200;
  };
  MqttClients();
  explicit MqttClients(Options o);
  ~MqttClients() override;
  MqttClients(const MqttClients&) = delete;
  MqttClients& operator=(const MqttClients&) = delete;

  // Builds the topic entries and publication marks from the tags and starts one connection
  // per broker, then the republish thread when a tag is marked; plugs the life view in.
  // Result 0.
  int Start_mqtt_clients(bool);
  // Ends the republish thread, disconnects every broker and joins its thread, then takes the
  // life view out. Result 0.
  int Stop_mqtt_clients();

  // The change fan-out (republish true), the republish thread (true) and the command entry
  // (false) publish through here.
  void Publish_mqtt_value(int n, const std::string& text, bool republish) override;

  // One scan of the republish thread (while Service_started): the number of tags published.
  int Retr_Refresh_scan();
  // One look of the loss watch at every broker.
  void Loss_watch_scan();

  int Kol_mqtt_brokers() const { return kol_.load(std::memory_order_acquire); }
  // Broker i (1..Kol_mqtt_brokers) for tests and the benchmark; nullptr outside.
  const TMqttBroker* Broker(int i) const;
  TMQTT* Client(int i) const;

  // The handlers of the sinks (connection thread of broker i).
  void OnConnAck(int i);
  void OnPublish(int i, const std::string& topic, const std::string& payload);

 private:
  void Retr_Refresh_thread();
  void Loss_watch_thread();
  // Turns broker i's entries invalid once its session has been down for the loss time; notes
  // its return.
  void CheckLoss(TMqttBroker& b);

  Options opt_;
  bool started_ = false;
  // Taken shared by every publication, exclusively by the stop when it frees the brokers.
  mutable std::shared_mutex mu_;
  std::vector<TMqttBroker> brokers_;  // entries 1..Kol_mqtt_brokers
  std::atomic<int> kol_{0};
  // Monotonic ms of each tag's last publication (tags 1..retr_size_ - 1).
  std::unique_ptr<std::atomic<int64_t>[]> retr_mono_;
  int retr_size_ = 0;
  platform::StopSignal retr_stop_;
  std::thread retr_;
  platform::StopSignal watch_stop_;
  std::thread watch_;
  TMQTTLifeView life_view_;
};

}  // namespace tamrel::mqtt
