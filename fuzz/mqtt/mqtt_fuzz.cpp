// The MQTT receive path on arbitrary bytes: the stream reader cuts them (in pieces whose
// size the first octet picks) and every packet goes through the decoder; the second octet
// chooses whether the payloads of PUBLISH packets are also decoded as tag values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol_mqtt/mqtt_packets.h"
#include "protocol_mqtt/mqtt_payload.h"
#include "protocol_mqtt/mqtt_stream.h"

namespace {

using namespace tamrel::mqtt;

struct Sink : TMQTTStreamReader::Sink, TMQTTEvents {
  bool decode_values = false;
  void Packet(const TUnparsedMsg& m) override {
    // The reader never hands out more than it promised.
    if (m.Data.size() > TMQTTStreamReader::kMaxPacket || m.RL.size() > 4) abort();
    if (TMQTTRecvUtilities::RLBytesToInt(m.RL) != m.Data.size()) abort();
    try {
      DispatchMessage(m, *this);
    } catch (const TMQTTDecodeError&) {
    }
  }
  void Oversize(uint8_t, uint32_t length) override {
    if (length <= TMQTTStreamReader::kMaxPacket) abort();
  }
  void OnPublish(const std::string& topic, const std::string& payload) override {
    if (!decode_values) return;
    for (const char* type : {"analog", "discrete"}) {
      TMQTT_poll_arr e;
      e.Type_tag = type;
      e.Json_key_1 = topic.empty() ? "" : "t";
      e.Payload_true = "ON";
      const TMqttDecoded d = DecodePayload(e, payload);
      if (d.quality != 0 && d.quality != 192) abort();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t chunk = (data[0] % 32) + 1;
  Sink sink;
  sink.decode_values = data[1] & 1;
  TMQTTStreamReader reader;
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  while (!rest.empty()) {
    const size_t n = rest.size() < chunk ? rest.size() : chunk;
    if (!reader.Feed(rest.substr(0, n), sink)) reader.Reset();
    rest.remove_prefix(n);
  }
  return 0;
}
