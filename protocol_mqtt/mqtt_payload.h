// Decoding of a received payload into the value of one subscribed tag: an analogue entry
// takes a number (from a JSON key or from the first run of number characters), a discrete
// entry maps its text ("1", "0", the configured on and off payloads) to 1 or 0.
#pragma once
#include <string>
#include <string_view>

namespace tamrel::mqtt {

// One subscribed entry of a broker (built at start from a tag of source kind 126).
struct TMQTT_poll_arr {
  std::string Name;        // the tag's perem
  std::string Topic_sub;   // topic subscribed
  std::string Topic_pub;
  std::string Type_tag;    // "discrete" or "analog"
  std::string Payload_true;
  std::string Payload_false;
  std::string Json_key_1;
};

// The value type names of an entry.
inline constexpr const char* Mqtt_type_names[] = {"discrete", "analog", "string"};

// The first run of the characters 0-9, '-' and '.' ("" when there is none).
std::string ExtractNumber(std::string_view payload);

struct TMqttDecoded {
  std::string text;  // value text, "??" when bad
  double value = 0;
  int quality = 0;   // 192 good, 0 bad
};
TMqttDecoded DecodePayload(const TMQTT_poll_arr& entry, const std::string& payload);

}  // namespace tamrel::mqtt
