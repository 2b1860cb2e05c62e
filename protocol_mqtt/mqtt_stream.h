// The receive state machine of the connection thread: cuts the bytes read from the broker
// into packets (fixed header byte, remaining length, data). The state and the partial
// packet carry over between reads, so a packet may arrive in any number of pieces.
// A remaining length that needs a fifth byte is malformed (the connection is closed); a
// packet longer than kMaxPacket is read through without being kept and reported as dropped.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol_mqtt/mqtt_packets.h"

namespace tamrel::mqtt {

enum class TMQTTRecvState : uint8_t {
  FixedHeaderByte,
  RemainingLength,   // the first remaining-length byte
  RemainingLength1,  // further remaining-length bytes
  Data,
  SkipData,          // the data of a packet too long to keep
};

class TMQTTStreamReader {
 public:
  static constexpr uint32_t kMaxPacket = 1024 * 1024;

  class Sink {
   public:
    virtual ~Sink() = default;
    virtual void Packet(const TUnparsedMsg& msg) = 0;
    // A packet of that length was read through and dropped.
    virtual void Oversize(uint8_t fixed_header, uint32_t length) = 0;
  };

  // Feeds the bytes; every complete packet goes to the sink at once (an exception of the
  // sink leaves Feed). False when a remaining length is malformed: the rest of the bytes
  // is not looked at and the stream must be closed.
  bool Feed(std::string_view bytes, Sink& sink);
  void Reset();
  TMQTTRecvState State() const { return FCurrentRecvState; }

 private:
  TMQTTRecvState FCurrentRecvState = TMQTTRecvState::FixedHeaderByte;
  TUnparsedMsg FCurrentMsg;
  uint32_t length_ = 0;
  uint32_t left_ = 0;  // data bytes still to come (Data, SkipData)
};

}  // namespace tamrel::mqtt
