/*
 * Checks the slave's process images: which value texts count as on or off, which bindings reach
 * the coil, input and register images, how each type4 code packs a number into one or two
 * registers, and which values or addresses leave the registers as they were. The images are shared
 * state written through free functions, so the fixture clears them before and after each test to
 * keep one test's writes out of the next.
 */
#include <gtest/gtest.h>

#include "modbus/mb_images.h"

namespace tamrel {
namespace {

class MbImages : public ::testing::Test {
 protected:
  void SetUp() override { MbClearImages(); }
  void TearDown() override { MbClearImages(); }
};

TEST(MbOnOff, TextTable) {
  struct Row {
    const char* text;
    bool on, off;
  } rows[] = {
      {"1", true, false},   {"-1", true, false},   {"True", true, false}, {"1.0", true, false},
      {"0", false, true},   {"False", false, true}, {"", false, true},    {"abc", false, true},
      {"0.0", false, true}, {"2", false, false},   {"0.5", false, false}, {"??", false, false},
      {"???", false, false}, {"true", false, true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(MbTextIsOn(r.text), r.on) << r.text;
    EXPECT_EQ(MbTextIsOff(r.text), r.off) << r.text;
  }
}

TEST_F(MbImages, BitImagesFollowOnOffAndLeaveOtherTexts) {
  // The first field is the direction, varied by the next test, and the second the image kind: kind
  // 0 writes the coil image, 1 the input image and 4 the register image. Directions 2 and 0 both
  // write.
  MbTagBinding coil{2, 0, 10, 0}, input{0, 1, 11, 0};
  WriteMbImagesFor(coil, "1");
  WriteMbImagesFor(input, "True");
  EXPECT_EQ(MbCoil(10), 1);
  EXPECT_EQ(MbInput(11), 1);
  EXPECT_EQ(MbInput(10), 0) << "a coil tag must not touch the input image";
  for (const char* keep : {"??", "???", "2", "0.5"}) {
    WriteMbImagesFor(coil, keep);
    EXPECT_EQ(MbCoil(10), 1) << keep;
  }
  // A text that is not a number counts as off, like "abc" in the table above, so the coil is
  // cleared.
  WriteMbImagesFor(coil, "not a number");
  EXPECT_EQ(MbCoil(10), 0);
  WriteMbImagesFor(input, "False");
  EXPECT_EQ(MbInput(11), 0);
}

TEST_F(MbImages, DirectionGatesTheImages) {
  // Directions other than 0 and 2 write nothing. Direction 0 then writes register 6, which shows
  // the direction is what blocked the earlier writes.
  for (int napravl : {1, 3, -1, 7}) {
    WriteMbImagesFor({napravl, 0, 5, 0}, "1");
    WriteMbImagesFor({napravl, 4, 6, 0}, "77");
    EXPECT_EQ(MbCoil(5), 0) << napravl;
    EXPECT_EQ(MbReg(6), 0) << napravl;
  }
  WriteMbImagesFor({0, 4, 6, 0}, "77");
  EXPECT_EQ(MbReg(6), 77);
}

TEST_F(MbImages, RegisterEncodingTable) {
  struct Row {
    int type4;
    const char* text;
    int32_t r0, r1;
  } rows[] = {
      {0, "2.5", 2, 0},           {0, "3.5", 4, 0},          {0, "-2.5", -2, 0},
      {0, "65535", 65535, 0},     {0, "70000", 70000, 0},    {0, "abc", 0, 0},
      {1, "-300.5", -300, 0},     {1, "12", 12, 0},
      {2, "-1", 1, 0},            {2, "65536", 0, 1},        {2, "4294967295", 0xFFFF, 0xFFFF},
      {2, "123456.5", 0xE240, 1},
      {3, "-1", 0xFFFF, 0xFFFF},  {3, "-65536", 0, 0xFFFF},  {3, "2147483647", 0xFFFF, 0x7FFF},
      {4, "0", 0x8000, 0},        {4, "-32768", 0, 0},       {4, "10.5", 32778, 0},
      {5, "1.0", 0x0000, 0x3F80}, {5, "-2", 0x0000, 0xC000}, {5, "0.1", 0xCCCD, 0x3DCC},
      {6, "1.0", 0x803F, 0x0000}, {6, "0.1", 0xCC3D, 0xCDCC},
  };
  // Each row starts from cleared images, so a one-register code must leave register 101 at zero.
  // Per the rows: codes 0 and 1 round halves to even (3.5 → 4, -300.5 → -300); code 2 stores the
  // magnitude, low word first (65536 → 0, 1); code 3 stores two's complement, low word first; code
  // 4 adds 32768 (10.5 → 10 + 32768 = 32778); code 5 stores an IEEE float, low word first; code 6
  // puts the float's high word first, with the bytes of each word swapped (0x3F80 → 0x803F).
  for (const auto& r : rows) {
    MbClearImages();
    WriteMbImagesFor({2, 4, 100, r.type4}, r.text);
    EXPECT_EQ(MbReg(100), r.r0) << "code " << r.type4 << " text " << r.text;
    EXPECT_EQ(MbReg(101), r.r1) << "code " << r.type4 << " text " << r.text;
  }
}

TEST_F(MbImages, UnwritableValuesLeaveRegistersUnchanged) {
  struct Row {
    int type4;
    const char* text;
  } rows[] = {
      {0, "??"}, {0, "???"}, {0, ""}, {0, "1E12"}, {1, "-3E9"}, {2, "4294967296"},
      {3, "2147483648"}, {3, "-2147483649"}, {4, "2147483647"}, {5, "1E39"}, {6, "-1E300"},
      {7, "5"}, {-1, "5"},
  };
  // Registers 200 and 201 are preset so that any write shows, even one to the second register.
  // Unreadable texts, values beyond a code's range and codes 7 and -1 must change neither.
  for (const auto& r : rows) {
    MbSetReg(200, 1234);
    MbSetReg(201, 4321);
    WriteMbImagesFor({0, 4, 200, r.type4}, r.text);
    EXPECT_EQ(MbReg(200), 1234) << r.type4 << " " << r.text;
    EXPECT_EQ(MbReg(201), 4321) << r.type4 << " " << r.text;
  }
}

TEST_F(MbImages, LastAddressTakesOneRegisterEncodingsOnly) {
  // 65535 is the last address. A one-register code writes it, while the two-register codes 2, 3, 5
  // and 6 are refused, since their second word would fall past the end. The 9 then stays in place.
  WriteMbImagesFor({0, 4, 65535, 0}, "9");
  EXPECT_EQ(MbReg(65535), 9);
  for (int type4 : {2, 3, 5, 6}) {
    EXPECT_TRUE(MbBindingRefused({0, 4, 65535, type4}));
    WriteMbImagesFor({0, 4, 65535, type4}, "1");
    EXPECT_EQ(MbReg(65535), 9);
  }
  EXPECT_FALSE(MbBindingRefused({0, 4, 65534, 5}));
  // Addresses outside 0..65535 are refused for a coil binding too.
  EXPECT_TRUE(MbBindingRefused({0, 0, 65536, 0}));
  EXPECT_TRUE(MbBindingRefused({0, 0, -1, 0}));
  WriteMbImagesFor({0, 0, 70000, 0}, "1");  // outside the image: nothing, no crash
}

}  // namespace
}  // namespace tamrel
