// The MQTT 3.1 packet layer and the receive state machine: encoder and decoder tables with the
// protocol's byte vectors, and truncated, malformed and oversized packets.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol_mqtt/mqtt_packets.h"
#include "protocol_mqtt/mqtt_stream.h"
#include "tests/mqtt/fake_broker.h"

namespace tamrel::mqtt {
namespace {

using test::Hex;
using test::ToHex;

// Each row pairs a value with its variable-length form: seven bits per byte, lowest group first,
// and the top bit set on every byte but the last. 128 is a zero group with its continuation bit
// (80), then 1 (01). 16384 = 128·128 is the first value that needs three bytes. The rows sit on
// each byte-count boundary, and every value is also decoded back through RLBytesToInt.
TEST(MqttEncode, RemainingLengthTable) {
  struct Row {
    uint32_t value;
    const char* bytes;
  } rows[] = {
      {0, "00"},          {1, "01"},          {127, "7F"},          {128, "80 01"},
      {16383, "FF 7F"},   {16384, "80 80 01"}, {2097151, "FF FF 7F"}, {2097152, "80 80 80 01"},
      {268435455, "FF FF FF 7F"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    const std::string b = TMQTTUtilities::RLIntToBytes(r.value);
    EXPECT_EQ(ToHex(b), r.bytes);
    EXPECT_EQ(TMQTTRecvUtilities::RLBytesToInt(b), r.value);
  }
  // 268435456 is one past 268435455 (2^28 − 1), the largest value four bytes can hold, so the
  // encoder throws length_error instead of writing a fifth byte.
  EXPECT_THROW(TMQTTUtilities::RLIntToBytes(268435456), std::length_error);
  // Fewer than one or more than four bytes decode as 0.
  EXPECT_EQ(TMQTTRecvUtilities::RLBytesToInt(""), 0u);
  // Five bytes is more than the four the decoder accepts, so the result is 0 even though each of
  // the first four bytes carries a continuation bit.
  EXPECT_EQ(TMQTTRecvUtilities::RLBytesToInt(Hex("80 80 80 80 01")), 0u);
}

// The two-byte length prefix counts UTF-8 bytes, not characters. The single Cyrillic letter is two
// bytes, so its prefix is 00 02, and the NoLength form drops only the prefix.
TEST(MqttEncode, TwoByteIntegersAndStrings) {
  EXPECT_EQ(ToHex(TMQTTUtilities::IntToMSBLSB(0x1234)), "12 34");
  EXPECT_EQ(ToHex(TMQTTUtilities::UTF8EncodeToBytes("a/b")), "00 03 61 2F 62");
  EXPECT_EQ(ToHex(TMQTTUtilities::UTF8EncodeToBytes("ж")), "00 02 D0 B6");
  EXPECT_EQ(ToHex(TMQTTUtilities::UTF8EncodeToBytesNoLength("ж")), "D0 B6");
  // 65535 is the largest length the two-byte prefix can hold, so one more throws, while 65535
  // characters give 65535 + 2 = 65537 bytes.
  EXPECT_THROW(TMQTTUtilities::UTF8EncodeToBytes(std::string(65536, 'x')), std::length_error);
  EXPECT_EQ(TMQTTUtilities::UTF8EncodeToBytes(std::string(65535, 'x')).size(), 65537u);

  // Most significant byte first: 01 02 reads as 1·256 + 2 = 258.
  EXPECT_EQ(TMQTTRecvUtilities::MSBLSBToInt(Hex("01 02")), 258u);
  struct Bad {
    const char* bytes;
    const char* error;
  } bad[] = {{"", "Must not pass nil to this method"},
             {"01", "The MSB-LSB 2 bytes structure must be 2 Bytes in length"},
             {"01 02 03", "The MSB-LSB 2 bytes structure must be 2 Bytes in length"}};
  // Each bad input must throw TMQTTDecodeError with exactly the listed message; a normal return
  // counts as a failure.
  for (const Bad& b : bad) {
    try {
      TMQTTRecvUtilities::MSBLSBToInt(Hex(b.bytes));
      ADD_FAILURE() << "no error for " << b.bytes;
    } catch (const TMQTTDecodeError& e) {
      EXPECT_STREQ(e.what(), b.error);
    }
  }
}

// PUBLISH is type 3 in the high nibble (0x30) and QoS 1 sits in bits 1–2 (0x02), giving 0x32.
// Retain adds 0x01 and duplicate adds 0x08, giving 0x3B, and the getters still read type 3 and QoS
// 1.
TEST(MqttEncode, HeaderBitFields) {
  TMQTTFixedHeader h;
  h.SetMessageType(PUBLISH);
  h.SetQoSLevel(1);
  EXPECT_EQ(h.Flags, 0x32);
  h.SetRetain(true);
  h.SetDuplicate(true);
  EXPECT_EQ(h.Flags, 0x3B);
  EXPECT_EQ(h.MessageType(), 3);
  EXPECT_EQ(h.QoSLevel(), 1);
  TMQTTConnectFlags f;  // clean start 1, will flag 1, will QoS 1
  // 0x0E is bits 1, 2 and 3 (0x02 + 0x04 + 0x08), which the getters below read back as the three
  // default fields.
  EXPECT_EQ(f.Flags, 0x0E);
  EXPECT_TRUE(f.CleanStart());
  EXPECT_TRUE(f.WillFlag());
  EXPECT_EQ(f.WillQoS(), 1);
}

// Each row is the exact byte sequence of a packet whose settings are all defaults apart from those
// set below. The second byte is the remaining length; for example, 0x14 means 20 bytes follow in
// the plain connect.
TEST(MqttEncode, PacketsTheClientSends) {
  struct Row {
    const char* what;
    TMQTTMessage msg;
    const char* bytes;
  };
  TConnectSettings plain;
  plain.ClientID = "TMQTT7";
  TConnectSettings creds = plain;
  creds.Username = "us";
  creds.Password = "pw";
  TConnectSettings short_user = plain;
  short_user.Username = "u";
  short_user.Password = "secret";
  TConnectSettings short_password = plain;
  short_password.Username = "user";
  short_password.Password = "p";
  TConnectSettings will = plain;
  will.WillTopic = "w";
  // Credentials add the flags 0x80 and 0x40 (0A becomes CA) and two prefixed strings of 4 bytes
  // each: 20 + 8 = 28 = 0x1C. A will adds topic length 1 plus its byte, and an empty message
  // prefix: 20 + 3 + 2 = 25 = 0x19. QoS 1 puts the identifier after the topic; QoS 0 has none, so
  // the QoS 0 row is 5 + 1 = 6 bytes.
  const Row rows[] = {
      {"connect", ConnectMessage(plain),
       "10 14 00 06 4D 51 49 73 64 70 03 0A 00 00 00 06 54 4D 51 54 54 37"},
      {"connect with credentials", ConnectMessage(creds),
       "10 1C 00 06 4D 51 49 73 64 70 03 CA 00 00 00 06 54 4D 51 54 54 37 00 02 75 73 00 02 70 77"},
      // A user name or a password of one byte sends neither flag nor text.
      {"short user", ConnectMessage(short_user),
       "10 14 00 06 4D 51 49 73 64 70 03 0A 00 00 00 06 54 4D 51 54 54 37"},
      {"short password", ConnectMessage(short_password),
       "10 14 00 06 4D 51 49 73 64 70 03 0A 00 00 00 06 54 4D 51 54 54 37"},
      {"will", ConnectMessage(will),
       "10 19 00 06 4D 51 49 73 64 70 03 0E 00 00 00 06 54 4D 51 54 54 37 00 01 77 00 00"},
      {"publish qos 1", PublishMessage("a/b", "12.5", 1, false, 1),
       "32 0B 00 03 61 2F 62 00 01 31 32 2E 35"},
      {"publish qos 0 retained", PublishMessage("a/b", "1", 0, true, 9), "31 06 00 03 61 2F 62 31"},
      {"publish empty payload", PublishMessage("t", "", 1, false, 0x0102), "32 05 00 01 74 01 02"},
      // A topic that reads as a number is still a string.
      {"subscribe", SubscribeMessage(5, "123", 0), "82 08 00 05 00 03 31 32 33 00"},
      {"pingreq", PingReqMessage(), "C0 00"},
      {"disconnect", DisconnectMessage(), "E0 00"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(ToHex(r.msg.ToBytes()), r.bytes);
  }
  // A 200-byte payload needs a two-byte remaining length.
  const std::string big = PublishMessage("t", std::string(200, 'x'), 0, false, 0).ToBytes();
  // 203 bytes remain: 3 for the prefixed topic plus 200 for the payload, and no identifier at QoS
  // 0. 203 − 128 = 75 = 0x4B, which takes the continuation bit to become CB, then 01.
  EXPECT_EQ(ToHex(big.substr(0, 3)), "30 CB 01");
  // One header byte plus two length bytes, then the 203 counted bytes.
  EXPECT_EQ(big.size(), 3u + 203u);
}

// -1 and 4 are the nearest values just outside 0..3 on each side, and both must throw
// TMQTTQoSError.
TEST(MqttEncode, QoSOutsideItsRangeIsRefused) {
  for (int qos : {-1, 4}) {
    try {
      PublishMessage("t", "1", qos, false, 1);
      ADD_FAILURE() << qos;
    } catch (const TMQTTQoSError& e) {
      EXPECT_STREQ(e.what(), "QoS level can only be equal to or between 0 and 3.");
    }
  }
}

// Take hands out the current identifier and then advances it. After 65534 the sequence wraps back
// to 1, so 0 and 65535 do not appear in it.
TEST(MqttEncode, MessageIdentifiersRunFrom1To65534) {
  TMessageIdCounter c;
  EXPECT_EQ(c.Take(), 1u);
  EXPECT_EQ(c.Take(), 2u);
  // Setting the field directly puts the counter at the top of its range, so the next Take returns
  // 65534 itself before wrapping.
  c.FMessageID = 65534;
  EXPECT_EQ(c.Take(), 65534u);
  EXPECT_EQ(c.Take(), 1u);
  EXPECT_EQ(c.Take(), 2u);
}

// ---- decoder ----

struct Recorder : TMQTTEvents {
  // Each callback appends one line, so comparing the vector checks both which events fired and how
  // many.
  std::vector<std::string> events;
  void OnConnAck(int rc) override { events.push_back("connack " + std::to_string(rc)); }
  void OnPublish(const std::string& t, const std::string& p) override {
    events.push_back("publish [" + t + "] [" + p + "]");
  }
  void OnPubAck(unsigned id) override { events.push_back("puback " + std::to_string(id)); }
  void OnPubRec(unsigned id) override { events.push_back("pubrec " + std::to_string(id)); }
  void OnPubRel(unsigned id) override { events.push_back("pubrel " + std::to_string(id)); }
  void OnPubComp(unsigned id) override { events.push_back("pubcomp " + std::to_string(id)); }
  void OnUnSubAck(unsigned id) override { events.push_back("unsuback " + std::to_string(id)); }
  void OnSubAck(unsigned id, const std::vector<int>& q) override {
    std::string s = "suback " + std::to_string(id);
    for (int v : q) s += " " + std::to_string(v);
    events.push_back(s);
  }
  void OnPingResp() override { events.push_back("pingresp"); }
};

// The remaining length is worked out from the decoded data size, so each dispatch row gives only
// the header and the body.
TUnparsedMsg Msg(uint8_t header, const std::string& data_hex) {
  TUnparsedMsg m;
  m.FixedHeader = header;
  m.Data = Hex(data_hex);
  m.RL = TMQTTUtilities::RLIntToBytes(static_cast<uint32_t>(m.Data.size()));
  return m;
}

// CONNACK needs two bytes: one byte throws, and none is ignored. A QoS 1 PUBLISH (0x32) has the
// identifier 00 07 before the payload, while QoS 0 has the payload right after the topic.
// Acknowledgements are read most significant byte first, so 01 00 is 256, and any length other
// than two is ignored. SUBACK lists one return byte per subscription, with 0x80 passed on as 128.
// Types a broker does not send to a client produce no event.
TEST(MqttDecode, DispatchTable) {
  struct Row {
    uint8_t header;
    const char* data;
    const char* event;  // "" = ignored, "!" = decode error
  } rows[] = {
      {0x20, "00 00", "connack 0"},
      {0x20, "00 05", "connack 5"},
      {0x20, "", ""},
      {0x20, "00", "!"},
      {0x32, "00 01 74 00 07 31", "publish [t] [1]"},
      {0x30, "00 01 74 31 32", "publish [t] [12]"},
      {0x30, "00 03 61 2F 62", "publish [a/b] []"},
      {0x34, "00 01 74 00 07", "publish [t] []"},  // QoS 2, identifier skipped
      {0x30, "00 00 78", "publish [] [x]"},
      {0x30, "00", "!"},                     // no room for the topic length
      {0x30, "00 05 61 62", "!"},            // topic length past the data
      {0x32, "00 01 74 00", "!"},            // QoS 1 without the message identifier
      {0x32, "00 01 74", "!"},
      {0x40, "00 07", "puback 7"},
      {0x50, "01 00", "pubrec 256"},
      {0x62, "00 03", "pubrel 3"},
      {0x70, "00 04", "pubcomp 4"},
      {0xB0, "00 09", "unsuback 9"},
      {0x40, "00 07 00", ""},                // not exactly two bytes
      {0x40, "07", ""},
      {0x90, "00 05 00", "suback 5 0"},
      {0x90, "00 06 00 01 80", "suback 6 0 1 128"},
      {0x90, "00 05", ""},
      {0xD0, "", "pingresp"},
      {0x10, "00 06 4D 51", ""},             // CONNECT from the broker
      {0xC0, "", ""},                        // PINGREQ from the broker
      {0xE0, "", ""},
      {0xF0, "00 01 74", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.header) + " " + r.data);
    Recorder rec;
    // A throwing row must also leave the recorder empty, so no event fires before the error.
    if (std::string(r.event) == "!") {
      EXPECT_THROW(DispatchMessage(Msg(r.header, r.data), rec), TMQTTDecodeError);
      EXPECT_TRUE(rec.events.empty());
    } else if (*r.event) {
      DispatchMessage(Msg(r.header, r.data), rec);
      EXPECT_EQ(rec.events, std::vector<std::string>{r.event});
    } else {
      DispatchMessage(Msg(r.header, r.data), rec);
      EXPECT_TRUE(rec.events.empty());
    }
  }
}

// ---- receive state machine ----

struct Packets : TMQTTStreamReader::Sink {
  // Only the header byte and the data are kept, without the length bytes, so the wire "20 02 00
  // 00" is recorded as "20 00 00".
  std::vector<std::string> got;  // header byte and data, hex
  std::vector<uint32_t> oversize;
  void Packet(const TUnparsedMsg& m) override {
    got.push_back(ToHex(std::string(1, static_cast<char>(m.FixedHeader)) + m.Data));
  }
  // Only the declared length is kept, to check that a dropped packet is reported and never reaches
  // Packet.
  void Oversize(uint8_t, uint32_t length) override { oversize.push_back(length); }
};

// The pair 00 00 after the CONNACK does not appear in want, so the reader passes nothing to the
// sink for it.
TEST(MqttStream, PacketsInAnyPieces) {
  const std::string stream =
      Hex("20 02 00 00  00 00  D0 00  32 06 00 01 74 00 07 31  40 01 09  90 03 00 05 00");
  const std::vector<std::string> want = {"20 00 00", "D0", "32 00 01 74 00 07 31", "40 09",
                                         "90 00 05 00"};
  // Whole, byte by byte, and split at every position.
  {
    TMQTTStreamReader r;
    Packets p;
    ASSERT_TRUE(r.Feed(stream, p));
    EXPECT_EQ(p.got, want);
  }
  {
    TMQTTStreamReader r;
    Packets p;
    for (char c : stream) ASSERT_TRUE(r.Feed(std::string_view(&c, 1), p));
    EXPECT_EQ(p.got, want);
  }
  // The cuts fall inside headers, inside length bytes and inside data, so the reader must carry
  // its partial state across Feed calls.
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    TMQTTStreamReader r;
    Packets p;
    ASSERT_TRUE(r.Feed(std::string_view(stream).substr(0, cut), p));
    ASSERT_TRUE(r.Feed(std::string_view(stream).substr(cut), p));
    EXPECT_EQ(p.got, want);
  }
}

TEST(MqttStream, SplitPingRespAndOneByteData) {
  TMQTTStreamReader r;
  Packets p;
  // A header byte alone is not yet a packet; the length byte 00 that follows completes the
  // PINGRESP with no data.
  r.Feed(Hex("D0"), p);
  EXPECT_TRUE(p.got.empty());
  r.Feed(Hex("00"), p);
  EXPECT_EQ(p.got, std::vector<std::string>{"D0"});
  // Remaining length 1: out as soon as its single data byte is there.
  r.Feed(Hex("40 01"), p);
  EXPECT_EQ(p.got.size(), 1u);
  r.Feed(Hex("07"), p);
  EXPECT_EQ(p.got.back(), "40 07");
}

// C8 01 is 0x48 + 1·128 = 200. The second length byte arrives with the first 50 data bytes, and
// the packet is handed out only after the other 150.
TEST(MqttStream, TwoByteLengthAcrossReads) {
  TMQTTStreamReader r;
  Packets p;
  const std::string data(200, 'x');
  r.Feed(Hex("30 C8"), p);
  r.Feed(Hex("01") + data.substr(0, 50), p);
  EXPECT_TRUE(p.got.empty());
  r.Feed(data.substr(50), p);
  ASSERT_EQ(p.got.size(), 1u);
  // The header plus 200 data bytes is 201 bytes, each two hex digits with one space between: 3·201
  // − 1 = 602 characters.
  EXPECT_EQ(p.got[0].size(), 3u * 201 - 1);
}

TEST(MqttStream, AFifthLengthByteIsMalformed) {
  TMQTTStreamReader r;
  Packets p;
  // Four bytes with continuation bits then demand a fifth length byte, so Feed returns false and
  // delivers nothing.
  EXPECT_FALSE(r.Feed(Hex("30 FF FF FF FF 01 00"), p));
  EXPECT_TRUE(p.got.empty());
  // Four length bytes are fine.
  TMQTTStreamReader r2;
  // The largest four-byte length, 268435455, is accepted, and the reader is left in SkipData.
  EXPECT_TRUE(r2.Feed(Hex("30 FF FF FF 7F"), p));
  EXPECT_EQ(r2.State(), TMQTTRecvState::SkipData);
}

// In keep, the prefixed topic (3 bytes) plus max − 3 payload bytes is exactly max. The drop packet
// is fed in 64 KiB slices; Oversize receives max + 1 and Packet receives nothing. The PINGRESP
// after it is still parsed, so the reader picks up again on the first byte after the dropped data.
TEST(MqttStream, OversizedPacketIsReadThroughAndDropped) {
  const uint32_t max = TMQTTStreamReader::kMaxPacket;
  TMQTTStreamReader r;
  Packets p;
  // Exactly the limit is kept; one byte more is dropped, and the stream goes on after it.
  std::string keep = Hex("30") + TMQTTUtilities::RLIntToBytes(max) + Hex("00 01 74") +
                     std::string(max - 3, 'a');
  std::string drop = Hex("30") + TMQTTUtilities::RLIntToBytes(max + 1) + std::string(max + 1, 'b');
  ASSERT_TRUE(r.Feed(keep, p));
  ASSERT_EQ(p.got.size(), 1u);
  for (size_t at = 0; at < drop.size(); at += 65536)
    ASSERT_TRUE(r.Feed(std::string_view(drop).substr(at, 65536), p));
  EXPECT_EQ(p.got.size(), 1u);
  EXPECT_EQ(p.oversize, std::vector<uint32_t>{max + 1});
  ASSERT_TRUE(r.Feed(Hex("D0 00"), p));
  EXPECT_EQ(p.got.back(), "D0");
}

}  // namespace
}  // namespace tamrel::mqtt
