/*
 * Tests ProcessModbusRequest, which answers Modbus RTU requests from the images of coils, inputs
 * and registers and passes each write on to the tags bound to the written address. The fixture
 * fills an MbTagIndex with tags by register type and address and gives the handler a command
 * callback that records each (tag, text) pair and returns whether the command was carried out. The
 * images are cleared before and after each test so values set by one test cannot reach another.
 * Each test frames a request with its CRC and compares whole reply frames, with exceptions as the
 * function code with 0x80 set followed by the exception code.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "modbus/mb_frame.h"
#include "modbus/mb_images.h"
#include "modbus/mb_process.h"

namespace tamrel {
namespace {

// Builds a raw frame from byte values, each cast to char, e.g. {1, 3, 0, 5, 0, 3} reads three
// registers from address 5.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}
// Replies are compared whole, so expected frames need the CRC appended as well.
std::string Crc(std::string s) { return s + ModbusCRC16(s); }

class MbProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    MbClearImages();
    env_.index = &index_;
    // By default every command counts as carried out; tests that need a refusal replace this
    // callback.
    env_.command = [this](const std::string& p, const std::string& t) {
      cmds_.emplace_back(p, t);
      return true;
    };
  }
  void TearDown() override { MbClearImages(); }
  // Tag numbers count up from 1 in the order added; the tests use type_reg 0 for coils and 4 for
  // registers, and type4 as the value encoding code.
  void Reg(int type_reg, int addr, int type4, std::string name) {
    index_.Add(type_reg, addr, {++ntags_, type4, std::move(name)});
  }
  std::string Run(const std::string& req) { return ProcessModbusRequest(env_, req); }

  MbTagIndex index_;
  MbProcessEnv env_;
  int ntags_ = 0;
  std::vector<std::pair<std::string, std::string>> cmds_;
};

using Cmds = std::vector<std::pair<std::string, std::string>>;

TEST_F(MbProcess, ReadCoilsPacksLsbFirst) {
  WriteMbImagesFor({2, 0, 10, 0}, "1");
  // Coils 8 to 10 are requested and only coil 10 is set; the first requested coil is bit 0, so
  // coil 10 is bit 2, giving 0x04.
  EXPECT_EQ(Run(Crc(Bytes({1, 1, 0, 8, 0, 3}))), Crc(Bytes({1, 1, 1, 0x04})));
  struct Row {
    int count, bytes;
  } rows[] = {{1, 1}, {8, 1}, {9, 2}, {16, 2}, {17, 3}, {2000, 250}};
  for (auto r : rows) {
    std::string rep = Run(Crc(Bytes({1, 2, 0, 0, r.count >> 8, r.count & 255})));
    ASSERT_EQ(rep.size(), static_cast<size_t>(3 + r.bytes + 2)) << r.count;
    EXPECT_EQ(static_cast<unsigned char>(rep[2]), r.bytes);
    EXPECT_TRUE(CheckModbusCRC(rep));
  }
}

TEST_F(MbProcess, UnusedHighBitsOfTheLastByteAreZero) {
  for (int a = 0; a < 16; ++a) MbSetInput(a, 1);
  // Ten inputs: 0 to 7 fill 0xFF, and 8 and 9 give 0x03; inputs 10 to 15 are set but lie outside
  // the request, so those bits stay zero.
  EXPECT_EQ(Run(Crc(Bytes({7, 2, 0, 0, 0, 10}))), Crc(Bytes({7, 2, 2, 0xFF, 0x03})));
}

TEST_F(MbProcess, ReadRegistersSendsLow16BitsHighByteFirst) {
  MbSetReg(5, 0x1234);
  MbSetReg(6, 70000);  // 0x11170 -> 0x1170
  MbSetReg(7, -2);
  const std::string want = Crc(Bytes({1, 3, 6, 0x12, 0x34, 0x11, 0x70, 0xFF, 0xFE}));
  EXPECT_EQ(Run(Crc(Bytes({1, 3, 0, 5, 0, 3}))), want);
  std::string want4 = want;
  // Function 4 reads the same register image; only the function byte differs, so the CRC is
  // recomputed over the frame without the old one.
  want4[1] = 4;
  EXPECT_EQ(Run(Crc(Bytes({1, 4, 0, 5, 0, 3}))), Crc(want4.substr(0, want4.size() - 2)));
}

TEST_F(MbProcess, WriteCoilCommandsEveryTagAtTheAddress) {
  Reg(0, 3, 0, "c1");
  Reg(4, 3, 0, "reg_same_addr");
  Reg(0, 3, 0, "c2");
  Reg(0, 4, 0, "other");
  // 0xFF00 switches the coil on. Only the coil tags at address 3 get commands, in the order added;
  // the register tag at the same address and the coil at 4 get none.
  const std::string on = Crc(Bytes({1, 5, 0, 3, 0xFF, 0}));
  EXPECT_EQ(Run(on), on);
  EXPECT_EQ(MbCoil(3), 1);
  EXPECT_EQ(cmds_, (Cmds{{"c1", "True"}, {"c2", "True"}}));
  cmds_.clear();
  const std::string off = Crc(Bytes({1, 5, 0, 3, 0, 0}));
  EXPECT_EQ(Run(off), off);
  EXPECT_EQ(MbCoil(3), 0);
  EXPECT_EQ(cmds_, (Cmds{{"c1", "False"}, {"c2", "False"}}));
}

TEST_F(MbProcess, WriteCoilWithAnotherValueIsRefusedAndCommandsNothing) {
  Reg(0, 3, 0, "c1");
  MbSetCoil(3, 1);
  // 0x00FF is neither 0xFF00 nor 0x0000, so the request gets exception 3 and the coil keeps its
  // value.
  EXPECT_EQ(Run(Crc(Bytes({1, 5, 0, 3, 0x00, 0xFF}))), Crc(Bytes({1, 0x85, 3})));
  EXPECT_EQ(MbCoil(3), 1);
  EXPECT_TRUE(cmds_.empty());
}

TEST_F(MbProcess, WriteSingleRegisterPassesOneRegisterCodesOnly) {
  Reg(4, 9, 0, "u16");
  Reg(4, 9, 1, "s16");
  Reg(4, 9, 4, "off");
  Reg(4, 9, 2, "u32");
  Reg(4, 9, 5, "flt");
  // 0xFFFE reaches code 0 as 65534, code 1 as -2 and code 4 as 65534 - 32768 = 32766; the
  // two-register codes 2 and 5 get no command from function 6.
  const std::string req = Crc(Bytes({1, 6, 0, 9, 0xFF, 0xFE}));
  EXPECT_EQ(Run(req), req);
  EXPECT_EQ(MbReg(9), 0xFFFE);
  EXPECT_EQ(cmds_, (Cmds{{"u16", "65534"}, {"s16", "-2"}, {"off", "32766"}}));
}

TEST_F(MbProcess, WriteSingleRegisterPassesTheWrittenValueToEveryTag) {
  // The first command changes the register at once (a script of that tag storing into
  // another tag at the same address); the later tags still get what the master wrote.
  Reg(4, 9, 0, "first");
  Reg(4, 9, 1, "second");
  Reg(4, 9, 4, "third");
  // This callback overwrites register 9 during the first command, so the later tags show whether
  // they decode the request rather than the image.
  env_.command = [this](const std::string& p, const std::string& t) {
    cmds_.emplace_back(p, t);
    if (p == "first") MbSetReg(9, 5);
    return true;
  };
  const std::string req = Crc(Bytes({1, 6, 0, 9, 0xFF, 0xFE}));
  EXPECT_EQ(Run(req), req);
  EXPECT_EQ(cmds_, (Cmds{{"first", "65534"}, {"second", "-2"}, {"third", "32766"}}));
}

TEST_F(MbProcess, WriteMultiplePassesEachRegisterAndEvenTwoRegisterOffsets) {
  Reg(4, 20, 0, "t20");
  Reg(4, 21, 0, "t21");
  Reg(4, 22, 5, "t22");
  MbSetReg(23, 0x3F80);  // not written by the request: the float reads it from the image
  // Three registers from 20 hold 7, 8 and 0. t22 (code 5) sits at the even offset 2 and reads
  // registers 22 and 23; 23 comes from the image, so words 0x0000 and 0x3F80 give 1.
  const std::string req = Crc(Bytes({1, 16, 0, 20, 0, 3, 6, 0, 7, 0, 8, 0, 0}));
  EXPECT_EQ(Run(req), Crc(Bytes({1, 16, 0, 20, 0, 3})));
  EXPECT_EQ(cmds_, (Cmds{{"t20", "7"}, {"t21", "8"}, {"t22", "1"}}));
}

TEST_F(MbProcess, WriteMultipleSkipsTwoRegisterTagsAtOddOffsets) {
  Reg(4, 21, 5, "f21");
  // f21 sits at the odd offset 1, so it gets no command, yet the words are still stored: register
  // 22 holds 0x3F80.
  const std::string req = Crc(Bytes({1, 16, 0, 20, 0, 3, 6, 0, 0, 0x00, 0x00, 0x3F, 0x80}));
  EXPECT_EQ(Run(req), Crc(Bytes({1, 16, 0, 20, 0, 3})));
  EXPECT_TRUE(cmds_.empty());
  EXPECT_EQ(MbReg(22), 0x3F80);
}

TEST_F(MbProcess, WriteMultipleDecodesEveryEncoding) {
  struct Row {
    int type4;
    int w0, w1;
    const char* text;
  } rows[] = {
      {0, 0xFFFF, 0, "65535"},       {1, 0xFFFF, 0, "-1"},           {4, 0, 0, "-32768"},
      {2, 1, 0, "1"},                {2, 0xFFFF, 0xFFFF, "4294967295"}, {3, 0xFFFF, 0xFFFF, "-1"},
      {3, 0, 0x8000, "-2147483648"}, {5, 0, 0x3F80, "1"},            {5, 0xCCCD, 0x3DCC, "0.100000001490116"},
      {6, 0x803F, 0, "1"},           {6, 0x20C1, 0, "-10"},
  };
  // Code 4 subtracts 32768 (0 gives -32768). Codes 2, 3 and 5 take the second word as the high
  // half (0, 0x8000 gives -2147483648). Code 6 swaps the bytes within each word and takes the
  // first word as high (0x20C1, 0 gives -10).
  for (const auto& r : rows) {
    MbTagIndex idx;
    idx.Add(4, 40, {1, r.type4, "t"});
    idx.Finish();
    Cmds got;
    MbProcessEnv env{&idx, [&](const std::string& p, const std::string& t) {
                       got.emplace_back(p, t);
                       return true;
                     }};
    ProcessModbusRequest(env, Crc(Bytes({1, 16, 0, 40, 0, 2, 4, r.w0 >> 8, r.w0 & 255, r.w1 >> 8, r.w1 & 255})));
    EXPECT_EQ(got, (Cmds{{"t", r.text}})) << "code " << r.type4;
  }
}

// A write whose command the command entry did not carry out (a tag lock held too long) is
// answered with exception 06 (server device busy) instead of its echo, also when only one of
// the tags it reaches refused; the other tags still get their commands. A write that reaches
// no tag, or whose tags all took it, is echoed.
TEST_F(MbProcess, AWriteNotCarriedOutIsAnsweredBusy) {
  Reg(0, 3, 0, "coil");
  Reg(4, 9, 0, "a9");
  Reg(4, 9, 0, "b9");
  Reg(4, 10, 0, "a10");
  struct Row {
    const char* what;
    std::string req;
    const char* refuses;  // the tag whose command is not carried out ("" none)
    bool busy;
    Cmds cmds;
  } rows[] = {
      {"fc5 refused", Crc(Bytes({1, 5, 0, 3, 0xFF, 0})), "coil", true, {{"coil", "True"}}},
      {"fc5 taken", Crc(Bytes({1, 5, 0, 3, 0, 0})), "", false, {{"coil", "False"}}},
      {"fc6, one of two tags refuses", Crc(Bytes({1, 6, 0, 9, 0, 7})), "a9", true, {{"a9", "7"}, {"b9", "7"}}},
      {"fc6 taken by both", Crc(Bytes({1, 6, 0, 9, 0, 8})), "", false, {{"a9", "8"}, {"b9", "8"}}},
      {"fc6 to an address without a tag", Crc(Bytes({1, 6, 0, 11, 0, 8})), "a9", false, {}},
      {"fc16, the last register's tag refuses", Crc(Bytes({1, 16, 0, 9, 0, 2, 4, 0, 1, 0, 2})), "a10", true,
       {{"a9", "1"}, {"b9", "1"}, {"a10", "2"}}},
      {"fc16 taken", Crc(Bytes({1, 16, 0, 9, 0, 2, 4, 0, 3, 0, 4})), "", false,
       {{"a9", "3"}, {"b9", "3"}, {"a10", "4"}}},
  };
  for (const auto& r : rows) {
    cmds_.clear();
    // The refused name is copied into a std::string so the callback compares text rather than
    // pointers.
    const std::string refuses = r.refuses;
    env_.command = [&](const std::string& p, const std::string& t) {
      cmds_.emplace_back(p, t);
      return p != refuses;
    };
    const int fc = static_cast<unsigned char>(r.req[1]);
    // A function 16 reply echoes only address, function, start and count with a new CRC; functions
    // 5 and 6 echo the whole request.
    const std::string echo = fc == 16 ? Crc(r.req.substr(0, 6)) : r.req;
    // Exception 6 is server device busy.
    EXPECT_EQ(Run(r.req), r.busy ? Crc(Bytes({1, 0x80 | fc, 6})) : echo) << r.what;
    EXPECT_EQ(cmds_, r.cmds) << r.what;
  }
}

TEST_F(MbProcess, EncodeDecodeRoundTrip) {
  struct Row {
    int type4;
    const char* text;
  } rows[] = {{0, "65535"}, {1, "-32768"}, {2, "4000000000"}, {3, "-2000000000"},
              {4, "32767"}, {5, "-1.5"}, {6, "1234.5"}};
  for (const auto& r : rows) {
    MbTagIndex idx;
    idx.Add(4, 50, {1, r.type4, "t"});
    idx.Finish();
    Cmds got;
    MbProcessEnv env{&idx, [&](const std::string& p, const std::string& t) {
                       got.emplace_back(p, t);
                       return true;
                     }};
    MbClearImages();
    // The text is stored as the tag would store it; reading the two registers and writing the same
    // four data bytes back must return the same text, so encoding and decoding agree for each
    // code.
    WriteMbImagesFor({0, 4, 50, r.type4}, r.text);
    const std::string rd = ProcessModbusRequest(env, Crc(Bytes({1, 3, 0, 50, 0, 2})));
    ASSERT_EQ(rd.size(), 9u);
    // Skips the address, function and byte count and takes the four data bytes.
    ProcessModbusRequest(env, Crc(Bytes({1, 16, 0, 50, 0, 2, 4}) + rd.substr(3, 4)));
    EXPECT_EQ(got, (Cmds{{"t", r.text}})) << "code " << r.type4;
  }
}

TEST_F(MbProcess, BoundsAnswerWithExceptions) {
  struct Row {
    const char* what;
    std::string req;
    int fc, code;
  } rows[] = {
      {"fc1 count 0", Crc(Bytes({1, 1, 0, 0, 0, 0})), 1, 3},
      {"fc1 count 2001", Crc(Bytes({1, 1, 0, 0, 0x07, 0xD1})), 1, 3},
      {"fc2 past 65535", Crc(Bytes({1, 2, 0xFF, 0xFF, 0, 2})), 2, 2},
      {"fc3 count 0", Crc(Bytes({1, 3, 0, 0, 0, 0})), 3, 3},
      {"fc3 count 126", Crc(Bytes({1, 3, 0, 0, 0, 126})), 3, 3},
      {"fc4 past 65535", Crc(Bytes({1, 4, 0xFF, 0x90, 0, 125})), 4, 2},
      {"fc4 huge count wins over address", Crc(Bytes({1, 4, 0xFF, 0xFF, 0xFF, 0xFF})), 4, 3},
      {"fc5 value 1234", Crc(Bytes({1, 5, 0, 0, 0x12, 0x34})), 5, 3},
      {"fc16 count 0", Crc(Bytes({1, 16, 0, 0, 0, 0, 0})), 16, 3},
      {"fc16 count 124", Crc(Bytes({1, 16, 0, 0, 0, 124, 248}) + std::string(248, '\0')), 16, 3},
      {"fc16 byte count wrong", Crc(Bytes({1, 16, 0, 0, 0, 2, 3, 0, 1, 0, 2})), 16, 3},
      {"fc16 short", Crc(Bytes({1, 16, 0, 0, 0, 2, 4, 0, 1})), 16, 3},
      {"fc16 past 65535", Crc(Bytes({1, 16, 0xFF, 0xFF, 0, 2, 4, 0, 1, 0, 2})), 16, 2},
      {"fc3 short pdu", Crc(Bytes({1, 3, 0, 0})), 3, 3},
  };
  for (const auto& r : rows) {
    // Code 3 covers counts outside 1..2000 bits, 1..125 read registers or 1..123 written
    // registers, plus a wrong byte count or a short frame; code 2 covers a range past 65535. A bad
    // count is reported before a bad address.
    EXPECT_EQ(Run(r.req), Crc(Bytes({1, 0x80 | r.fc, r.code}))) << r.what;
  }
  // The function 16 row starting at 65535 would otherwise have stored a value there.
  EXPECT_EQ(MbReg(65535), 0) << "a refused write must store nothing";
  EXPECT_TRUE(cmds_.empty());
}

TEST_F(MbProcess, LargestRequestsInRange) {
  // 0xFF83 is 65411, and 65411 + 125 ends exactly at 65535; the reply is 3 + 250 + 2 = 255 bytes.
  // The coil read from 0xF830 likewise ends at 65535.
  EXPECT_EQ(Run(Crc(Bytes({1, 3, 0xFF, 0x83, 0, 125}))).size(), 255u);
  EXPECT_EQ(Run(Crc(Bytes({1, 1, 0xF8, 0x30, 0x07, 0xD0}))).size(), 255u);
  std::string w = Bytes({1, 16, 0xFF, 0x85, 0, 123, 246});
  for (int i = 0; i < 123; ++i) w += Bytes({0, i});
  EXPECT_EQ(Run(Crc(w)), Crc(Bytes({1, 16, 0xFF, 0x85, 0, 123})));
  // 0xFF85 + 123 ends at 65535, so the last register holds the last value, 122.
  EXPECT_EQ(MbReg(65535), 122);
}

TEST_F(MbProcess, UnknownFunctionCodesGetNoReply) {
  // Unknown function codes, including 15, get no reply at all rather than an exception; empty and
  // one-byte frames get none either.
  for (int fc : {0, 7, 8, 15, 17, 23, 43, 0x83, 255})
    EXPECT_EQ(Run(Crc(Bytes({1, fc, 0, 0, 0, 1}))), "") << fc;
  EXPECT_EQ(Run(""), "");
  EXPECT_EQ(Run(Bytes({1})), "");
}

TEST_F(MbProcess, ReplyCarriesTheRequestAddressByte) {
  // The reply copies whatever address byte the request carried, even 0xF7.
  EXPECT_EQ(static_cast<unsigned char>(Run(Crc(Bytes({0xF7, 3, 0, 0, 0, 1})))[0]), 0xF7);
}

// Tags sharing an address keep the order they were added in; type 1 entries appear in neither Regs
// nor Coils.
TEST_F(MbProcess, IndexKeepsTableOrderAtEachAddress) {
  MbTagIndex idx;
  idx.Add(4, 9, {1, 0, "a"});
  idx.Add(4, 2, {2, 0, "b"});
  idx.Add(4, 9, {3, 0, "c"});
  idx.Add(1, 9, {4, 0, "input ignored"});
  idx.Finish();
  auto s = idx.Regs(9);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].perem, "a");
  EXPECT_EQ(s[1].perem, "c");
  EXPECT_EQ(idx.Regs(2).size(), 1u);
  EXPECT_EQ(idx.Regs(3).size(), 0u);
  EXPECT_EQ(idx.Coils(9).size(), 0u);
}

}  // namespace
}  // namespace tamrel
