/*
 * Tests for the Modbus tag layer built from the core tag table: pairing direct and inverse
 * double-point tags from project connections, indexing registers and coils, and writing register
 * and coil images from tag values. The fixture resets the core table and clears the images both
 * before and after each test, so slots filled by Tag() never carry over. Each test fills slots
 * 1..n, calls EndLoad(n), and only then runs the code under test.
 */
#include <gtest/gtest.h>

#include "core/config.h"
#include "core/tag.h"
#include "modbus/mb_tags.h"
#include "tests/support/tempdir.h"

namespace tamrel {
namespace {

class MbTags : public ::testing::Test {
 protected:
  void SetUp() override {
    Core().Reset();
    MbClearImages();
  }
  void TearDown() override {
    Core().Reset();
    MbClearImages();
  }
  // Only the name, Modbus register type, address and IEC_Type_TS are set here. The slot is
  // returned so a test can set further fields, such as the encoding in MB_Type4xxxx.
  Tx2& Tag(int n, const std::string& name, int type_reg, int addr, int ts = 0) {
    Tx2& t = Core().Tx_arr[n];
    t.perem = name;
    t.MB_TypeReg = type_reg;
    t.MB_NomerReg = addr;
    t.IEC_Type_TS = ts;
    return t;
  }
  test::TempProgramDir dir_;
};

TEST_F(MbTags, PairingMarksDirectAndInverseTags) {
  // Inverse before and after its direct tag in table order.
  for (bool inverse_first : {false, true}) {
    Core().Reset();
    const int d = inverse_first ? 2 : 1, i = inverse_first ? 1 : 2;
    Tag(d, "dir", 1, 5, 3);
    Tag(i, "inv", -1, 0, 0);
    Tag(3, "plain", 1, 6, 1);
    Core().EndLoad(3);
    TProjectConfig cfg;
    cfg.Kol_MB_connections_TS = 2;
    TMBConnections pair;
    pair.Name_Perem = "dir";
    pair.Name_Perem_Invers = "inv";
    pair.Nomer_Reg = 77;
    pair.Type_Inf_TS = 3;
    TMBConnections single;
    single.Name_Perem = "plain";
    single.Name_Perem_Invers = "dir";
    single.Type_Inf_TS = 1;
    // Entry 0 is left empty; the pair is entry 1, which is why Nomer_Perem_prjamoj is read from
    // index 1.
    cfg.MB_connections_TS = {TMBConnections{}, pair, single};
    PairDoublePoints(Core(), cfg);
    const Tx2& dt = Core().Tx_arr[d];
    const Tx2& it = Core().Tx_arr[i];
    EXPECT_EQ(cfg.MB_connections_TS[1].Nomer_Perem_prjamoj, d);
    EXPECT_EQ(dt.IEC_Type_Invers.load(), 0);
    EXPECT_TRUE(dt.IEC_Value_pryamoe_First);
    EXPECT_EQ(dt.MB_TypeReg.load(), 1);
    EXPECT_EQ(dt.MB_NomerReg.load(), 5);
    // The inverse tag takes its register number (77) and TS type (3) from the connection entry,
    // but its register type (1) from the direct tag.
    EXPECT_EQ(it.IEC_Type_Invers.load(), 1);
    EXPECT_EQ(it.IEC_Nomer_pryamoj.load(), d);
    EXPECT_EQ(it.MB_TypeReg.load(), 1);
    EXPECT_EQ(it.MB_NomerReg.load(), 77);
    EXPECT_EQ(it.IEC_Type_TS.load(), 3);
    EXPECT_EQ(Core().Tx_arr[3].IEC_Type_Invers.load(), 0) << "a single point is left alone";
    EXPECT_EQ(Core().Tx_arr[3].IEC_Type_TS.load(), 1);
  }
}

TEST_F(MbTags, IndexRefusesTwoRegisterTagsAtTheLastAddress) {
  // Encodings 5 and 3 take two registers and encoding 0 takes one. At 65534 a pair ends at 65535
  // and fits; at 65535 it would need 65536, so "bad" is refused and logged.
  Tag(1, "ok", 4, 65534).MB_Type4xxxx = 5;
  Tag(2, "bad", 4, 65535).MB_Type4xxxx = 3;
  Tag(3, "last16", 4, 65535).MB_Type4xxxx = 0;
  Tag(4, "coil", 0, 9);
  Tag(5, "input", 1, 9);
  Core().EndLoad(5);
  MbTagIndex idx = BuildMbTagIndex(Core());
  EXPECT_EQ(idx.Size(), 3u);
  ASSERT_EQ(idx.Regs(65535).size(), 1u);
  EXPECT_EQ(idx.Regs(65535)[0].perem, "last16");
  ASSERT_EQ(idx.Coils(9).size(), 1u);
  EXPECT_EQ(idx.Coils(9)[0].tag, 4);
  EXPECT_NE(dir_.Read("log_service.txt").find("Modbus slave: tag bad (2) refused"), std::string::npos);
}

TEST_F(MbTags, ConsumerWritesTheImagesOfTagN) {
  Tag(1, "r", 4, 300).MB_Type4xxxx = 4;
  Tag(2, "c", 0, 301).Napravl_retrans_IEC_or_ModBus = 2;
  Tag(3, "iec only", 4, 302).Napravl_retrans_IEC_or_ModBus = 1;
  Core().EndLoad(3);
  ModbusImagesConsumer c(Core());
  // Encoding 4 stores value + 32768, so "1" becomes 32769. Tag 3 has Napravl_retrans_IEC_or_ModBus
  // = 1, so its image at 302 stays 0.
  c.Write_MB_images(1, "1");
  c.Write_MB_images(2, "True");
  c.Write_MB_images(3, "55");
  c.Write_MB_images(4, "9");  // above Kol_tx: ignored
  c.Write_MB_images(0, "9");
  EXPECT_EQ(MbReg(300), 32769);
  EXPECT_EQ(MbCoil(301), 1);
  EXPECT_EQ(MbReg(302), 0);
}

}  // namespace
}  // namespace tamrel
