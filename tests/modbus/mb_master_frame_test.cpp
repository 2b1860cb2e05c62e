// Modbus master frames: request frames, every function 16 value type, answer checks,
// unpacking and the command strings.
#include "modbus/mb_master_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "modbus/mb_frame.h"

namespace tamrel {
namespace {

// "11 03 00" -> bytes.
std::string Bytes(const std::string& hex) {
  // Reads pairs of hex digits and skips single spaces between them. The loop stops once fewer than
  // two characters remain, so a lone trailing digit is dropped.
  std::string out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    i += 2;
  }
  return out;
}
std::string WithCrc(const std::string& hex) {
  // Appends the Modbus CRC of the bytes, giving a whole RTU frame to compare against.
  std::string b = Bytes(hex);
  return b + ModbusCRC16(b);
}
std::string Hex(const std::string& bytes) {
  // Prints upper-case pairs separated by single spaces, so a failed EXPECT_EQ shows readable
  // frames instead of raw bytes.
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : bytes) {
    if (!s.empty()) s += ' ';
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

TEST(MbMasterFrame, RequestFrames) {
  struct Row {
    const char* name;
    std::string frame;
    std::string want;  // with CRC
  } rows[] = {
      {"10 holding registers from 1 at slave 17", MbReadRequest(17, 3, 1, 10),
       Bytes("11 03 00 00 00 0A C7 5D")},
      {"coils 20..46", MbReadRequest(17, 1, 20, 27), WithCrc("11 01 00 13 00 1B")},
      {"discrete inputs", MbReadRequest(17, 2, 1, 10), WithCrc("11 02 00 00 00 0A")},
      {"input register 9", MbReadRequest(17, 4, 9, 1), WithCrc("11 04 00 08 00 01")},
      {"register 65536 is address FFFF", MbReadRequest(1, 3, 65536, 1), WithCrc("01 03 FF FF 00 01")},
      {"coil 11 on", MbWriteCoilFC05(17, 11, 1), WithCrc("11 05 00 0A FF 00")},
      {"coil 173 off", MbWriteCoilFC05(17, 173, 0), WithCrc("11 05 00 AC 00 00")},
      {"coil number 0 sends nothing", MbWriteCoilFC05(17, 0, 1), ""},
      {"coil value 2 sends nothing", MbWriteCoilFC05(17, 5, 2), ""},
      {"register 2 := 3", MbWriteRegFC06(17, 2, 3), WithCrc("11 06 00 01 00 03")},
      {"register 761 := 7391", MbWriteRegFC06(5, 761, 7391), WithCrc("05 06 02 F8 1C DF")},
      {"three words", MbWriteRegsFC16(9, 100, std::vector<uint16_t>{1, 0xABCD, 0xFFFF}),
       WithCrc("09 10 00 63 00 03 06 00 01 AB CD FF FF")},
  };
  // Requests use one-based numbers: register 1 is sent as address 0 and register 65536 as FFFF.
  // Coil 11 is sent as 000A with FF00 for on and 0000 for off. Coil number 0, or a coil value
  // other than 0 or 1, gives an empty frame.
  for (const Row& r : rows) EXPECT_EQ(Hex(r.frame), Hex(r.want)) << r.name;
  // Maps an image kind to its read function: kind 0 to function 1, 1 to 2, 3 to 4, and both 4 and
  // 5 to 3. Kind 2 gives 0, meaning no read.
  EXPECT_EQ(ReadFunctionFor(0), 1);
  EXPECT_EQ(ReadFunctionFor(1), 2);
  EXPECT_EQ(ReadFunctionFor(3), 4);
  EXPECT_EQ(ReadFunctionFor(4), 3);
  EXPECT_EQ(ReadFunctionFor(5), 3);
  EXPECT_EQ(ReadFunctionFor(2), 0);
}

TEST(MbMasterFrame, Function16ByValueType) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    int type;
    int order;
    double value;
    const char* data;  // "" = refused
  } rows[] = {
      {0, 0, 1.5, "00 02"},  // halves to even
      {0, 0, 2.5, "00 02"},
      {0, 0, 65535, "FF FF"},
      {0, 0, 65535.5, ""},
      {0, 0, -1, ""},
      {1, 0, -2, "FF FE"},
      {1, 0, 32767, "7F FF"},
      {1, 0, -32768, "80 00"},
      {1, 0, 32768, ""},
      {2, 0, 70000, "11 70 00 01"},
      {2, 2, 70000, "00 01 11 70"},
      {2, 0, -70000, "11 70 00 01"},  // the magnitude
      {2, 0, 4294967295.0, "FF FF FF FF"},
      {2, 0, 4294967296.0, ""},
      {3, 0, -2, "FF FE FF FF"},  // no word order: low word first
      {3, 1, -2, "FF FE FF FF"},
      {3, 2, -2, "FF FF FF FE"},
      {3, 7, 65536, "00 00 00 01"},
      {3, 0, 2147483648.0, ""},
      {4, 0, -2, "7F FE"},
      {4, 0, 0, "80 00"},
      {4, 0, 32767, "FF FF"},
      {4, 0, 32768, ""},
      {5, 0, 1, "00 00 3F 80"},
      {5, 2, 1, "3F 80 00 00"},
      {5, 0, -2.5, "00 00 C0 20"},
      {5, 0, nan, ""},
      {5, 0, 1e39, ""},
      {6, 0, 1, ""},
      {-1, 0, 1, ""},
  };
  // Per the rows: only word order 2 puts the high word first, and orders 0, 1 and 7 send the low
  // word first. Type 0 rounds halves to even and refuses 65535.5, which would round past 65535.
  // Type 2 sends the magnitude and type 4 adds 32768. Type 5 refuses NaN and values beyond float
  // range. Type 6 and negative types give no frame.
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "type " << r.type << " order " << r.order << " value " << r.value);
    const std::string frame = MbWriteValueFC16(17, 101, r.order, r.value, r.type);
    // An empty expected data string marks a refused value, which must give an empty frame rather
    // than a partial one.
    if (!*r.data) {
      EXPECT_EQ(frame, "");
      continue;
    }
    const std::string data = Bytes(r.data);
    // The expected frame is built here: slave 11h, function 10h, register 101 sent as address
    // 0064h, register count n and byte count 2n, then the data and the CRC. n must also equal
    // ValueTypeWidth, so the frame cannot carry a different number of words than the type
    // declares.
    const int n = static_cast<int>(data.size() / 2);
    EXPECT_EQ(n, ValueTypeWidth(r.type));
    const std::string head = Bytes("11 10 00 64 00") + static_cast<char>(n) + static_cast<char>(2 * n);
    EXPECT_EQ(Hex(frame), Hex(head + data + ModbusCRC16(head + data)));
  }
}

TEST(MbMasterFrame, AnswerChecks) {
  const std::string fc03 = MbReadRequest(17, 3, 1, 2);
  const std::string fc01 = MbReadRequest(17, 1, 1, 10);
  const std::string fc05 = MbWriteCoilFC05(17, 11, 1);
  const std::string fc16 = MbWriteValueFC16(17, 101, 0, 5, 3);
  const std::string good03 = WithCrc("11 03 04 00 01 00 02");
  std::string bad_crc = good03;
  // Flipping the lowest bit of the last CRC byte keeps the length right, so only the CRC check can
  // catch the fault.
  bad_crc.back() ^= 1;
  struct Row {
    const char* name;
    std::string request, answer;
    bool check_address;
    bool alarm;
    const char* error;
  } rows[] = {
      {"good answer", fc03, good03, true, false, ""},
      {"exception 83h", fc03, WithCrc("11 83 02"), true, true, "131"},
      {"exception with a bad CRC", fc03, Bytes("11 83 02 00 00"), true, true, ""},
      {"exception of another function", fc03, WithCrc("11 84 02"), true, true, ""},
      {"exception from another slave", fc03, WithCrc("12 83 02"), true, true, ""},
      {"bad CRC", fc03, bad_crc, true, true, ""},
      {"another slave address", fc03, WithCrc("12 03 04 00 01 00 02"), true, true, ""},
      {"another slave address on a Modbus TCP line", fc03, WithCrc("12 03 04 00 01 00 02"), false,
       false, ""},
      {"another function", fc03, WithCrc("11 04 04 00 01 00 02"), true, true, ""},
      {"byte count short of the request", fc03, WithCrc("11 03 02 00 01"), true, true, ""},
      {"byte count beyond the data", fc03, WithCrc("11 03 06 00 01 00 02"), true, true, ""},
      {"one octet more", fc03, WithCrc("11 03 04 00 01 00 02 00"), true, true, ""},
      {"short answer", fc03, Bytes("11 03"), true, true, ""},
      {"one octet", fc03, Bytes("11"), true, true, ""},
      {"no answer", fc03, "", true, true, ""},
      {"coils: 2 data octets for 10 coils", fc01, WithCrc("11 01 02 05 03"), true, false, ""},
      {"coils: byte count 1 for 10 coils", fc01, WithCrc("11 01 01 05"), true, true, ""},
      {"function 05 echo", fc05, fc05, true, false, ""},
      {"function 05 answer too short", fc05, WithCrc("11 05 00 0A FF"), true, true, ""},
      {"function 16 answer", fc16, WithCrc("11 10 00 64 00 02"), true, false, ""},
      {"function 16 answer with function 06", fc16, WithCrc("11 06 00 64 00 02"), true, true, ""},
  };
  for (const Row& r : rows) {
    // The answer is judged against its own request: slave address (unless check_address is off, as
    // on a Modbus TCP line), function, byte count against both the requested quantity and the
    // bytes present, and CRC. Only an exception with matching slave, function (request function +
    // 80h) and CRC fills Nomer_Error, with the exception's function byte in decimal (83h → "131").
    // Every other fault raises Alarm and leaves the error text empty.
    const TMbAnswerCheck c = CheckAnswerBuff(r.request, r.answer, r.check_address);
    EXPECT_EQ(c.Alarm, r.alarm) << r.name;
    EXPECT_EQ(c.Nomer_Error, r.error) << r.name;
  }
  // TextFormNeedsRetry is given only the answer, not the request. Any normal answer needs no
  // retry, even a function 06 answer to a function 16 write. An exception (90h), an empty answer
  // or a single octet needs one.
  EXPECT_FALSE(TextFormNeedsRetry(WithCrc("11 10 00 64 00 02")));
  EXPECT_FALSE(TextFormNeedsRetry(WithCrc("11 06 00 64 00 02")));
  EXPECT_TRUE(TextFormNeedsRetry(WithCrc("11 90 02")));
  EXPECT_TRUE(TextFormNeedsRetry(""));
  EXPECT_TRUE(TextFormNeedsRetry(Bytes("11")));
}

TEST(MbMasterFrame, UnpackingAsRequested) {
  TMbRegs r;
  r.fill(7);
  // Byte count 1, data 05h, 8 coils requested: coils 1 and 3 set, 2 and 4..8 clear.
  EXPECT_EQ(UnpackBits(WithCrc("11 01 01 05"), 8, r), 8);
  const int want8[] = {1, 0, 1, 0, 0, 0, 0, 0};
  // Results land at indexes 1..n, so r[9] keeps the 7 it was filled with.
  for (int k = 1; k <= 8; ++k) EXPECT_EQ(r[static_cast<size_t>(k)], want8[k - 1]) << k;
  EXPECT_EQ(r[9], 7);
  // Four coils requested: the entries beyond them keep their values.
  r.fill(7);
  EXPECT_EQ(UnpackBits(WithCrc("11 01 01 0F"), 4, r), 4);
  EXPECT_EQ(r[4], 1);
  EXPECT_EQ(r[5], 7);
  // 10 inputs over two octets, least significant bit first.
  EXPECT_EQ(UnpackBits(WithCrc("11 02 02 00 02"), 10, r), 10);
  EXPECT_EQ(r[8], 0);
  EXPECT_EQ(r[10], 1);
  // Words, high byte first.
  r.fill(7);
  EXPECT_EQ(UnpackWords(WithCrc("11 03 04 12 34 FF FE"), 2, r), 2);
  EXPECT_EQ(r[1], 0x1234);
  EXPECT_EQ(r[2], 0xFFFE);
  EXPECT_EQ(r[3], 7);
  // Never beyond the answer or the array.
  r.fill(7);
  // A byte count of 2 holds one word, so asking for 5 unpacks one and leaves entry 2 alone. The
  // return value is the number of entries actually written.
  EXPECT_EQ(UnpackWords(WithCrc("11 03 02 00 09"), 5, r), 1);
  EXPECT_EQ(r[2], 7);
  // A byte count of FAh means 250 data octets, which hold 125 words. The bit count is capped at
  // kMbRegCapacity, since the array cannot hold more entries.
  std::string big = Bytes("11 03 FA") + std::string(250, '\x01');
  big += ModbusCRC16(big);
  EXPECT_EQ(UnpackWords(big, 500, r), 125);
  EXPECT_EQ(UnpackBits(big, 5000, r), kMbRegCapacity);
}

TEST(MbMasterFrame, CommandStrings) {
  struct Row {
    const char* text;
    std::vector<std::string> parts;
  } rows[] = {
      {"050000FF00", {"050000FF00"}},
      // A rest shorter than 5 characters, once a part and its ';' are taken, is dropped.
      {"0102;0304;0506", {"0102", "0304"}},
      {"0102;0304", {"0102"}},
      {"0102;03", {"0102"}},
      {"0102;03040", {"0102", "03040"}},
      {"0102", {"0102"}},  // a first part is never too short
      {" 0102 ;  0304", {"0102", "0304"}},
      {"0102;0304;", {"0102", "0304"}},
      {"", {}},
      {"01;02;03;04;05;06;07;08;09;10;11;12", {"01", "02", "03", "04", "05", "06", "07", "08", "09", "10"}},
  };
  // At most 10 parts come back, as the row with 12 shows. Spaces around a part are trimmed, a
  // trailing ';' adds nothing, and empty text gives no parts.
  for (const Row& r : rows) EXPECT_EQ(SplitCommandText(r.text), r.parts) << r.text;

  std::string b;
  // Digits of either case are accepted, and the bytes come out in upper case when printed. Any
  // other character, a space included, makes the whole command fail.
  ASSERT_TRUE(HexCommandBytes("05000aFF00", b));
  EXPECT_EQ(Hex(b), "05 00 0A FF 00");
  ASSERT_TRUE(HexCommandBytes("05000", b));  // a trailing odd digit is ignored
  EXPECT_EQ(Hex(b), "05 00");
  EXPECT_FALSE(HexCommandBytes("05 00", b));
  EXPECT_FALSE(HexCommandBytes("05G0", b));
  // MbCommandFrame puts the slave address in front of the command bytes and the CRC after them.
  EXPECT_EQ(Hex(MbCommandFrame(17, Bytes("05 00 0A FF 00"))), Hex(WithCrc("11 05 00 0A FF 00")));

  // An empty result means the text is usable; otherwise the result is the message. The length
  // limit falls between 597 command bytes (1194 hex digits), which pass, and 598, which do not.
  EXPECT_EQ(CommandTextProblem("0500;0600"), "");
  EXPECT_EQ(CommandTextProblem(std::string(2 * 597, 'F')), "");
  EXPECT_EQ(CommandTextProblem(std::string(2 * 598, 'F')), "команда длиннее 600 байт");
  // The message quotes the first part that is not hex.
  EXPECT_EQ(CommandTextProblem("0500;06x00"), "не шестнадцатеричная команда \"06x00\"");
  EXPECT_EQ(CommandTextProblem("0500;06x0"), "") << "a rest that is never sent";
}

}  // namespace
}  // namespace tamrel
