/*
 * Checks the Modbus framing layer: the CRC-16, conversion between MBAP (TCP) and RTU frames,
 * request-header parsing, and the two stream framers. The helpers build frames byte by byte. Bytes
 * packs ints, Crc appends the checksum and Mbap adds the 6-byte TCP header. Each framer is fed
 * with raw chunks and a station or unit number through Feed, which returns counts of framed and
 * dropped frames. Drain then pops the queued frames in arrival order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modbus/mb_frame.h"

namespace tamrel {
namespace {

// Each int is cut to one char, so values are given as 0..255 octets.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}
// The checksum is appended low byte first: for 01 03 00 00 00 0A it adds C5 CD.
std::string Crc(std::string s) { return s + ModbusCRC16(s); }
// Transaction id goes in big-endian, then protocol 0 and the length of unit plus PDU. Mbap(7, six
// bytes) gives 00 07 00 00 00 06 followed by those bytes.
std::string Mbap(int tid, std::string pdu_with_unit) {
  std::string s = Bytes({tid >> 8, tid & 255, 0, 0, static_cast<int>(pdu_with_unit.size()) >> 8,
                         static_cast<int>(pdu_with_unit.size()) & 255});
  return s + pdu_with_unit;
}
// Pop returns false once the queue is empty, so this collects every framed request in order.
std::vector<std::string> Drain(MbapFramer& f) {
  std::vector<std::string> out;
  std::string r;
  while (f.Pop(r)) out.push_back(r);
  return out;
}
std::vector<std::string> Drain(RtuFramer& f) {
  std::vector<std::string> out;
  std::string r;
  while (f.Pop(r)) out.push_back(r);
  return out;
}

// The CRC of empty input is the initial FF FF. Swapped CRC bytes fail the check, a bare two-byte
// CRC with no payload fails, and one payload byte plus CRC passes.
TEST(MbCrc, KnownVectorsAndCheck) {
  EXPECT_EQ(ModbusCRC16(Bytes({1, 3, 0, 0, 0, 10})), Bytes({0xC5, 0xCD}));
  EXPECT_EQ(ModbusCRC16Value("123456789"), 0x4B37);
  EXPECT_EQ(ModbusCRC16(""), Bytes({0xFF, 0xFF}));
  EXPECT_TRUE(CheckModbusCRC(Bytes({1, 3, 0, 0, 0, 10, 0xC5, 0xCD})));
  EXPECT_FALSE(CheckModbusCRC(Bytes({1, 3, 0, 0, 0, 10, 0xCD, 0xC5})));
  EXPECT_FALSE(CheckModbusCRC(Bytes({0xFF, 0xFF})));
  EXPECT_TRUE(CheckModbusCRC(Crc(Bytes({0}))));  // 3 bytes is enough
}

// A header with no unit or PDU converts to nothing. Otherwise the MBAP header is dropped and a CRC
// appended. The reply path takes the transaction id from the request, strips the CRC and writes
// length 5 for unit plus PDU.
TEST(MbConvert, MbapRtuAndBack) {
  EXPECT_EQ(MbapToRtu(Bytes({0, 1, 0, 0, 0, 6})), "");
  EXPECT_EQ(MbapToRtu(Mbap(7, Bytes({1, 3, 0, 0, 0, 10}))), Bytes({1, 3, 0, 0, 0, 10, 0xC5, 0xCD}));
  EXPECT_EQ(RtuReplyToMbap(Bytes({0x12, 0x34}), Crc(Bytes({1, 3, 2, 0, 5}))),
            Bytes({0x12, 0x34, 0, 0, 0, 5, 1, 3, 2, 0, 5}));
  MbRequestHeader h{9, 9, 9, 9};
  // Eight bytes (six plus CRC) are needed. Start and count are then read big-endian, as 0x1234 and
  // 0xABCD show below.
  ParseModbusRequest(Bytes({1, 3, 0, 0, 0, 1, 0}), h);  // 7 bytes: untouched
  EXPECT_EQ(h.address, 9);
  ParseModbusRequest(Crc(Bytes({0x11, 6, 0x12, 0x34, 0xAB, 0xCD})), h);
  EXPECT_EQ(h.address, 0x11);
  EXPECT_EQ(h.function, 6);
  EXPECT_EQ(h.start, 0x1234);
  EXPECT_EQ(h.count, 0xABCD);
  EXPECT_EQ(HexDumpStr(Bytes({0, 0xAB, 0x10})), " 00 AB 10");
}

TEST(MbapFraming, SplitSegmentsTwoInOneAndWrongUnit) {
  const std::string req = Mbap(1, Bytes({1, 3, 0, 0, 0, 2}));
  MbapFramer f;
  // Seven bytes cover the header and unit, but the PDU is still short, so nothing is framed until
  // the rest arrives.
  EXPECT_EQ(f.Feed(req.substr(0, 7), 1).framed, 0);
  EXPECT_EQ(f.Feed(req.substr(7), 1).framed, 1);
  EXPECT_EQ(Drain(f), std::vector<std::string>{req});

  const std::string second = Mbap(2, Bytes({1, 4, 0, 1, 0, 1}));
  auto r = f.Feed(req + second, 1);
  EXPECT_EQ(r.framed, 2);
  EXPECT_EQ(Drain(f), (std::vector<std::string>{req, second}));

  // A frame for unit 2 while serving unit 1 is dropped whole, leaving neither a queued frame nor
  // leftover bytes.
  r = f.Feed(Mbap(3, Bytes({2, 3, 0, 0, 0, 2})), 1);
  EXPECT_EQ(r.dropped_unit, 1);
  EXPECT_EQ(f.Queued(), 0u);
  EXPECT_TRUE(f.Buffer().empty());
}

// Each bad frame is skipped by its declared length, so the good frame right after it in the same
// chunk is still framed.
TEST(MbapFraming, DroppedFramesLeaveTheStreamInStep) {
  const std::string good = Mbap(9, Bytes({1, 3, 0, 0, 0, 2}));
  std::string proto1 = Mbap(1, Bytes({1, 3, 0, 0, 0, 2}));
  proto1[3] = 1;
  std::string proto_ff = Mbap(1, Bytes({1, 6, 0, 0, 0, 2}));
  proto_ff[2] = static_cast<char>(0xFF);
  proto_ff[3] = static_cast<char>(0xFF);
  struct Row {
    const char* what;
    std::string in;
    int unit, protocol;
  } rows[] = {
      {"another unit id", Mbap(3, Bytes({2, 3, 0, 0, 0, 2})), 1, 0},
      {"protocol identifier 1", proto1, 0, 1},
      {"protocol identifier FFFFh", proto_ff, 0, 1},
  };
  for (const auto& r : rows) {
    MbapFramer f;
    auto res = f.Feed(r.in + good, 1);
    EXPECT_EQ(res.dropped_unit, r.unit) << r.what;
    EXPECT_EQ(res.dropped_protocol, r.protocol) << r.what;
    EXPECT_EQ(Drain(f), std::vector<std::string>{good}) << r.what;
  }
}

TEST(MbapFraming, ByteByByteAndBadLengths) {
  const std::string req = Mbap(0x0102, Bytes({5, 16, 0, 0, 0, 1, 2, 0, 9}));
  MbapFramer f;
  for (char c : req) f.Feed(std::string_view(&c, 1), 5);
  EXPECT_EQ(Drain(f), std::vector<std::string>{req});

  // Lengths 0, 1, 255 and 0xFFFF are refused. The whole buffer is then cleared, including the
  // valid request fed in the same chunk, and only a later feed frames again.
  for (int len : {0, 1, 255, 0xFFFF}) {
    MbapFramer g;
    auto r = g.Feed(Bytes({0, 1, 0, 0, len >> 8, len & 255, 5, 3, 0, 0}) + req, 5);
    EXPECT_TRUE(r.bad_length) << len;
    EXPECT_TRUE(g.Buffer().empty());
    EXPECT_EQ(g.Queued(), 0u);
    // The next request after the bad one is framed again.
    g.Feed(req, 5);
    EXPECT_EQ(g.Queued(), 1u);
  }
}

// Only 16 frames fit the queue; the other 4 are counted as dropped_full. Byte 1 of each frame is
// the low byte of its transaction id, which proves the order 0..15.
TEST(MbapFraming, QueueHoldsSixteenInOrder) {
  MbapFramer f;
  std::string burst;
  for (int i = 0; i < 20; ++i) burst += Mbap(i, Bytes({1, 3, 0, i, 0, 1}));
  auto r = f.Feed(burst, 1);
  EXPECT_EQ(r.framed, 16);
  EXPECT_EQ(r.dropped_full, 4);
  auto all = Drain(f);
  ASSERT_EQ(all.size(), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(static_cast<unsigned char>(all[i][1]), i);
}

// The RTU framer skips noise, frames for other stations, a bad CRC and function 0x2B by sliding
// forward until a frame for station 1 checks out.
TEST(RtuFraming, ResyncTable) {
  const std::string a = Crc(Bytes({1, 3, 0, 0, 0, 2}));
  const std::string w = Crc(Bytes({1, 16, 0, 1, 0, 2, 4, 0, 1, 0, 2}));
  std::string bad = a;
  bad[7] ^= 1;
  struct Row {
    const char* what;
    std::string in;
    std::vector<std::string> out;
  } rows[] = {
      {"plain", a, {a}},
      {"noise before the address", Bytes({0xAA, 0x55, 0x00}) + a, {a}},
      {"two in one read", a + w, {a, w}},
      {"bad crc resynchronises", bad + a, {a}},
      {"function 0x2B skipped", Bytes({1, 0x2B, 0x0E, 1, 0}) + a, {a}},
      {"other station", Crc(Bytes({2, 3, 0, 0, 0, 2})) + a, {a}},
      {"fc16 of six registers",
       Crc(Bytes({1, 16, 0, 0, 0, 6, 12, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6})),
       {Crc(Bytes({1, 16, 0, 0, 0, 6, 12, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6}))}},
      {"garbage only", Bytes({0xFE, 0xFD, 0xFC}), {}},
  };
  for (const auto& r : rows) {
    RtuFramer f;
    f.Feed(r.in, 1);
    EXPECT_EQ(Drain(f), r.out) << r.what;
  }
}

TEST(RtuFraming, PartialFrameWaitsAndLongFrameRefused) {
  const std::string a = Crc(Bytes({1, 6, 0, 7, 0, 9}));
  RtuFramer f;
  f.Feed(a.substr(0, 5), 1);
  EXPECT_EQ(f.Queued(), 0u);
  EXPECT_EQ(f.Buffer(), a.substr(0, 5));
  f.Feed(a.substr(5), 1);
  EXPECT_EQ(Drain(f), std::vector<std::string>{a});

  // A byte count of 250 gives 259 octets, past the 256-octet bound: resync.
  RtuFramer g;
  g.Feed(Bytes({1, 16, 0, 0, 0, 125, 250}) + a, 1);
  EXPECT_EQ(Drain(g), std::vector<std::string>{a});
  EXPECT_EQ(RtuFramer::RequestLength(Bytes({1, 16, 0, 0, 0, 123, 246})), 255);
  EXPECT_EQ(RtuFramer::RequestLength(Bytes({1, 16, 0, 0})), 0);
  EXPECT_EQ(RtuFramer::RequestLength(Bytes({1, 3})), 8);
  EXPECT_EQ(RtuFramer::RequestLength(Bytes({1, 7})), -1);
}

TEST(RtuFraming, BufferStaysBounded) {
  RtuFramer f;
  std::string junk;
  // The alternating 16, 1 bytes keep looking like the start of a function-16 frame for station 1,
  // yet the buffer must never grow past one maximum frame.
  for (int i = 0; i < 5000; ++i) junk += static_cast<char>(i % 2 ? 1 : 16);
  f.Feed(junk, 1);
  EXPECT_LE(f.Buffer().size(), RtuFramer::kMaxFrame);
}

}  // namespace
}  // namespace tamrel
