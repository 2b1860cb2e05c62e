// Decoding of received payloads into tag values.
#include <gtest/gtest.h>

#include <string>

#include "protocol_mqtt/mqtt_payload.h"

namespace tamrel::mqtt {
namespace {

// The first run of number characters is returned without checking its form, so "1.2.3" and "--"
// come back whole. "12e3" stops at the e, and a payload with no such run gives "".
TEST(MqttPayload, ExtractNumber) {
  struct Row {
    const char* payload;
    const char* run;
  } rows[] = {{"23.4 C", "23.4"}, {"t=-12.5;", "-12.5"}, {"abc", ""}, {"", ""},
              {"v 1.2.3 x 4", "1.2.3"}, {"12e3", "12"}, {"--", "--"}};
  for (const Row& r : rows) EXPECT_EQ(ExtractNumber(r.payload), r.run) << r.payload;
}

TEST(MqttPayload, DecodeTable) {
  struct Row {
    const char* type;
    const char* key;
    const char* on;
    const char* off;
    const char* payload;
    const char* text;  // "??" = bad, quality 0
  } rows[] = {
      // Analogue, no key: the first run of number characters.
      {"analog", "", "", "", "23.4 C", "23.4"},
      {"analog", "", "", "", "-7", "-7"},
      {"analog", "", "", "", "abc", "??"},
      {"analog", "", "", "", "1.2.3", "??"},
      {"analog", "", "", "", "", "??"},
      {"analog", "", "", "", "-0", "0"},
      // Analogue with a JSON key.
      {"analog", "t", "", "", R"({"t":21.5})", "21.5"},
      {"analog", "t", "", "", R"({"t":"22.25"})", "22.25"},
      {"analog", "t", "", "", R"({"t":true})", "1"},
      {"analog", "t", "", "", R"({"x":21.5})", "??"},
      {"analog", "t", "", "", R"({"t":null})", "??"},
      {"analog", "t", "", "", R"({"t":"warm"})", "??"},
      {"analog", "t", "", "", R"({"t":{"v":1}})", "??"},
      // No JSON object: "??", not -1.
      {"analog", "t", "", "", "[1,2]", "??"},
      {"analog", "t", "", "", "21.5", "??"},
      {"analog", "t", "", "", "not json", "??"},
      {"analog", "t", "", "", R"({"t":1e400})", "??"},
      // Discrete.
      {"discrete", "", "", "", "1", "1"},
      {"discrete", "", "", "", "0", "0"},
      {"discrete", "", "", "", "2", "??"},
      {"discrete", "", "ON", "OFF", "ON", "1"},
      {"discrete", "", "ON", "OFF", "OFF", "0"},
      {"discrete", "", "ON", "OFF", "on", "??"},
      // The tests run in order and the last match wins.
      {"discrete", "", "0", "", "0", "1"},
      {"discrete", "", "", "1", "1", "0"},
      {"discrete", "s", "ON", "OFF", R"({"s":"ON"})", "1"},
      {"discrete", "s", "", "", R"({"s":0})", "0"},
      {"discrete", "s", "", "", R"({"s":1.0})", "1"},
      {"discrete", "s", "", "", R"({"x":1})", "??"},
      {"discrete", "s", "true", "false", R"({"s":true})", "1"},
      // A discrete entry reads a JSON array as "-1" and no JSON as "error".
      {"discrete", "s", "-1", "", "[1]", "1"},
      {"discrete", "s", "", "error", "plain", "0"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.type) + " key=" + r.key + " payload=" + r.payload);
    TMQTT_poll_arr e;
    e.Type_tag = r.type;
    e.Json_key_1 = r.key;
    // For discrete entries the payload is compared exactly with Payload_true and Payload_false,
    // case included, so "on" does not match "ON". When the default 0/1 reading and a configured
    // text both match, the later test decides.
    e.Payload_true = r.on;
    e.Payload_false = r.off;
    const TMqttDecoded d = DecodePayload(e, r.payload);
    EXPECT_EQ(d.text, r.text);
    if (std::string(r.text) == "??") {
      EXPECT_EQ(d.quality, 0);
      EXPECT_EQ(d.value, 0);
    } else {
      EXPECT_EQ(d.quality, 192);
      EXPECT_EQ(d.value, std::stod(r.text));
    }
  }
}

}  // namespace
}  // namespace tamrel::mqtt
