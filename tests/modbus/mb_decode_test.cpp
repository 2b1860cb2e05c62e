// Register values to tags, and the binding of the device tags.
#include "modbus/mb_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modbus/mb_bind.h"
#include "tests/support/modbus_cfg_builder.h"
#include "tests/support/tag_fixture.h"

namespace tamrel {
namespace {

// Thin wrapper over the shared builder. The arguments are the group type, first register, register
// count and the group's register tags; the table labels type 0 coils, type 1 discrete inputs and
// type 5 bit words.
TREG_MB Group(int type, int first, int count, std::vector<TTAG_REG> tags) {
  return test::RegisterGroup(type, first, count, std::move(tags));
}

// The defaults give a tag with type 0, word order 0, multiplier 1 and offset 0. In the table,
// order 1 reads the low word first and order 2 the high word first.
TTAG_REG Reg(const std::string& name, int reg, int type4 = 0, int order = 0, double mul = 1,
             double add = 0) {
  return test::RegisterTag(name, reg, type4, order, mul, add);
}

// Built on a plain register tag. In the table, bits 1 and 0 test 0x8000, bit 16 tests 0x0001 and
// bit 17 tests the whole word. Invers 2 inverts a coil or discrete input, while Invers 1 leaves it
// as read.
TTAG_REG Bit(const std::string& name, int reg, int bit, int invers = 0) {
  TTAG_REG t = Reg(name, reg);
  t.Nomer_bita = bit;
  t.Invers = invers;
  return t;
}

// Group slot 0 stays an empty placeholder, so the first group is number 1, as the decode calls and
// Group_of_REG[1] expect. NomerPC is the index the device is pushed at, so Kol_Modbus_devs ends as
// the last device's index. One phone entry is added per device to keep the two arrays the same
// length.
void AddDevice(TModbusCfg& c, const std::string& name, std::vector<TREG_MB> groups) {
  TModBus_dev d;
  d.Name = name;
  d.Group_of_REG.resize(1);
  for (auto& g : groups) d.Group_of_REG.push_back(g);
  d.Kol_Groups_REG_MB = static_cast<int32_t>(groups.size());
  d.Takt_Oprosa.assign(groups.size() + 1, 1);
  d.NomerPC = static_cast<int32_t>(c.Modbus_devs_arr.size());
  c.Modbus_devs_arr.push_back(d);
  c.Modbus_dev_phones_arr.emplace_back();
  c.Kol_Modbus_devs = d.NomerPC;
}

// Words start at index 1 and index 0 stays zero. The group's first register maps to index 1. With
// first register 100, a tag at 103 reads index 4, so Words({1, 2, 3, 0xFFFB, 5}) gives it 0xFFFB,
// which is -5 as INT16.
TMbRegs Words(std::vector<int> w) {
  TMbRegs r{};
  for (size_t i = 0; i < w.size(); ++i) r[i + 1] = w[i];
  return r;
}

class MbDecode : public test::TagTableTest {
 protected:
  // Binding matches AppName against the device Name and TopicName against the register tag's name.
  // The default slot makes the tag a polled one; alarm tags use kSlotInternal.
  int DeviceTag(const std::string& app, const std::string& topic, uint8_t slot = kSlotDevice) {
    const int n = AddTag(app + "." + topic, slot);
    Tag(n).AppName = app;
    Tag(n).TopicName = topic;
    return n;
  }
  uint8_t QualityOf(int n) { return Snap(n).Quality; }
  TModbusCfg cfg_;
};

TEST_F(MbDecode, RegisterValuesToTexts) {
  struct Row {
    const char* name;
    TREG_MB group;
    std::vector<int> words;
    const char* text;  // "???": not stored
    int quality;
  };
  // Quality 192 is a good value and 0 a bad one. 0xFFFE low with 0xFFFF high gives 0xFFFFFFFE,
  // i.e. -2. 0x0001 high with 0x1170 gives 65536 + 4464 = 70000. 0x3F800000 is float 1, and
  // multiplier 0 counts as 1, so 1 + 10 gives 11. 123 × 0.1 − 2.5 gives 9.8. 16O subtracts 32768
  // from the raw word.
  const Row rows[] = {
      {"INT32, low word first", Group(4, 1, 2, {Reg("x", 1, kMbInt32, 1)}), {0xFFFE, 0xFFFF}, "-2", 192},
      {"INT32, high word first", Group(4, 1, 2, {Reg("x", 1, kMbInt32, 2)}), {0xFFFF, 0xFFFE}, "-2", 192},
      {"INT32, word order 0", Group(3, 1, 2, {Reg("x", 1, kMbInt32, 0)}), {0x0000, 0x8000}, "-2147483648", 192},
      {"UINT32", Group(4, 1, 2, {Reg("x", 1, kMbUint32, 0)}), {0xFFFE, 0xFFFF}, "4294967294", 192},
      {"UINT32, high word first", Group(4, 1, 2, {Reg("x", 1, kMbUint32, 2)}), {0x0001, 0x1170}, "70000", 192},
      {"FLOAT32", Group(4, 1, 2, {Reg("x", 1, kMbFloat32, 1)}), {0x0000, 0x3F80}, "1", 192},
      {"FLOAT32, multiplier 0 and offset 10", Group(4, 1, 2, {Reg("x", 1, kMbFloat32, 1, 0, 10)}),
       {0x0000, 0x3F80}, "11", 192},
      {"FLOAT32, high word first, x2 + 0.5", Group(4, 1, 2, {Reg("x", 1, kMbFloat32, 2, 2, 0.5)}),
       {0x3FC0, 0x0000}, "3.5", 192},
      {"FLOAT32 NaN is a bad value", Group(4, 1, 2, {Reg("x", 1, kMbFloat32, 1)}), {0x0000, 0x7FC0}, "??", 0},
      {"FLOAT32 infinity is a bad value", Group(4, 1, 2, {Reg("x", 1, kMbFloat32, 1)}), {0x0000, 0x7F80},
       "??", 0},
      {"16O of 0", Group(4, 1, 1, {Reg("x", 1, kMbOffset16)}), {0}, "-32768", 192},
      {"16O of FFFF", Group(4, 1, 1, {Reg("x", 1, kMbOffset16)}), {0xFFFF}, "32767", 192},
      {"UINT16", Group(4, 1, 1, {Reg("x", 1, kMbUint16)}), {0xFFFF}, "65535", 192},
      {"INT16", Group(3, 1, 1, {Reg("x", 1, kMbInt16)}), {0xFFFF}, "-1", 192},
      {"multiplier and offset", Group(4, 1, 1, {Reg("x", 1, kMbUint16, 0, 0.1, -2.5)}), {123}, "9.8", 192},
      {"multiplier 0 is 1", Group(4, 1, 1, {Reg("x", 1, kMbUint16, 0, 0, 0)}), {7}, "7", 192},
      {"the tag's word among the group's", Group(4, 100, 10, {Reg("x", 103, kMbInt16)}),
       {1, 2, 3, 0xFFFB, 5}, "-5", 192},
      {"register number = first + count is outside", Group(4, 100, 2, {Reg("x", 102)}), {1, 2, 3}, "???",
       0},
      {"below the group", Group(4, 100, 2, {Reg("x", 99)}), {1, 2, 3}, "???", 0},
      {"bit 1 is the top bit", Group(5, 1, 1, {Bit("x", 1, 1)}), {0x8000}, "1", 192},
      {"bit 1 clear", Group(5, 1, 1, {Bit("x", 1, 1)}), {0x7FFF}, "0", 192},
      {"bit 16 is the bottom bit", Group(5, 1, 1, {Bit("x", 1, 16)}), {0x0001}, "1", 192},
      {"bit 0 is bit 1", Group(5, 1, 1, {Bit("x", 1, 0)}), {0x8000}, "1", 192},
      {"bit 17 tests the whole word", Group(5, 1, 1, {Bit("x", 1, 17)}), {0x0100}, "1", 192},
      {"bit 17 of a zero word", Group(5, 1, 1, {Bit("x", 1, 17)}), {0}, "0", 192},
      {"a bit group with no multiplier", Group(5, 1, 1, {[] {
                                                   // A multiplier and offset on a bit tag must not
                                                   // change the 0 or 1 it yields.
                                                   TTAG_REG t = Bit("x", 1, 16);
                                                   t.Mnogitel = 5;
                                                   t.Smeshenie = 3;
                                                   return t;
                                                 }()}),
       {1}, "1", 192},
      {"coil", Group(0, 1, 8, {Bit("x", 3, 0)}), {0, 0, 1}, "1", 192},
      {"inverted coil read as 1", Group(0, 1, 8, {Bit("x", 1, 0, 2)}), {1}, "0", 192},
      {"inverted coil read as 0", Group(0, 1, 8, {Bit("x", 1, 0, 2)}), {0}, "1", 192},
      {"inverted discrete input", Group(1, 1, 8, {Bit("x", 1, 0, 2)}), {1}, "0", 192},
      {"Invers 1 inverts nothing", Group(1, 1, 8, {Bit("x", 1, 0, 1)}), {1}, "1", 192},
      {"group type 2 is not decoded", Group(2, 1, 1, {Reg("x", 1)}), {1}, "???", 0},
      {"group type 6 is not decoded", Group(6, 1, 1, {Reg("x", 1)}), {1}, "???", 0},
  };
  // Each row starts from an empty tag table and a fresh config, so tag n and device 1 are the same
  // every time. Binding runs before decoding because it fills the register tags' Nomer_IN_Tx.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Core().Reset();
    count_ = 0;
    const int n = DeviceTag("Dev", "x");
    Load();
    cfg_ = TModbusCfg{};
    AddDevice(cfg_, "Dev", {r.group});
    BindDeviceTags(cfg_, Core());
    DecodeRegGroupToTags(cfg_, Core(), 1, 1, false, "", Words(r.words));
    EXPECT_EQ(TextOf(n), r.text);
    EXPECT_EQ(QualityOf(n), r.quality);
  }
}

// Decoding writes multiplier 0 back into the config as 1 and keeps the raw register word in Value.
TEST_F(MbDecode, MultiplierZeroIsStoredBackAsOne) {
  DeviceTag("Dev", "x");
  Load();
  AddDevice(cfg_, "Dev", {Group(4, 1, 1, {Reg("x", 1, kMbUint16, 0, 0, 0)})});
  BindDeviceTags(cfg_, Core());
  DecodeRegGroupToTags(cfg_, Core(), 1, 1, false, "", Words({4}));
  const TTAG_REG& t = cfg_.Modbus_devs_arr[1].Group_of_REG[1].TagS[1];
  EXPECT_EQ(t.Mnogitel, 1);
  EXPECT_EQ(t.Value, 4);
}

// A two-register tag whose second word lies past the group's end is refused when the file is
// read: never bound, never decoded.
TEST_F(MbDecode, TwoRegisterTagAtTheGroupEndIsRefusedAtLoad) {
  const int cut = DeviceTag("Dev", "cut");
  const int ok = DeviceTag("Dev", "ok");
  Load();
  test::ModbusCfgBuilder b;
  // The group spans registers 1..3. ok at 2 as INT32 uses 2 and 3, both inside. cut at 3 as
  // FLOAT32 would need 4, one past the end, which the single load note names.
  AddDevice(b.cfg, "Dev", {Group(4, 1, 3, {Reg("ok", 2, kMbInt32, 0), Reg("cut", 3, kMbFloat32, 0)})});
  TModbusCfg c;
  const TModbusCfgLoadResult res = LoadModbusCfgBytes(b.Build(), c);
  ASSERT_EQ(res.notes.size(), 1u);
  EXPECT_NE(res.notes[0].find("тэг cut: второй регистр 4 вне группы"), std::string::npos);
  const TDeviceBindings binds = BindDeviceTags(c, Core());
  EXPECT_EQ(binds[static_cast<size_t>(cut)].dev, 0);
  EXPECT_EQ(Tag(cut).ModBus_dev_Nomer.load(), 0);
  // ok reads 0xFFFE and 0xFFFF from words 2 and 3 with order 0, giving -2. The 0x3F80 in word 4
  // reaches no tag.
  DecodeRegGroupToTags(c, Core(), 1, 1, false, "", Words({0, 0xFFFE, 0xFFFF, 0x3F80}));
  EXPECT_EQ(TextOf(ok), "-2");
  EXPECT_EQ(TextOf(cut), "???");
}

TEST_F(MbDecode, DeviceInAlarmAndItsAlarmTag) {
  const int u = DeviceTag("Dev", "U");
  const int coil = DeviceTag("Dev", "Q");
  const int bit = DeviceTag("Dev", "B");
  const int alarm = DeviceTag("Dev", "Alarm", kSlotInternal);
  Load();
  AddDevice(cfg_, "Dev",
            {Group(4, 10, 2, {Reg("U", 10, kMbUint16), Reg("unbound", 11)}), Group(0, 1, 8, {Bit("Q", 2, 0)}),
             Group(5, 40, 1, {Bit("B", 40, 3)})});
  BindDeviceTags(cfg_, Core());
  // Binding records the device's internal Alarm tag as its alarm position.
  ASSERT_EQ(cfg_.Modbus_devs_arr[1].Poz_Alarm_tx, alarm);
  std::vector<std::string> sunk;
  const TReadWordSink sink = [&](int d, int r, uint16_t w) {
    sunk.push_back(std::to_string(d) + "/" + std::to_string(r) + "=" + std::to_string(w));
  };

  TGroupHandOver h;
  h.device = 1;
  h.group = 1;
  // U at register 10 takes 230; the register tag unbound has no table tag. A good answer sets the
  // alarm tag to 0 with good quality.
  h.words = Words({230, 5});
  DeviceValuesToTable(cfg_, Core(), h, sink);
  EXPECT_EQ(TextOf(u), "230");
  EXPECT_EQ(TextOf(alarm), "0");
  EXPECT_EQ(QualityOf(alarm), 192);

  h.group = 3;
  // Bit 3 counts from the top (bit 1 is 0x8000, bit 2 is 0x4000), so it tests 0x2000 and gives 1.
  // The whole word, 8192, goes to Val_uint16 and to the sink for device 1, register 40.
  h.words = Words({0x2000});
  DeviceValuesToTable(cfg_, Core(), h, sink);
  EXPECT_EQ(TextOf(bit), "1");
  EXPECT_EQ(Tag(bit).Val_uint16.load(), 0x2000);
  EXPECT_EQ(sunk, std::vector<std::string>{"1/40=8192"});

  // No answer: the group's tags become "??" with quality 0, the alarm tag "1"; the raw value,
  // the last word of the bit and the shadow are kept.
  h.alarm = true;
  h.error = "131";
  h.words = Words({0});
  DeviceValuesToTable(cfg_, Core(), h, sink);
  EXPECT_EQ(TextOf(bit), "??");
  EXPECT_EQ(QualityOf(bit), 0);
  EXPECT_EQ(Tag(bit).Val_uint16.load(), 0x2000);
  EXPECT_EQ(sunk.size(), 1u);
  EXPECT_EQ(TextOf(alarm), "1");
  EXPECT_EQ(cfg_.Modbus_devs_arr[1].Group_of_REG[3].TagS[1].Nomer_Error_r, "131");
  EXPECT_EQ(cfg_.Modbus_devs_arr[1].Group_of_REG[3].TagS[1].Value, 0x2000);
  EXPECT_EQ(TextOf(u), "230");  // another group: untouched

  h.group = 2;
  h.alarm = false;
  h.error = "";
  // The coil Q is register 2, the second word, so it reads 1. An answer without alarm sets the
  // alarm tag back to 0.
  h.words = Words({0, 1});
  DeviceValuesToTable(cfg_, Core(), h, sink);
  EXPECT_EQ(TextOf(coil), "1");
  EXPECT_EQ(TextOf(alarm), "0");
  EXPECT_EQ(sunk.size(), 1u);  // coils feed no shadow word
}

TEST_F(MbDecode, Binding) {
  const int q = DeviceTag("Dev", "Q");           // in two groups: the last one gives its fields
  const int q2 = DeviceTag("Dev", "Q");          // a second tag of the same name
  const int other = DeviceTag("Other", "Q");     // another device's name
  const int none = DeviceTag("Dev", "missing");  // no register tag of that name
  const int alarm1 = DeviceTag("Dev", "Alarm", kSlotInternal);
  const int alarm2 = DeviceTag("Dev", "Alarm", kSlotInternal);  // the last alarm tag wins
  const int named = DeviceTag("Named", "Alarm");  // a register tag named "Alarm"
  const int empty = DeviceTag("Empty", "Alarm");  // a device without register tags
  Load();
  TTAG_REG on = Bit("Q", 7, 0);
  on.Data_for_On = "0500";
  on.Data_for_Off = "0600";
  TTAG_REG second = Reg("Q", 20, kMbFloat32, 2);
  second.Nomer_bita = 4;
  AddDevice(cfg_, "Dev", {Group(0, 1, 8, {on, Bit("Q", 8, 0)}), Group(4, 20, 2, {second})});
  AddDevice(cfg_, "Named", {Group(4, 1, 1, {Reg("Alarm", 1)})});
  AddDevice(cfg_, "Empty", {Group(4, 1, 1, {})});
  const TDeviceBindings b = BindDeviceTags(cfg_, Core());

  const TModBus_dev& dev = cfg_.Modbus_devs_arr[1];
  // q carries group 2's FLOAT32 tag at register 20, bit 4, group 2, device 1. Group 1's coil and
  // its On/Off texts are overridden, so the texts are empty. q2 gets the same binding.
  EXPECT_EQ(b[static_cast<size_t>(q)],
            (TDeviceTagBinding{1, 2, 4, 20, kMbFloat32, 4, 2, "", "", false}));
  EXPECT_EQ(b[static_cast<size_t>(q2)], b[static_cast<size_t>(q)]);
  EXPECT_EQ(Tag(q).ModBus_dev_Nomer.load(), 1);
  EXPECT_EQ(Tag(q).ModBus_REG_Type_0134.load(), 4);
  EXPECT_EQ(Tag(q).ModBus_Nomer_REG.load(), 20);
  EXPECT_EQ(Tag(q).ModBus_Nomer_group_of_REG.load(), 2);
  EXPECT_EQ(Tag(q).ModBus_Type_Reg4XXXX.load(), kMbFloat32);
  EXPECT_EQ(Tag(q).Nomer_bit_in_5xxx.load(), 4);
  EXPECT_EQ(Tag(q).Data_for_On, "");
  // Every matched register tag feeds the last tag of the name; the second "Q" of group 1 is
  // never matched.
  EXPECT_EQ(dev.Group_of_REG[1].TagS[1].Nomer_IN_Tx, q2);
  EXPECT_EQ(dev.Group_of_REG[1].TagS[2].Nomer_IN_Tx, 0);
  EXPECT_EQ(dev.Group_of_REG[2].TagS[1].Nomer_IN_Tx, q2);
  // A device name missing from the file, or a topic with no register tag of that name, leaves the
  // binding at device 0.
  EXPECT_EQ(b[static_cast<size_t>(other)].dev, 0);
  EXPECT_EQ(b[static_cast<size_t>(none)].dev, 0);
  // Only the last internal Alarm tag becomes the alarm position; the first stays unbound.
  EXPECT_EQ(dev.Poz_Alarm_tx, alarm2);
  EXPECT_EQ(b[static_cast<size_t>(alarm1)].dev, 0);
  EXPECT_EQ(cfg_.Modbus_devs_arr[2].Poz_Alarm_tx, 0);
  // A register tag named Alarm binds like any tag of device 2, and that device gets no alarm
  // position. Neither does Empty, whose only group has no tags.
  EXPECT_EQ(b[static_cast<size_t>(named)].dev, 2);
  EXPECT_EQ(cfg_.Modbus_devs_arr[3].Poz_Alarm_tx, 0);
  EXPECT_EQ(b[static_cast<size_t>(empty)].dev, 0);

  // The On/Off texts come with the group that binds.
  Core().Reset();
  count_ = 0;
  const int t = DeviceTag("Dev", "Q");
  Load();
  cfg_ = TModbusCfg{};
  // With only the coil group, that group binds, and its On and Off texts reach both the binding
  // and the tag.
  AddDevice(cfg_, "Dev", {Group(0, 1, 8, {on})});
  const TDeviceBindings b2 = BindDeviceTags(cfg_, Core());
  EXPECT_EQ(b2[static_cast<size_t>(t)].on, "0500");
  EXPECT_EQ(Tag(t).Data_for_Off, "0600");
}

// The polled tags that nothing of the file feeds, one line per mistake; the others bind.
TEST_F(MbDecode, PolledTagsNothingFeedsAreOneLineEach) {
  DeviceTag("Meter1", "U");                           // device not in the file
  DeviceTag("Meter1", "I");                           // its second tag: the same line
  DeviceTag("Meter3", "P");                           // another device not in the file
  DeviceTag("Meter2", "U");
  DeviceTag("Meter2", "Uc");                          // no register tag of that name
  DeviceTag("Meter2", "Far");                         // its register lies outside its group
  DeviceTag("Meter2", "Odd");                         // in a group of a kind that is not read
  DeviceTag("Meter2", "Alarm");                       // the device's alarm tag
  DeviceTag("Empty", "Alarm");                        // a device without register tags
  DeviceTag("Meter1", "internal", kSlotInternal);     // not polled: not looked at
  Load();
  // Type 2 groups are not decoded, so Odd is reported as outside the polled groups.
  TREG_MB odd = Group(2, 1, 4, {Reg("Odd", 1)});
  // This group spans registers 1..4: U at 1 binds and Far at 9 lies past the end.
  AddDevice(cfg_, "Meter2", {Group(4, 1, 4, {Reg("U", 1), Reg("Far", 9)}), odd});
  // Devices missing from the file get one line each, with their polled-tag count and first tag.
  // Meter2.Alarm is not reported, but Empty.Alarm is, since Empty has no register tags. The
  // internal tag is not polled, which leaves 9 for the no-file line.
  AddDevice(cfg_, "Empty", {Group(4, 1, 1, {})});
  EXPECT_EQ(CheckPolledTags(cfg_, Core(), true),
            (std::vector<std::string>{
                "устройства Meter1 нет в файле: опрашиваемых тэгов 2 (первый Meter1.U), они не получают значений",
                "устройства Meter3 нет в файле: опрашиваемых тэгов 1 (первый Meter3.P), они не получают значений",
                "тэг Meter2.Uc: у устройства Meter2 нет тэга регистра Uc; тэг не получает значений",
                "тэг Meter2.Far: тэг регистра Far (регистр 9) вне опрашиваемых групп устройства Meter2; тэг не "
                "получает значений",
                "тэг Meter2.Odd: тэг регистра Odd (регистр 1) вне опрашиваемых групп устройства Meter2; тэг не "
                "получает значений",
                "тэг Empty.Alarm: у устройства Empty нет тэгов регистров; тэг Alarm не получает значений",
            }));
  // Without the file: one line for every polled tag.
  EXPECT_EQ(CheckPolledTags(TModbusCfg{}, Core(), false),
            (std::vector<std::string>{"файла нет: опрашиваемых тэгов 9 (первый Meter1.U), они не получают значений"}));
  // What binds says nothing.
  TModbusCfg whole;
  // Every name now has a register tag inside a read group: Meter3 in type 1, Odd in type 3 and Far
  // within 1..9.
  AddDevice(whole, "Meter1", {Group(0, 1, 2, {Reg("U", 1), Reg("I", 2)})});
  AddDevice(whole, "Meter3", {Group(1, 1, 1, {Reg("P", 1)})});
  AddDevice(whole, "Meter2", {Group(4, 1, 9, {Reg("U", 1), Reg("Uc", 2), Reg("Far", 9)}), Group(3, 1, 1, {Reg("Odd", 1)})});
  AddDevice(whole, "Empty", {Group(4, 1, 1, {Reg("x", 1)})});
  EXPECT_EQ(CheckPolledTags(whole, Core(), true), std::vector<std::string>{});
}

}  // namespace
}  // namespace tamrel
