// The test master's own codec against frames written by hand from IEC 60870-5-104.
#include <gtest/gtest.h>

#include "tests/support/iec104_master_codec.h"

namespace tamrel::test::m104 {
namespace {

using Bytes = std::vector<uint8_t>;

// Uses EXPECT rather than ASSERT, so a failed decode is reported with the decoder's reason while
// the test goes on with a default Apdu, which then fails the field checks that follow.
Apdu Decode(const Bytes& b) {
  Apdu a;
  std::string why;
  EXPECT_TRUE(DecodeApdu(b.data(), b.size(), a, why)) << why;
  return a;
}

TEST(MasterCodec, UFrames) {
  const struct {
    uint8_t code;
    Bytes frame;
  } cases[] = {
      {STARTDT_ACT, {0x68, 0x04, 0x07, 0x00, 0x00, 0x00}}, {STARTDT_CON, {0x68, 0x04, 0x0B, 0x00, 0x00, 0x00}},
      {STOPDT_ACT, {0x68, 0x04, 0x13, 0x00, 0x00, 0x00}},  {STOPDT_CON, {0x68, 0x04, 0x23, 0x00, 0x00, 0x00}},
      {TESTFR_ACT, {0x68, 0x04, 0x43, 0x00, 0x00, 0x00}},  {TESTFR_CON, {0x68, 0x04, 0x83, 0x00, 0x00, 0x00}},
  };
  // Each U-frame must come out of EncodeU byte for byte and must also decode back to its code; the
  // six frames differ only in the first control octet.
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeU(c.code), c.frame);
    const Apdu a = Decode(c.frame);
    EXPECT_EQ(a.kind, FrameKind::U);
    EXPECT_EQ(a.ucode, c.code);
  }
  Apdu a;
  std::string why;
  // This is the STARTDT act frame with a nonzero third control octet, and a U-frame carrying
  // anything beyond its function bits must be refused.
  EXPECT_FALSE(DecodeApdu(Bytes{0x68, 0x04, 0x07, 0x00, 0x01, 0x00}.data(), 6, a, why));
}

TEST(MasterCodec, SFrames) {
  const struct {
    uint16_t nr;
    Bytes frame;
  } cases[] = {
      {0, {0x68, 0x04, 0x01, 0x00, 0x00, 0x00}},
      {5, {0x68, 0x04, 0x01, 0x00, 0x0A, 0x00}},
      {200, {0x68, 0x04, 0x01, 0x00, 0x90, 0x01}},
      {32767, {0x68, 0x04, 0x01, 0x00, 0xFE, 0xFF}},
  };
  // N(R) goes out shifted left one bit, low octet first, in the last two control octets: 5 becomes
  // 10 (0x0A 0x00), 200 becomes 400 (0x90 0x01), and the top value 32767 becomes 65534 (0xFE
  // 0xFF).
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeS(c.nr), c.frame);
    const Apdu a = Decode(c.frame);
    EXPECT_EQ(a.kind, FrameKind::S);
    EXPECT_EQ(a.nr, c.nr);
  }
}

TEST(MasterCodec, SinglePointInformation) {
  // I-frame N(S) 1, N(R) 2: M_SP_NA_1, one object, spontaneous, CA 1, IOA 1000, SIQ on.
  const Bytes f = {0x68, 0x0E, 0x02, 0x00, 0x04, 0x00, 0x01, 0x01, 0x03, 0x00,
                   0x01, 0x00, 0xE8, 0x03, 0x00, 0x01};
  const Apdu a = Decode(f);
  EXPECT_EQ(a.kind, FrameKind::I);
  EXPECT_EQ(a.ns, 1);
  EXPECT_EQ(a.nr, 2);
  ASSERT_TRUE(a.asdu) << a.asdu_error;
  EXPECT_EQ(a.asdu->type, M_SP_NA_1);
  EXPECT_EQ(a.asdu->cause, COT_SPONT);
  EXPECT_FALSE(a.asdu->negative);
  EXPECT_EQ(a.asdu->ca, 1);
  ASSERT_EQ(a.asdu->objects.size(), 1u);
  EXPECT_EQ(a.asdu->objects[0].ioa, 1000u);
  EXPECT_EQ(a.asdu->objects[0].value, 1);
  EXPECT_EQ(a.asdu->objects[0].quality, 0);
  EXPECT_FALSE(a.asdu->objects[0].time);
  // EncodeI takes the ASDU without the six APCI octets and must rebuild the whole frame, with N(S)
  // 1 and N(R) 2 becoming the control octets 0x02 0x00 0x04 0x00.
  EXPECT_EQ(EncodeI(1, 2, Bytes(f.begin() + 6, f.end())), f);

  // SIQ bits: state in bit 0, BL SB NT IV in bits 4..7.
  const struct {
    uint8_t siq;
    int value;
    uint8_t quality;
  } siqs[] = {{0x00, 0, 0}, {0x01, 1, 0}, {0x80, 0, 0x80}, {0x91, 1, 0x90}, {0x60, 0, 0x60}};
  // Only the last octet, the SIQ, changes here. The value is bit 0 and the quality keeps the high
  // bits as they stand, so 0x91 gives value 1 and quality 0x90, and 0x60 shows that SB and NT pass
  // through untouched.
  for (const auto& s : siqs) {
    Bytes g = f;
    g.back() = s.siq;
    const Apdu b = Decode(g);
    ASSERT_TRUE(b.asdu);
    EXPECT_EQ(b.asdu->objects[0].value, s.value);
    EXPECT_EQ(b.asdu->objects[0].quality, s.quality);
  }
}

TEST(MasterCodec, SequenceOfSinglePointsAndTimeTagged) {
  // SQ = 1, three objects from IOA 100, interrogated (cause 20).
  const Bytes sq = {0x68, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01, 0x83, 0x14, 0x00,
                    0x01, 0x00, 0x64, 0x00, 0x00, 0x01, 0x00, 0x81};
  // The structure qualifier 0x83 sets SQ with three elements, so only the first IOA (100) is sent
  // and the decoder must number the others 101 and 102. The third SIQ, 0x81, yields quality 0x80.
  const Apdu a = Decode(sq);
  ASSERT_TRUE(a.asdu) << a.asdu_error;
  EXPECT_TRUE(a.asdu->sq);
  ASSERT_EQ(a.asdu->objects.size(), 3u);
  EXPECT_EQ(a.asdu->objects[1].ioa, 101u);
  EXPECT_EQ(a.asdu->objects[2].ioa, 102u);
  EXPECT_EQ(a.asdu->objects[2].quality, 0x80);

  // M_DP_TB_1, double point on (2) with CP56Time2a 2026-12-16 04:55:34.123.
  const Bytes tb = {0x68, 0x15, 0x00, 0x00, 0x00, 0x00, 0x1F, 0x01, 0x03, 0x00, 0x01, 0x00,
                    0x0A, 0x00, 0x00, 0x02, 0x4B, 0x85, 0x37, 0x04, 0x10, 0x0C, 0x1A};
  const Apdu b = Decode(tb);
  ASSERT_TRUE(b.asdu) << b.asdu_error;
  ASSERT_EQ(b.asdu->objects.size(), 1u);
  EXPECT_EQ(b.asdu->objects[0].value, 2);
  ASSERT_TRUE(b.asdu->objects[0].time);
  // The comparison goes through Cp56ToDateTime, so the seven decoded time octets are checked as
  // one calendar instant rather than as raw fields.
  EXPECT_EQ(Cp56ToDateTime(*b.asdu->objects[0].time), EncodeDateTime(2026, 12, 16, 4, 55, 34, 123));
}

TEST(MasterCodec, ShortFloatWithQds) {
  // M_ME_NC_1, interrogated, IOA 2000, 1.5 with QDS IV|OV.
  const Bytes f = {0x68, 0x12, 0x00, 0x00, 0x00, 0x00, 0x0D, 0x01, 0x14, 0x00, 0x01, 0x00,
                   0xD0, 0x07, 0x00, 0x00, 0x00, 0xC0, 0x3F, 0x81};
  // The value is a little-endian IEEE 754 float (0x3FC00000 is 1.5) followed by its QDS. Quality
  // is kept whole, so IV (0x80) together with OV (0x01) gives 0x81.
  const Apdu a = Decode(f);
  ASSERT_TRUE(a.asdu) << a.asdu_error;
  EXPECT_EQ(a.asdu->type, M_ME_NC_1);
  EXPECT_EQ(a.asdu->cause, COT_INROGEN);
  ASSERT_EQ(a.asdu->objects.size(), 1u);
  EXPECT_EQ(a.asdu->objects[0].ioa, 2000u);
  EXPECT_EQ(a.asdu->objects[0].value, 1.5);
  EXPECT_EQ(a.asdu->objects[0].quality, 0x81);
}

TEST(MasterCodec, SingleCommandActivationConfirmation) {
  // C_SC_NA_1 act con (cause 7) for IOA 10000, SCO select + on; then the negative form.
  const Bytes f = {0x68, 0x0E, 0x00, 0x00, 0x02, 0x00, 0x2D, 0x01, 0x07, 0x00, 0x01, 0x00,
                   0x10, 0x27, 0x00, 0x81};
  const Apdu a = Decode(f);
  ASSERT_TRUE(a.asdu) << a.asdu_error;
  EXPECT_EQ(a.asdu->type, C_SC_NA_1);
  EXPECT_EQ(a.asdu->cause, COT_ACTCON);
  EXPECT_FALSE(a.asdu->negative);
  EXPECT_EQ(a.asdu->objects[0].ioa, 10000u);
  EXPECT_EQ(a.asdu->objects[0].value, 1);
  EXPECT_EQ(a.asdu->objects[0].qualifier, 0x81);
  // The cause octet holds the P/N flag in bit 6. The octet 0x47 is cause 7 with P/N set, and the
  // decoder must report cause 7 with negative true, not cause 71.
  Bytes neg = f;
  neg[8] = 0x47;
  const Apdu n = Decode(neg);
  ASSERT_TRUE(n.asdu);
  EXPECT_EQ(n.asdu->cause, COT_ACTCON);
  EXPECT_TRUE(n.asdu->negative);
  Bytes unknown = f;
  unknown[8] = 0x6F;  // P/N + unknown object address
  EXPECT_EQ(Decode(unknown).asdu->cause, COT_UNKNOWN_IOA);
  EXPECT_TRUE(Decode(unknown).asdu->negative);
}

// The builders return bare ASDUs with no APCI and use cause 6 unless one is given. In the double
// command, CA 0x0102 goes out as 0x02 0x01 and IOA 70000 as 0x70 0x11 0x01, and select adds 0x80
// to DCS 2, giving 0x82.
TEST(MasterCodec, CommandBuilders) {
  EXPECT_EQ(SingleCommand(1, 10000, true, true),
            (Bytes{0x2D, 0x01, 0x06, 0x00, 0x01, 0x00, 0x10, 0x27, 0x00, 0x81}));
  EXPECT_EQ(SingleCommand(1, 10000, false, false),
            (Bytes{0x2D, 0x01, 0x06, 0x00, 0x01, 0x00, 0x10, 0x27, 0x00, 0x00}));
  EXPECT_EQ(DoubleCommand(0x0102, 70000, 2, true, COT_DEACT),
            (Bytes{0x2E, 0x01, 0x08, 0x00, 0x02, 0x01, 0x70, 0x11, 0x01, 0x82}));
  EXPECT_EQ(SetpointFloat(1, 300, 12.5f, false),
            (Bytes{0x32, 0x01, 0x06, 0x00, 0x01, 0x00, 0x2C, 0x01, 0x00, 0x00, 0x00, 0x48, 0x41, 0x00}));
  // The select flag of a set-point is the top bit of its last octet.
  EXPECT_EQ(SetpointFloat(1, 300, 12.5f, true).back(), 0x80);
  EXPECT_EQ(Interrogation(1), (Bytes{0x64, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x14}));
  // Round trip through the decoder.
  Asdu a;
  std::string why;
  // A negative float and CA 7 are checked through DecodeAsdu, which, like the builders, works on
  // an ASDU without APCI.
  const Bytes sp = SetpointFloat(7, 300, -0.25f, true);
  ASSERT_TRUE(DecodeAsdu(sp.data(), sp.size(), a, why)) << why;
  EXPECT_EQ(a.objects[0].value, -0.25);
  EXPECT_EQ(a.objects[0].qualifier, 0x80);
  EXPECT_EQ(a.ca, 7);
}

TEST(MasterCodec, Cp56Time2a) {
  const struct {
    Bytes octets;
    Cp56 t;
  } cases[] = {
      {{0x4B, 0x85, 0x37, 0x04, 0x10, 0x0C, 0x1A}, {34123, 55, 4, 16, 0, 12, 26, false, false}},
      {{0x00, 0x00, 0x80, 0x00, 0x01, 0x01, 0x00}, {0, 0, 0, 1, 0, 1, 0, true, false}},
      {{0x5F, 0xEA, 0x3B, 0x97, 0xFF, 0x0C, 0x63}, {59999, 59, 23, 31, 7, 12, 99, false, true}},
  };
  // Each case is checked both ways: the seven octets decode to the fields, and the fields encode
  // back to the same octets. In the first case 34123 ms is 0x854B, sent low octet first. The
  // second sets only the invalid flag, 0x80 of the minute octet. The third fills every field to
  // its top: summer time 0x80 over hour 23 gives 0x97, and day of week 7 over day 31 gives 0xFF.
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeCp56(c.octets.data()), c.t);
    uint8_t out[7];
    EncodeCp56(c.t, out);
    EXPECT_EQ(Bytes(out, out + 7), c.octets);
  }
  // This is a leap day at its last millisecond. Seconds and milliseconds share one field, so 59 s
  // 999 ms is 59999; the year keeps two digits; and converting back must give the same instant.
  const TDateTime dt = EncodeDateTime(2024, 2, 29, 23, 59, 59, 999);
  const Cp56 t = DateTimeToCp56Fields(dt);
  EXPECT_EQ(t.ms, 59999);
  EXPECT_EQ(t.year, 24);
  EXPECT_EQ(Cp56ToDateTime(t), dt);
}

TEST(MasterCodec, MalformedAsdusAreReported) {
  const struct {
    const char* name;
    Bytes asdu;
  } cases[] = {
      {"short header", {0x01, 0x01, 0x03, 0x00, 0x01}},
      {"missing element", {0x01, 0x01, 0x03, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00}},
      {"extra octet", {0x01, 0x01, 0x03, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00}},
      {"missing time tag", {0x1E, 0x01, 0x03, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 1, 2, 3}},
      {"unknown type", {0x16, 0x01, 0x03, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01}},
  };
  // Each malformed ASDU must be refused with a reason. The cases cover a header shorter than its
  // fixed part, too few or too many octets for the declared element, a time-tagged type without
  // its seven time octets, and a type the decoder has no layout for.
  for (const auto& c : cases) {
    Asdu a;
    std::string why;
    EXPECT_FALSE(DecodeAsdu(c.asdu.data(), c.asdu.size(), a, why)) << c.name;
    EXPECT_FALSE(why.empty());
  }
}

TEST(MasterCodec, FrameReader) {
  const Bytes stream = {0x68, 0x04, 0x0B, 0x00, 0x00, 0x00, 0x68, 0x04, 0x01, 0x00, 0x02, 0x00};
  FrameReader r;
  std::vector<Bytes> frames;
  // Feeding one octet at a time checks that the reader keeps a partial frame across calls and
  // yields a frame only once it is whole. The inner loop drains every frame that is ready after
  // each feed.
  for (uint8_t b : stream) {
    r.Feed(&b, 1);
    while (auto f = r.Next()) frames.push_back(*f);
  }
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1], Bytes(stream.begin() + 6, stream.end()));
  EXPECT_TRUE(r.error().empty());
  // A length of 2 is below the four control octets every APDU carries, so the reader must yield no
  // frame and must set an error.
  const Bytes bad = {0x68, 0x02, 0x00, 0x00};
  r.Feed(bad.data(), bad.size());
  EXPECT_FALSE(r.Next());
  EXPECT_FALSE(r.error().empty());
}

}  // namespace
}  // namespace tamrel::test::m104
