// The connection thread of one broker (TMQTTReadThread): it owns the TCP connection,
// connects and reconnects, sends CONNECT and the periodic PINGREQ, cuts the received bytes
// into packets and raises their events on itself, and empties the broker's publish queue
// into PUBLISH packets every pass. The session counts as up only once the broker has
// answered CONNECT with CONNACK 0; until then nothing is published. Every write to the
// socket happens on this thread; the packets of one pass are sent together. A broker that
// stops answering PINGREQ is given up; one that ends each session at once (another client
// with the same identifier) is tried again after a growing pause.
//
// Also here: the publish queue (a ring of unsent messages, filled from any thread) and the
// process-wide liveness values of the MQTT client, which every broker thread writes.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/datetime.h"
#include "platform/stop_signal.h"
#include "platform/tcp_client.h"
#include "protocol_mqtt/mqtt_packets.h"
#include "protocol_mqtt/mqtt_stream.h"

namespace tamrel::mqtt {

// Liveness values of the MQTT client (one set for all brokers; the last writer wins).
struct TMQTTLife {
  std::atomic<int> mqtt_lifebit{0};
  std::atomic<int> mqtt_last_step{0};
  std::atomic<bool> MQTT_FisConnected{false};
  std::atomic<TDateTime> Last_time_Try_connect_mqtt{0};
  std::atomic<TDateTime> Last_time_connect_mqtt{0};
};
TMQTTLife& MqttLife();

// One queued message.
struct TPulish_Buff_arr {
  std::string topic;
  std::string sPayload;
  bool Retain = false;
  int QoS = 0;
};

// The ring of unsent messages of one broker. Not locked: its owner holds the queue lock.
class TPublishRing {
 public:
  static constexpr size_t kCapacity = 10000;
  TPublishRing() : buf_(kCapacity) {}
  // False when the ring is full (the message is not taken).
  bool Add(TPulish_Buff_arr&& e);
  // Moves every entry, oldest first, to the end of out.
  void TakeAll(std::vector<TPulish_Buff_arr>& out);
  // Empties the ring; returns how many entries it held.
  size_t Clear();
  size_t Size() const { return count_; }

 private:
  std::vector<TPulish_Buff_arr> buf_;
  size_t head_ = 0;
  size_t count_ = 0;
};

// Connection settings and timings of one thread (the timings are those of the protocol
// client; tests shorten them). A broker that sends nothing, not even PINGRESP, within the
// keep-alive after a PINGREQ (at least read_timeout_ms) counts as lost: the session is
// closed and opened again.
struct TMQTTThreadSettings {
  std::string broker_name;  // names the broker in log lines
  std::string FHostname_th;
  int FPort_th = 1883;
  TConnectSettings connect;  // client identifier, will, user name, password
  int Keep_alive_th = 0;     // PINGREQ period in seconds; 0: no PINGREQ
  int pass_sleep_ms = 40;
  int connect_timeout_ms = 15000;
  int read_timeout_ms = 3000;  // also the wait for CONNACK
  int retry_pause_ms = 2000;   // taken twice after a failed attempt
  int data_wait_ms = 1000;
  // A session the broker ends within kick_window_ms of its CONNACK is tried again only after
  // a pause that starts at kick_pause_ms and doubles up to kick_pause_max_ms.
  int kick_window_ms = 1000;
  int kick_pause_ms = 1000;
  int kick_pause_max_ms = 30000;
};

class TMQTTReadThread : private TMQTTEvents, private TMQTTStreamReader::Sink {
 public:
  // events: the handlers of the client; they run on this thread and must not raise.
  TMQTTReadThread(TMQTTThreadSettings settings, TMQTTEvents& events);
  ~TMQTTReadThread();  // Terminate(false) and join
  TMQTTReadThread(const TMQTTReadThread&) = delete;
  TMQTTReadThread& operator=(const TMQTTReadThread&) = delete;

  void Start();
  // Tells the thread to end; with send_disconnect a session that is up gets DISCONNECT first.
  // Any blocking wait of the thread ends at once.
  void Terminate(bool send_disconnect);
  void Join();

  // ---- any thread ----
  // CONNACK 0 received and the connection still up.
  bool SessionUp() const { return session_up_.load(std::memory_order_acquire); }
  // How long the session has been down (since the thread started when it never was up);
  // 0 while it is up.
  int64_t SessionDownForMs() const;
  // Queues a message; false (and counted) when the ring is full.
  bool Add_to_Publish_buff(std::string topic, std::string payload, int qos, bool retain);
  uint64_t DroppedFull() const { return dropped_full_.load(std::memory_order_relaxed); }
  uint64_t DroppedOffline() const { return dropped_offline_.load(std::memory_order_relaxed); }
  uint64_t Published() const { return published_.load(std::memory_order_relaxed); }
  int ConnectAttempts() const { return attempts_.load(std::memory_order_relaxed); }

  // ---- the connection thread (event handlers) ----
  // Adds one packet to what this pass sends; false when not connected or a send failed.
  bool Write_bytes(const TMQTTMessage& msg);
  unsigned TakeMessageId() { return ids_.Take(); }

 private:
  void Execute();
  bool Connect1();
  // Waits up to data_wait_ms for bytes (or a new queue entry, or the stop) and feeds what
  // came; false when the connection failed.
  bool ReadAvailable();
  void Send_publish_buff();
  bool Send_publish(const TPulish_Buff_arr& e);
  void Send_PingReq();
  bool Flush();
  void CloseSocket();
  // The broker ended a session within the kick window of its CONNACK: the next attempt waits.
  void Kicked();
  void Wake();

  // TMQTTStreamReader::Sink
  void Packet(const TUnparsedMsg& msg) override;
  void Oversize(uint8_t fixed_header, uint32_t length) override;
  // TMQTTEvents: CONNACK is taken here first, every event goes on to the client.
  void OnConnAck(int return_code) override;
  void OnPublish(const std::string& topic, const std::string& payload) override {
    events_.OnPublish(topic, payload);
  }
  void OnPubAck(unsigned id) override { events_.OnPubAck(id); }
  void OnPubRec(unsigned id) override { events_.OnPubRec(id); }
  void OnPubRel(unsigned id) override { events_.OnPubRel(id); }
  void OnPubComp(unsigned id) override { events_.OnPubComp(id); }
  void OnSubAck(unsigned id, const std::vector<int>& qos) override { events_.OnSubAck(id, qos); }
  void OnUnSubAck(unsigned id) override { events_.OnUnSubAck(id); }
  void OnPingResp() override { events_.OnPingResp(); }

  const TMQTTThreadSettings s_;
  TMQTTEvents& events_;
  platform::StopSignal stop_;
  std::atomic<bool> disconnect_on_stop_{false};
  int wake_fd_ = -1;
  std::thread th_;

  // Connection state (this thread only, but session_up_).
  std::unique_ptr<platform::TcpClient> FPSocket;
  TMQTTStreamReader reader_;
  std::string out_;  // packets of this pass not yet sent
  bool write_failed_ = false;
  bool refused_ = false;  // CONNACK refused or not received: pause before the next attempt
  int last_refusal_ = -1;
  int64_t connect_mono_ms_ = 0;
  int64_t FLast_time_ping_th = 0;  // monotonic ms
  // The first PINGREQ not yet followed by any packet of the broker (0: none).
  int64_t ping_unanswered_ms_ = 0;
  int64_t session_up_ms_ = 0;  // CONNACK 0 of the current session
  // The connection ended from the broker's side (closed, reset, a write refused), not by us.
  bool broker_ended_ = false;
  int kick_pause_ms_ = 0;  // 0: the last session was not ended at once
  bool kick_pause_due_ = false;
  bool kick_logged_ = false;
  std::atomic<int64_t> down_since_ms_{0};
  TMessageIdCounter ids_;
  std::atomic<bool> session_up_{false};
  std::atomic<int> attempts_{0};
  std::vector<TPulish_Buff_arr> batch_;

  // The publish queue.
  std::mutex CriticalSection_Publish_buff;
  TPublishRing Publish_buff;
  std::atomic<uint64_t> dropped_full_{0};
  std::atomic<uint64_t> dropped_offline_{0};
  std::atomic<uint64_t> published_{0};
};

}  // namespace tamrel::mqtt
