#include "protocol_mqtt/mqtt_payload.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/numfmt.h"

namespace tamrel::mqtt {

namespace {

using json = nlohmann::json;

bool IsNumberChar(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// The payload parsed as JSON; discarded when it is no JSON at all.
json Parse(const std::string& payload) { return json::parse(payload, nullptr, false); }

const json* Member(const json& doc, const std::string& key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

// The key's value as a number; false when the payload is no JSON object, the key is missing
// or its value is not a number (a text is read as one).
bool JsonNumber(const std::string& payload, const std::string& key, double& out) {
  const json doc = Parse(payload);
  const json* v = Member(doc, key);
  if (!v) return false;
  if (v->is_number()) {
    out = v->get<double>();
    return std::isfinite(out);
  }
  if (v->is_boolean()) {
    out = v->get<bool>() ? 1 : 0;
    return true;
  }
  if (v->is_string()) return ParseNumber(v->get_ref<const std::string&>(), out);
  return false;
}

// The key's value as a text: "error" for a payload that is no JSON at all, "-1" for JSON that
// is not an object, "" for a missing key.
std::string JsonString(const std::string& payload, const std::string& key) {
  const json doc = Parse(payload);
  if (doc.is_discarded()) return "error";
  if (!doc.is_object()) return "-1";
  const json* v = Member(doc, key);
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number()) return FormatNumber(v->get<double>());
  return v->dump();
}

}  // namespace

std::string ExtractNumber(std::string_view payload) {
  size_t i = 0;
  while (i < payload.size() && !IsNumberChar(payload[i])) ++i;
  size_t j = i;
  while (j < payload.size() && IsNumberChar(payload[j])) ++j;
  return std::string(payload.substr(i, j - i));
}

TMqttDecoded DecodePayload(const TMQTT_poll_arr& entry, const std::string& payload) {
  bool good = false;
  double value = 0;
  if (entry.Type_tag == "analog") {
    if (!entry.Json_key_1.empty())
      good = JsonNumber(payload, entry.Json_key_1, value);
    else
      good = ParseNumber(ExtractNumber(payload), value);
    if (!good) value = 0;
  } else {
    const std::string text =
        entry.Json_key_1.empty() ? payload : JsonString(payload, entry.Json_key_1);
    if (text == "1") good = true, value = 1;
    if (text == "0") good = true, value = 0;
    if (!entry.Payload_true.empty() && text == entry.Payload_true) good = true, value = 1;
    if (!entry.Payload_false.empty() && text == entry.Payload_false) good = true, value = 0;
  }
  if (!good) return {"??", 0, 0};
  if (value == 0) value = 0;  // no "-0"
  return {FormatNumber(value), value, 192};
}

}  // namespace tamrel::mqtt
