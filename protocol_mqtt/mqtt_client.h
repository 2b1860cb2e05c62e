// The client object of one broker connection (TMQTT): its connection settings, the
// connection thread it starts, and the operations the broker table uses (publish into the
// queue, subscribe, disconnect).
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "protocol_mqtt/mqtt_read_thread.h"

namespace tamrel::mqtt {

class TMQTT {
 public:
  // Sets the generated client identifier.
  TMQTT(std::string host, int port);
  ~TMQTT();  // the connection thread is told to end and joined
  TMQTT(const TMQTT&) = delete;
  TMQTT& operator=(const TMQTT&) = delete;

  // Creates and starts the connection thread; its events go to `events`. False on failure.
  bool Start1(TMQTTEvents& events);
  // Queues the message when the session is up and the QoS lies in 0..3; otherwise drops it.
  // False when it was not queued.
  bool Publish(std::string topic, std::string payload, bool retain, int qos);
  bool Add_to_Publish_buff(std::string topic, std::string payload, int qos, bool retain);
  // Sends one SUBSCRIBE (connection thread only: the CONNACK handler); its message identifier,
  // or -1 when it was not sent.
  int Subscribe(const std::string& topic, int requested_qos);
  // Tells the connection thread to end, sending DISCONNECT first when the session is up.
  void Disconnect();
  // Waits for the connection thread to end.
  void Join();

  // "TMQTT" + 8 hexadecimal digits of a random 32-bit number: 13 characters, within the 23
  // that MQTT 3.1 allows.
  static std::string GeneratedClientId();

  bool Connected() const { return FRecvThread && FRecvThread->SessionUp(); }
  TMQTTReadThread* Thread() const { return FRecvThread.get(); }

  std::string FClientID;
  std::string FHostname;
  int FPort = 0;
  std::string FWillMsg;
  std::string FWillTopic;
  std::string FUsername;
  std::string FPassword;
  int Keep_alive = 0;
  std::string broker_name;  // for log lines
  // The thread's timings (tests shorten them).
  TMQTTThreadSettings timings;

 private:
  std::unique_ptr<TMQTTReadThread> FRecvThread;
};

}  // namespace tamrel::mqtt
