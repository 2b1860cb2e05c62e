/*
 * Wraps one broker connection. Start1 copies the settings held on the object into a thread
 * settings block and creates the read thread. Every later operation (publish, subscribe,
 * disconnect, join) forwards to that thread. While no thread exists, each operation fails or does
 * nothing.
 */
#include "protocol_mqtt/mqtt_client.h"

#include <cstdio>
#include <random>

namespace tamrel::mqtt {

TMQTT::TMQTT(std::string host, int port) : FHostname(std::move(host)), FPort(port) {
  FClientID = GeneratedClientId();
}

std::string TMQTT::GeneratedClientId() {
  // Random per object: gateways that share a broker must not share an identifier.
  std::random_device rd;
  // The eight hex digits come from this value: 0x1A2B3C4D gives "TMQTT1A2B3C4D".
  const uint32_t v = static_cast<uint32_t>(rd());
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", v);
  return std::string("TMQTT") + hex;
}

TMQTT::~TMQTT() {
  if (FRecvThread) {
    FRecvThread->Terminate(false);
    FRecvThread->Join();
  }
}

bool TMQTT::Start1(TMQTTEvents& events) {
  // A second call never replaces an existing thread; it only reports false.
  if (FRecvThread) return false;
  try {
    TMQTTThreadSettings s = timings;
    s.broker_name = broker_name;
    s.FHostname_th = FHostname;
    s.FPort_th = FPort;
    s.connect.ClientID = FClientID;
    s.connect.WillMsg = FWillMsg;
    s.connect.WillTopic = FWillTopic;
    s.connect.Username = FUsername;
    s.connect.Password = FPassword;
    s.Keep_alive_th = Keep_alive;
    FRecvThread = std::make_unique<TMQTTReadThread>(std::move(s), events);
    FRecvThread->Start();
    return true;
  } catch (const std::exception&) {
    // After a throw the object again has no thread, so Start1 may be retried.
    FRecvThread.reset();
    return false;
  }
}

bool TMQTT::Publish(std::string topic, std::string payload, bool retain, int qos) {
  if (!Connected() || qos < 0 || qos > 3) return false;
  return Add_to_Publish_buff(std::move(topic), std::move(payload), qos, retain);
}

bool TMQTT::Add_to_Publish_buff(std::string topic, std::string payload, int qos, bool retain) {
  // Before Start1, or after it failed, nothing can be queued.
  if (!FRecvThread) return false;
  return FRecvThread->Add_to_Publish_buff(std::move(topic), std::move(payload), qos, retain);
}

int TMQTT::Subscribe(const std::string& topic, int requested_qos) {
  if (!FRecvThread) return -1;
  try {
    const unsigned id = FRecvThread->TakeMessageId();
    if (!FRecvThread->Write_bytes(SubscribeMessage(id, topic, requested_qos))) return -1;
    return static_cast<int>(id);
  } catch (const std::exception&) {
    return -1;
  }
}

void TMQTT::Disconnect() {
  if (FRecvThread) FRecvThread->Terminate(true);
}

void TMQTT::Join() {
  if (FRecvThread) FRecvThread->Join();
}

}  // namespace tamrel::mqtt
