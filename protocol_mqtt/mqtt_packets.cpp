/*
 * Builds the MQTT 3.1 packets the client sends and decodes the ones it receives. Every builder
 * starts from Bare, which sets the type and QoS bits of the fixed header, then fills the variable
 * header and payload with the length-prefixed encoders; AppendTo and ToBytes put the header byte
 * and the remaining length in front. DispatchMessage takes the type from the received header byte,
 * checks each length it relies on against the data, and calls at most one TMQTTEvents handler.
 * Encoder limits raise std::length_error; lengths a received packet cannot hold raise
 * TMQTTDecodeError.
 */
#include "protocol_mqtt/mqtt_packets.h"

#include <cassert>

namespace tamrel::mqtt {

// Clears the field before writing it, e.g. Flags 0x30 with Set(2, 1, 1): mask 3, (0x30 & ~0x06) |
// 0x02 = 0x32. With asserts off, value & mask keeps a wide value from spilling into the
// neighbouring bits.
void TBitField8::Set(int width, int pos, unsigned value) {
  const unsigned mask = (1u << width) - 1u;
  assert(value <= mask && "value wider than its bit field");
  Flags = static_cast<uint8_t>((Flags & ~(mask << pos)) | ((value & mask) << pos));
}

namespace TMQTTUtilities {

std::string IntToMSBLSB(unsigned value) {
  if (value > 0xFFFF) throw std::length_error("two-byte integer above 65535");
  // 300 becomes the bytes 0x01, 0x2C.
  return std::string{static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}

std::string UTF8EncodeToBytes(std::string_view text) {
  if (text.size() > 0xFFFF) throw std::length_error("string longer than 65535 bytes");
  std::string out = IntToMSBLSB(static_cast<unsigned>(text.size()));
  out.append(text);
  return out;
}

std::string UTF8EncodeToBytesNoLength(std::string_view text) { return std::string(text); }

std::string RLIntToBytes(uint32_t value) {
  if (value > 268435455u) throw std::length_error("remaining length above 268435455");
  std::string out;
  // The do-while gives 0 its single byte. Example 321: first 0x41 | 0x80 = 0xC1, then 321 >> 7 = 2
  // gives the last byte 0x02.
  do {
    uint8_t b = value & 0x7F;
    value >>= 7;
    if (value > 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (value > 0);
  return out;
}

}  // namespace TMQTTUtilities

namespace TMQTTRecvUtilities {

unsigned MSBLSBToInt(std::string_view bytes) {
  if (bytes.empty()) throw TMQTTDecodeError("Must not pass nil to this method");
  if (bytes.size() != 2)
    throw TMQTTDecodeError("The MSB-LSB 2 bytes structure must be 2 Bytes in length");
  return static_cast<uint8_t>(bytes[0]) * 256u + static_cast<uint8_t>(bytes[1]);
}

uint32_t RLBytesToInt(std::string_view bytes) {
  // Decoding stops at the first byte without bit 7, so bytes after it are ignored; 0xC1 0x02 gives
  // 0x41 + (2 << 7) = 321.
  if (bytes.empty() || bytes.size() > 4) return 0;
  uint32_t value = 0;
  int shift = 0;
  for (char c : bytes) {
    const uint8_t b = static_cast<uint8_t>(c);
    value |= static_cast<uint32_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) break;
    shift += 7;
  }
  return value;
}

}  // namespace TMQTTRecvUtilities

using namespace TMQTTUtilities;

void TMQTTMessage::AppendTo(std::string& out) const {
  out.push_back(static_cast<char>(FixedHeader.Flags));
  // The remaining length counts the variable header and payload only, not the header byte or the
  // length bytes themselves.
  out += RLIntToBytes(static_cast<uint32_t>(VariableHeader.size() + Payload.size()));
  out += VariableHeader;
  out += Payload;
}

std::string TMQTTMessage::ToBytes() const {
  std::string out;
  // 5 is the header byte plus at most four remaining-length bytes.
  out.reserve(5 + VariableHeader.size() + Payload.size());
  AppendTo(out);
  return out;
}

namespace {

TMQTTMessage Bare(unsigned type, unsigned qos = 0) {
  TMQTTMessage m;
  m.FixedHeader.SetMessageType(type);
  m.FixedHeader.SetQoSLevel(qos);
  return m;
}

}  // namespace

TMQTTMessage ConnectMessage(const TConnectSettings& s) {
  TMQTTMessage m = Bare(CONNECT);
  TMQTTConnectFlags flags;
  const bool will = !s.WillTopic.empty() || !s.WillMsg.empty();
  // A user name or password shorter than 2 bytes leaves both out of the packet.
  const bool credentials = s.Username.size() >= 2 && s.Password.size() >= 2;
  flags.SetCleanStart(true);
  flags.SetWillFlag(will);
  flags.SetWillQoS(1);
  flags.SetWillRetain(false);
  flags.SetUsername(credentials);
  flags.SetPassword(credentials);
  m.VariableHeader = UTF8EncodeToBytes("MQIsdp");
  // Protocol level byte, followed by the flags byte and the two keep-alive bytes.
  m.VariableHeader.push_back(3);
  m.VariableHeader.push_back(static_cast<char>(flags.Flags));
  m.VariableHeader += IntToMSBLSB(0);  // keep-alive
  m.Payload = UTF8EncodeToBytes(s.ClientID);
  if (will) {
    m.Payload += UTF8EncodeToBytes(s.WillTopic);
    m.Payload += UTF8EncodeToBytes(s.WillMsg);
  }
  if (credentials) {
    m.Payload += UTF8EncodeToBytes(s.Username);
    m.Payload += UTF8EncodeToBytes(s.Password);
  }
  return m;
}

TMQTTMessage PublishMessage(std::string_view topic, std::string_view payload, int qos,
                            bool retain, unsigned message_id) {
  // Two QoS bits hold 0..3, so 3 is accepted here.
  if (qos < 0 || qos > 3) throw TMQTTQoSError();
  TMQTTMessage m = Bare(PUBLISH, static_cast<unsigned>(qos));
  m.FixedHeader.SetDuplicate(false);
  m.FixedHeader.SetRetain(retain);
  m.VariableHeader = UTF8EncodeToBytes(topic);
  // The payload carries no length prefix: the receiver derives it from the remaining length.
  if (qos > 0) m.VariableHeader += IntToMSBLSB(message_id);
  m.Payload = UTF8EncodeToBytesNoLength(payload);
  return m;
}

TMQTTMessage SubscribeMessage(unsigned message_id, std::string_view topic, int requested_qos) {
  if (requested_qos < 0 || requested_qos > 3) throw TMQTTQoSError();
  // QoS bits 1 with type 8 give the header byte 0x82.
  TMQTTMessage m = Bare(SUBSCRIBE, 1);
  m.VariableHeader = IntToMSBLSB(message_id);
  m.Payload = UTF8EncodeToBytes(topic);
  m.Payload.push_back(static_cast<char>(requested_qos));
  return m;
}

TMQTTMessage PingReqMessage() { return Bare(PINGREQ); }

TMQTTMessage DisconnectMessage() { return Bare(DISCONNECT); }

void DispatchMessage(const TUnparsedMsg& msg, TMQTTEvents& events) {
  using namespace TMQTTRecvUtilities;
  // 0xE0 and above are types 14 and 15, which the client never takes.
  if (msg.FixedHeader >= 0xE0) return;
  TMQTTFixedHeader h;
  h.Flags = msg.FixedHeader;
  const std::string_view d = msg.Data;
  switch (h.MessageType()) {
    case CONNACK:
      // An empty CONNACK is ignored; one byte is too short for the return code and throws.
      if (d.empty()) return;
      if (d.size() < 2) throw TMQTTDecodeError("CONNACK shorter than 2 bytes");
      events.OnConnAck(static_cast<uint8_t>(d[1]));
      return;
    case PUBLISH: {
      if (d.size() < 2) throw TMQTTDecodeError("PUBLISH without its topic length");
      // at points past the topic. Example: data 00 03 'a' '/' 'b', then for QoS 1 two identifier
      // bytes: at moves from 5 to 7 and the payload starts there.
      const size_t tlen = MSBLSBToInt(d.substr(0, 2));
      size_t at = 2 + tlen;
      if (at > d.size()) throw TMQTTDecodeError("PUBLISH topic length past the data");
      const std::string topic(d.substr(2, tlen));
      if (h.QoSLevel() > 0) {
        if (at + 2 > d.size()) throw TMQTTDecodeError("PUBLISH without its message identifier");
        at += 2;
      }
      events.OnPublish(topic, std::string(d.substr(at)));
      return;
    }
    case PUBACK:
    case PUBREC:
    case PUBREL:
    case PUBCOMP:
    case UNSUBACK: {
      // These packets carry exactly an identifier; any other length is dropped silently.
      if (d.size() != 2) return;
      const unsigned id = MSBLSBToInt(d);
      switch (h.MessageType()) {
        case PUBACK: events.OnPubAck(id); break;
        case PUBREC: events.OnPubRec(id); break;
        case PUBREL: events.OnPubRel(id); break;
        case PUBCOMP: events.OnPubComp(id); break;
        default: events.OnUnSubAck(id); break;
      }
      return;
    }
    case SUBACK: {
      // The identifier plus at least one granted QoS byte; each byte after the identifier becomes
      // one entry.
      if (d.size() < 3) return;
      std::vector<int> granted;
      granted.reserve(d.size() - 2);
      for (size_t i = 2; i < d.size(); ++i) granted.push_back(static_cast<uint8_t>(d[i]));
      events.OnSubAck(MSBLSBToInt(d.substr(0, 2)), granted);
      return;
    }
    case PINGRESP:
      events.OnPingResp();
      return;
    default:
      return;
  }
}

const char* ConnAckText(int return_code) {
  switch (return_code) {
    case 0: return "connection accepted";
    case 1: return "unacceptable protocol version";
    case 2: return "identifier rejected";
    case 3: return "server unavailable";
    case 4: return "bad user name or password";
    case 5: return "not authorized";
    default: return "unknown return code";
  }
}

}  // namespace tamrel::mqtt
