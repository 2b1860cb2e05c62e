// The MQTT 3.1 packet layer (protocol name "MQIsdp", level 3): the header bit fields, the
// encoding primitives, the builders of every packet the client sends (CONNECT, PUBLISH,
// SUBSCRIBE, PINGREQ, DISCONNECT) and the dispatcher that decodes one received packet, cut
// out of the byte stream by mqtt_stream.h, into an event. Every length of a received packet
// is checked against its data: a packet that breaks the decoding raises TMQTTDecodeError,
// which ends the connection.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel::mqtt {

enum TMQTTMessageType : uint8_t {
  CONNECT = 1,
  CONNACK = 2,
  PUBLISH = 3,
  PUBACK = 4,
  PUBREC = 5,
  PUBREL = 6,
  PUBCOMP = 7,
  SUBSCRIBE = 8,
  SUBACK = 9,
  UNSUBSCRIBE = 10,
  UNSUBACK = 11,
  PINGREQ = 12,
  PINGRESP = 13,
  DISCONNECT = 14,
};

// A received packet the decoder refuses (too short for a length it carries ...).
class TMQTTDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One header byte addressed by bit fields. Writing a value wider than its field is a
// programming error (asserted).
class TBitField8 {
 public:
  uint8_t Flags = 0;

 protected:
  uint8_t Get(int width, int pos) const {
    return static_cast<uint8_t>((Flags >> pos) & ((1u << width) - 1u));
  }
  void Set(int width, int pos, unsigned value);
};

// Fixed header: bits 7-4 message type, 3 DUP, 2-1 QoS, 0 RETAIN.
class TMQTTFixedHeader : public TBitField8 {
 public:
  uint8_t MessageType() const { return Get(4, 4); }
  void SetMessageType(unsigned v) { Set(4, 4, v); }
  bool Duplicate() const { return Get(1, 3) != 0; }
  void SetDuplicate(bool v) { Set(1, 3, v ? 1 : 0); }
  uint8_t QoSLevel() const { return Get(2, 1); }
  void SetQoSLevel(unsigned v) { Set(2, 1, v); }
  bool Retain() const { return Get(1, 0) != 0; }
  void SetRetain(bool v) { Set(1, 0, v ? 1 : 0); }
};

// Connect flags: bit 1 clean start, 2 will flag, 4-3 will QoS, 5 will retain, 6 password,
// 7 user name; bit 0 is 0. A new header starts with clean start 1, will flag 1, will QoS 1.
class TMQTTConnectFlags : public TBitField8 {
 public:
  TMQTTConnectFlags() { Flags = 0x0E; }
  bool CleanStart() const { return Get(1, 1) != 0; }
  void SetCleanStart(bool v) { Set(1, 1, v ? 1 : 0); }
  bool WillFlag() const { return Get(1, 2) != 0; }
  void SetWillFlag(bool v) { Set(1, 2, v ? 1 : 0); }
  uint8_t WillQoS() const { return Get(2, 3); }
  void SetWillQoS(unsigned v) { Set(2, 3, v); }
  bool WillRetain() const { return Get(1, 5) != 0; }
  void SetWillRetain(bool v) { Set(1, 5, v ? 1 : 0); }
  bool Password() const { return Get(1, 6) != 0; }
  void SetPassword(bool v) { Set(1, 6, v ? 1 : 0); }
  bool Username() const { return Get(1, 7) != 0; }
  void SetUsername(bool v) { Set(1, 7, v ? 1 : 0); }
};

// Encoding primitives (TMQTTUtilities).
namespace TMQTTUtilities {
// Most significant byte first. Raises std::length_error above 65535.
std::string IntToMSBLSB(unsigned value);
// The UTF-8 bytes preceded by their count as a two-byte integer (std::length_error when
// longer than 65535 bytes).
std::string UTF8EncodeToBytes(std::string_view text);
std::string UTF8EncodeToBytesNoLength(std::string_view text);
// Seven bits a byte, least significant group first, bit 7 on every byte but the last; 0 is
// the single byte 0. std::length_error above 268435455 (four bytes).
std::string RLIntToBytes(uint32_t value);
}  // namespace TMQTTUtilities

// Decoding primitives (TMQTTRecvUtilities).
namespace TMQTTRecvUtilities {
// First byte * 256 + second; anything but exactly two bytes raises
// "The MSB-LSB 2 bytes structure must be 2 Bytes in length" (none: "Must not pass nil to
// this method").
unsigned MSBLSBToInt(std::string_view bytes);
// One to four bytes, least significant group first, up to a byte without bit 7; fewer than 1
// or more than 4 bytes decode as 0.
uint32_t RLBytesToInt(std::string_view bytes);
}  // namespace TMQTTRecvUtilities

// One packet to send: fixed header, variable header and payload bytes.
struct TMQTTMessage {
  TMQTTFixedHeader FixedHeader;
  std::string VariableHeader;
  std::string Payload;
  // Fixed header byte, remaining length, variable header, payload.
  std::string ToBytes() const;
  // The same, appended to out (the connection thread batches the packets of one pass).
  void AppendTo(std::string& out) const;
};

// The settings of one CONNECT.
struct TConnectSettings {
  std::string ClientID;
  std::string WillTopic;
  std::string WillMsg;
  std::string Username;
  std::string Password;
};

// "QoS level can only be equal to or between 0 and 3."
class TMQTTQoSError : public std::invalid_argument {
 public:
  TMQTTQoSError() : std::invalid_argument("QoS level can only be equal to or between 0 and 3.") {}
};

// CONNECT: "MQIsdp", level 3, the flags (clean start, will QoS 1; will flag only with a will;
// user name and password only when both are at least 2 bytes long), keep-alive 0.
TMQTTMessage ConnectMessage(const TConnectSettings& s);
// PUBLISH with DUP 0; the message identifier only when qos > 0. TMQTTQoSError for a QoS
// outside 0..3.
TMQTTMessage PublishMessage(std::string_view topic, std::string_view payload, int qos,
                            bool retain, unsigned message_id);
// SUBSCRIBE (0x82) of one topic with the requested QoS.
TMQTTMessage SubscribeMessage(unsigned message_id, std::string_view topic, int requested_qos);
TMQTTMessage PingReqMessage();
TMQTTMessage DisconnectMessage();

// Message identifiers of one connection: 1..65534, then 1 again.
class TMessageIdCounter {
 public:
  unsigned Take() {
    if (FMessageID == 65535) FMessageID = 1;
    return FMessageID++;
  }
  unsigned FMessageID = 1;
};

// One received packet: fixed header byte, its remaining-length bytes and the data after them.
struct TUnparsedMsg {
  uint8_t FixedHeader = 0;
  std::string RL;
  std::string Data;
};

// The events the dispatcher raises (all on the connection thread).
class TMQTTEvents {
 public:
  virtual ~TMQTTEvents() = default;
  virtual void OnConnAck(int return_code) { (void)return_code; }
  virtual void OnPublish(const std::string& topic, const std::string& payload) {
    (void)topic, (void)payload;
  }
  virtual void OnPubAck(unsigned id) { (void)id; }
  virtual void OnPubRec(unsigned id) { (void)id; }
  virtual void OnPubRel(unsigned id) { (void)id; }
  virtual void OnPubComp(unsigned id) { (void)id; }
  virtual void OnSubAck(unsigned id, const std::vector<int>& granted_qos) {
    (void)id, (void)granted_qos;
  }
  virtual void OnUnSubAck(unsigned id) { (void)id; }
  virtual void OnPingResp() {}
  virtual void OnPingReq() {}
  // The session that was up is down (raised by the connection thread, not the dispatcher).
  virtual void OnDisconnectBadQuality(int return_code) { (void)return_code; }
};

// Decodes one packet and raises its event. A header byte of 0xE0 or more and the types the
// client does not take are ignored. CONNACK: the return code (the second data byte) goes
// with the event. TMQTTDecodeError for a CONNACK without its two bytes and for a PUBLISH too
// short for its topic or message identifier.
void DispatchMessage(const TUnparsedMsg& msg, TMQTTEvents& events);

// Text of a CONNACK return code of MQTT 3.1.
const char* ConnAckText(int return_code);

}  // namespace tamrel::mqtt
