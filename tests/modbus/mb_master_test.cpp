// The master exchanges: retries, open failures and the stop on a scripted line, and every
// request against a libmodbus slave (MbRefServer) as the independent peer.
#include "modbus/mb_master.h"

#include <modbus/modbus.h>

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "modbus/mb_frame.h"
#include "platform/tcp_client.h"
#include "tests/modbus/mb_ref_server.h"

namespace tamrel {
namespace {

// Takes the bytes by value and returns them with their CRC appended, as a complete RTU answer.
std::string WithCrc(std::string b) { return b + ModbusCRC16(b); }

// A line with no transport behind it. Each frame the master sends is recorded, binary exchanges in
// sent and text-form exchanges in sent_str, and each exchange takes the next scripted answer in
// order. A test can thus fix what the master receives and count how often it sent.
class ScriptedLine : public IMbMasterLine {
 public:
  bool open_ok = true;
  bool serial = true;
  bool terminated = false;
  std::deque<std::string> answers;  // one per exchange; "" when exhausted
  std::vector<std::string> sent, sent_str;

  bool OpenLine() override { return open_ok; }
  std::string ExchangeBuff(const std::string& frame) override {
    sent.push_back(frame);
    return Next();
  }
  std::string ExchangeStr(const std::string& frame) override {
    sent_str.push_back(frame);
    return Next();
  }
  bool SerialLine() const override { return serial; }
  bool ChecksSlaveAddress() const override { return true; }
  bool Terminated() const override { return terminated; }

 private:
  // An exhausted script answers with an empty string, which the master takes as silence.
  std::string Next() {
    if (answers.empty()) return {};
    std::string a = answers.front();
    answers.pop_front();
    return a;
  }
};

// Per the rows: an unanswered function 06 write is sent once more on a serial line but not on TCP.
// An answer that arrives but is wrong is not resent.
TEST(MbMaster, WritesRetryOnceOnSerialLinesOnly) {
  struct Row {
    const char* name;
    bool serial;
    std::vector<std::string> answers;
    size_t sends;
    bool ok;
  };
  const std::string echo = MbWriteRegFC06(17, 2, 3);
  const Row rows[] = {
      {"serial, silent twice", true, {}, 2, false},
      {"serial, answered the second time", true, {"", echo}, 2, true},
      {"serial, answered at once", true, {echo}, 1, true},
      {"TCP, silent", false, {}, 1, false},
      {"serial, a bad answer is not resent", true, {WithCrc("\x11\x86\x02")}, 1, false},
  };
  for (const Row& r : rows) {
    ScriptedLine line;
    line.serial = r.serial;
    line.answers.assign(r.answers.begin(), r.answers.end());
    TMbMaster m(line);
    // Alarm is set beforehand, so the check after the write shows it was cleared even when the
    // write failed.
    m.Alarm = true;
    EXPECT_EQ(m.WriteRegFC06(17, 2, 3), r.ok) << r.name;
    EXPECT_EQ(line.sent.size(), r.sends) << r.name;
    EXPECT_FALSE(m.Alarm) << r.name;  // function 06 clears it after its check
  }
}

TEST(MbMaster, AlarmAndErrorOfReadsAndWrites) {
  // A read that cannot open the line: Alarm, nothing sent.
  {
    ScriptedLine line;
    line.open_ok = false;
    TMbMaster m(line);
    m.ReadRegistersFC03FC04(17, 4, 1, 2);
    EXPECT_TRUE(m.Alarm);
    EXPECT_TRUE(line.sent.empty());
  }
  // A write that cannot open the line leaves Alarm as it was.
  for (bool before : {false, true}) {
    ScriptedLine line;
    line.open_ok = false;
    TMbMaster m(line);
    m.Alarm = before;
    EXPECT_FALSE(m.WriteValueFC16Buf(17, 1, 0, 5, 0));
    EXPECT_EQ(m.Alarm, before);
    EXPECT_TRUE(line.sent.empty());
  }
  // An exception answer: Alarm, its function byte as text, the words kept.
  {
    ScriptedLine line;
    line.answers = {WithCrc(std::string("\x11\x83\x02", 3))};
    TMbMaster m(line);
    m.REG4.fill(9);
    m.ReadRegistersFC03FC04(17, 4, 1, 2);
    EXPECT_TRUE(m.Alarm);
    EXPECT_EQ(m.Nomer_Error, "131");
    // The words stay at 9 because an exception answer is not unpacked. Kind 4 goes out as function
    // 3, so byte 1 of the request is 3.
    EXPECT_EQ(m.REG4[1], 9);
    EXPECT_EQ(line.sent.at(0)[1], 3);
  }
  // Input registers go with function 04; a good answer clears Alarm and the error.
  {
    ScriptedLine line;
    line.answers = {WithCrc(std::string("\x11\x04\x04\x00\x05\xFF\xFF", 7))};
    TMbMaster m(line);
    m.Alarm = true;
    m.Nomer_Error = "131";
    m.ReadRegistersFC03FC04(17, 3, 1, 2);
    EXPECT_FALSE(m.Alarm);
    EXPECT_EQ(m.Nomer_Error, "");
    // Kind 3 goes out as function 4, and the answer's words 0005 and FFFF land at indexes 1 and 2.
    EXPECT_EQ(m.REG4[1], 5);
    EXPECT_EQ(m.REG4[2], 0xFFFF);
    EXPECT_EQ(line.sent.at(0)[1], 4);
  }
  // Function 05 keeps its check's result; a coil value other than 0/1 sends nothing.
  {
    ScriptedLine line;
    TMbMaster m(line);
    // No answers are scripted and the line is serial, so the coil write is sent twice and fails
    // with Alarm set. The next call's value 3 builds no frame, so the count stays at 2.
    EXPECT_FALSE(m.WriteCoilFC05(17, 11, 1));
    EXPECT_TRUE(m.Alarm);
    EXPECT_EQ(line.sent.size(), 2u);
    EXPECT_FALSE(m.WriteCoilFC05(17, 11, 3));
    EXPECT_EQ(line.sent.size(), 2u);
  }
  // Once the line's thread is asked to end, answers are not judged nor unpacked.
  {
    ScriptedLine line;
    line.terminated = true;
    line.answers = {WithCrc(std::string("\x11\x03\x02\x00\x05", 5))};
    TMbMaster m(line);
    m.REG4.fill(9);
    m.ReadRegsToBuf(17, 1, 1);
    EXPECT_FALSE(m.Alarm);
    EXPECT_EQ(m.REG4[1], 9);
  }
}

TEST(MbMaster, TextFormResendsOnAnyLine) {
  const std::vector<uint16_t> words{0x0102, 0x0304};
  const std::string answer16 = WithCrc(std::string("\x11\x10\x00\x63\x00\x02", 6));
  struct Row {
    const char* name;
    std::vector<std::string> answers;
    size_t sends;
    bool ok;
  };
  const Row rows[] = {
      {"answered", {answer16}, 1, true},
      {"silent, then answered", {"", answer16}, 2, true},
      {"an exception, then answered", {WithCrc(std::string("\x11\x90\x02", 3)), answer16}, 2, true},
      {"silent twice", {}, 2, false},
  };
  for (const Row& r : rows) {
    ScriptedLine line;
    line.serial = false;
    line.answers.assign(r.answers.begin(), r.answers.end());
    TMbMaster m(line);
    m.Alarm = true;
    // Function 16 words go through ExchangeStr, the text form, never through the binary exchange.
    // This line is TCP, which shows the single resend after silence or an exception is not limited
    // to serial lines. Alarm ends cleared in every row.
    EXPECT_EQ(m.WriteRegsFC16(17, 100, words), r.ok) << r.name;
    EXPECT_EQ(line.sent_str.size(), r.sends) << r.name;
    EXPECT_TRUE(line.sent.empty());
    EXPECT_FALSE(m.Alarm);
    EXPECT_EQ(line.sent_str.at(0), MbWriteRegsFC16(17, 100, words));
  }
  // The default line is serial and the scripted answer is the echo of the request. After
  // WriteRegFC06Str, sr holds that function 06 frame.
  ScriptedLine line;
  line.answers = {MbWriteRegFC06(17, 761, 7391)};
  TMbMaster m(line);
  EXPECT_TRUE(m.WriteRegFC06Str(17, 761, 7391));
  EXPECT_EQ(m.sr, MbWriteRegFC06(17, 761, 7391));
}

// ---- against libmodbus ---------------------------------------------------------------

// A Modbus TCP line: the RTU frame's CRC becomes the MBAP header on the way out and comes
// back on the way in, as the polling transport does.
class MbapLine : public IMbMasterLine {
 public:
  // Connects once, when the line is built, with a 2000 ms limit. The same connection then serves
  // every exchange of the test.
  explicit MbapLine(int port) { client_.connect("127.0.0.1", port, 2000); }
  bool OpenLine() override { return true; }
  std::string ExchangeBuff(const std::string& frame) override {
    // Dropping the last two bytes, the RTU CRC, leaves the unit identifier and PDU. Their size is
    // the MBAP length field, which is sent high byte first.
    const std::string pdu = frame.substr(0, frame.size() - 2);
    // Each request gets the next transaction identifier, starting at 1. The protocol identifier
    // bytes are 0.
    ++tid_;
    std::string out{static_cast<char>(tid_ >> 8), static_cast<char>(tid_ & 0xFF), 0, 0,
                    static_cast<char>(pdu.size() >> 8), static_cast<char>(pdu.size() & 0xFF)};
    out += pdu;
    if (!client_.write_all(out)) return {};
    std::string in;
    char buf[512];
    // Reads until the 6-byte header and the number of bytes its length field names have all
    // arrived. A read that returns nothing ends the exchange with an empty answer, which the
    // master counts as silence.
    while (true) {
      if (in.size() >= 6 && in.size() >= 6 + static_cast<size_t>(static_cast<uint8_t>(in[4]) * 256 +
                                                                  static_cast<uint8_t>(in[5])))
        break;
      const size_t n = client_.read_some(buf, sizeof buf, 2000);
      if (n == 0) return {};
      in.append(buf, n);
    }
    return MbapToRtu(in);
  }
  std::string ExchangeStr(const std::string& frame) override { return ExchangeBuff(frame); }
  bool SerialLine() const override { return false; }
  bool ChecksSlaveAddress() const override { return true; }
  bool Terminated() const override { return false; }

 private:
  platform::TcpClient client_;
  uint16_t tid_ = 0;
};

TEST(MbMasterPeer, EveryRequestAgainstLibmodbus) {
  // Each of the four tables is filled for addresses 0..199 so that every value reveals its
  // address. Coil i is set when i is a multiple of 3, input i is i mod 2, holding register i is
  // 1000+i and input register i is FF00h+i.
  test::MbRefServer slave(std::vector<uint16_t>(200), 200);
  slave.With([](void* p) {
    modbus_mapping_t& m = *static_cast<modbus_mapping_t*>(p);
    for (int i = 0; i < 200; ++i) {
      m.tab_bits[i] = static_cast<uint8_t>(i % 3 == 0);
      m.tab_input_bits[i] = static_cast<uint8_t>(i % 2);
      m.tab_registers[i] = static_cast<uint16_t>(1000 + i);
      m.tab_input_registers[i] = static_cast<uint16_t>(0xFF00 + i);
    }
  });
  MbapLine line(slave.port());
  TMbMaster m(line);

  m.ReadCoilsFC01(1, 5, 13);  // coils 5..17 = addresses 4..16
  ASSERT_FALSE(m.Alarm);
  // Coil numbers start at 5 here, so entry k is address k+3, and (k+3)%3 == 0 tells whether it is
  // set.
  for (int k = 1; k <= 13; ++k) EXPECT_EQ(m.REG0[static_cast<size_t>(k)], (k + 3) % 3 == 0) << k;
  m.ReadInputsFC02(1, 1, 120);
  ASSERT_FALSE(m.Alarm);
  // Entry k is input number k, which is address k-1.
  for (int k = 1; k <= 120; ++k) EXPECT_EQ(m.REG1[static_cast<size_t>(k)], (k - 1) % 2) << k;
  // Kind 4 reads holding registers. Register 1 is address 0 with value 1000, and register 125 is
  // 1124; 125 is the most registers one Modbus read may ask for.
  m.ReadRegistersFC03FC04(1, 4, 1, 125);
  ASSERT_FALSE(m.Alarm);
  EXPECT_EQ(m.REG4[1], 1000);
  EXPECT_EQ(m.REG4[125], 1124);
  // Kind 3 reads input registers: register 11 is address 10, which holds FF0Ah.
  m.ReadRegistersFC03FC04(1, 3, 11, 2);
  ASSERT_FALSE(m.Alarm);
  EXPECT_EQ(m.REG4[1], 0xFF0A);
  // Beyond the slave's table: its exception answer (function 83h).
  m.ReadRegistersFC03FC04(1, 5, 199, 5);
  EXPECT_TRUE(m.Alarm);
  EXPECT_EQ(m.Nomer_Error, "131");

  // Coil 2 is address 1 and coil 1 is address 0, checked at the end as tab_bits[1] and
  // tab_bits[0].
  EXPECT_TRUE(m.WriteCoilFC05(1, 2, 1));
  EXPECT_TRUE(m.WriteCoilFC05(1, 1, 0));
  EXPECT_TRUE(m.WriteRegFC06(1, 20, 4660));
  struct Fc16 {
    int reg, order, type;
    double value;
  } writes[] = {{30, 0, 0, 2.5}, {31, 0, 1, -2},  {32, 0, 4, -2},      {40, 0, 2, 70000},
                {42, 2, 2, 70000}, {44, 0, 3, -2}, {46, 2, 3, -123456}, {50, 0, 5, 1.5},
                {52, 2, 5, -0.25}};
  // A value for register n lands at address n-1 onward. The checks below decode the words with
  // libmodbus's own helpers, as an independent reading.
  for (const Fc16& w : writes) EXPECT_TRUE(m.WriteValueFC16Buf(1, w.reg, w.order, w.value, w.type)) << w.reg;
  EXPECT_TRUE(m.WriteRegsFC16(1, 60, std::vector<uint16_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(m.WriteRegFC06Str(1, 70, 65535));

  slave.With([](void* p) {
    const modbus_mapping_t& t = *static_cast<modbus_mapping_t*>(p);
    EXPECT_EQ(t.tab_bits[1], 1);
    EXPECT_EQ(t.tab_bits[0], 0);
    const uint16_t* r = t.tab_registers;
    EXPECT_EQ(r[19], 4660);
    EXPECT_EQ(r[29], 2);
    EXPECT_EQ(r[30], 0xFFFE);
    EXPECT_EQ(r[31], 0x7FFE);
    EXPECT_EQ(r[39] | r[40] << 16, 70000);  // low word first
    EXPECT_EQ(r[41] << 16 | r[42], 70000);  // word order 2: high word first
    // For -2, low word first, the registers hold FFFE then FFFF.
    EXPECT_EQ(static_cast<int32_t>(r[43] | r[44] << 16), -2);
    EXPECT_EQ(static_cast<int32_t>(r[45] << 16 | r[46]), -123456);
    // Type 5 with order 0 is the CDAB word layout, in libmodbus's naming, and order 2 is the ABCD
    // layout.
    EXPECT_EQ(modbus_get_float_cdab(&r[49]), 1.5f);
    EXPECT_EQ(modbus_get_float_abcd(&r[51]), -0.25f);
    // The six words of the plain function 16 write land at addresses 59..64, and the text-form
    // function 06 write sets address 69.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(r[59 + i], i + 1);
    EXPECT_EQ(r[69], 65535);
  });
}

}  // namespace
}  // namespace tamrel
