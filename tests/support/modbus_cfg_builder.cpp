/*
 * Builds a Modbus.cfg from a TModbusCfg. Lines walks devices, register groups and tags in a fixed
 * block order, writing one value per line through Writer and recording, under named marks, the
 * index of the line where each block or count begins. Build encodes those lines with
 * GprBuilder::Encode, WriteTo stores the result atomically, and LineOf answers from the marks of
 * the latest Lines call. Expected derives from the same values what the reader should end with.
 * The loops index every table from 1, so element 0 of each vector is never written; the free
 * functions assemble sample and demo configurations in that layout.
 */
#include "tests/support/modbus_cfg_builder.h"

#include <algorithm>
#include <stdexcept>

#include "core/ini.h"
#include "core/numfmt.h"
#include "tests/support/gpr_builder.h"

namespace tamrel::test {

namespace {

// Appends one value per line to the caller's vector; only numbers get the optional comment, since
// on a text line it would become part of the text.
class Writer {
 public:
  // Holds references, so out and comment must outlive the Writer, as they do within Lines.
  Writer(std::vector<std::string>& out, const std::string& comment) : out_(out), comment_(comment) {}
  void T(const std::string& s) { out_.push_back(s); }
  void N(long long v) { Num(std::to_string(v)); }
  void F(double v) { Num(FormatNumber(v)); }
  // Booleans are written as the numbers 1 and 0.
  void B(bool v) { N(v ? 1 : 0); }
  // The index the next value will get, so a mark taken before a write points at that value's line.
  int Line() const { return static_cast<int>(out_.size()); }

 private:
  void Num(const std::string& s) { out_.push_back(comment_.empty() ? s : s + " " + comment_); }
  std::vector<std::string>& out_;
  const std::string& comment_;
};

}  // namespace

std::vector<std::string> ModbusCfgBuilder::Lines() {
  // Cleared so that LineOf reflects only this call's layout.
  marks_.clear();
  std::vector<std::string> out;
  Writer w(out, comment);
  auto mark = [&](const std::string& m) { marks_[m] = w.Line(); };
  // The count written is Kol_Modbus_devs, not the vector's size; a count larger than the table
  // makes at() throw std::out_of_range.
  const int n = cfg.Kol_Modbus_devs;
  auto dev = [&](int d) -> const TModBus_dev& { return cfg.Modbus_devs_arr.at(static_cast<size_t>(d)); };
  auto group = [&](int d, int g) -> const TREG_MB& { return dev(d).Group_of_REG.at(static_cast<size_t>(g)); };
  auto tag = [&](int d, int g, int j) -> const TTAG_REG& { return group(d, g).TagS.at(static_cast<size_t>(j)); };

  // "block 1" and "devices" name the same line, the device count.
  mark("block 1");
  mark("devices");
  w.N(n);
  mark("block 2");
  for (int d = 1; d <= n; ++d) {
    const TModBus_dev& x = dev(d);
    w.T(x.Name);
    w.N(x.Kol_Groups_REG_MB);
    w.T(x.Port);
    w.N(x.Nomer_dev);
    w.N(x.Adress);
    mark("dev " + std::to_string(d) + " timeout");
    // The one global Modbus_timeout is written for every device.
    w.N(cfg.Modbus_timeout);
    w.N(x.skorost);
    w.N(x.KolBit);
    w.N(x.OneOrTwo);
    w.T(x.EON);
    w.N(x.AdressOfUstr);
    mark("dev " + std::to_string(d) + " groups");
    // The group count appears a second time here, right before the group records it counts; "dev D
    // groups" marks this second copy.
    w.N(x.Kol_Groups_REG_MB);
    for (int g = 1; g <= x.Kol_Groups_REG_MB; ++g) {
      const TREG_MB& r = group(d, g);
      w.T(r.Name);
      w.N(r.NachReg_Xxxx);
      w.N(r.DlinaZaprosa_Xxxx);
      w.N(r.Type_OF_REG);
      w.N(r.Type_of4XXX);
    }
  }
  mark("block 3");
  for (int d = 1; d <= n; ++d) {
    const TModBus_dev& x = dev(d);
    // The phone table is indexed like the devices, so it needs an entry at every index from 1 to
    // n.
    w.T(cfg.Modbus_dev_phones_arr.at(static_cast<size_t>(d)).NomerTelefona);
    w.N(x.ValueREG5_TRUE);
    w.N(x.ValueREG5_FALSE);
    w.N(x.RTU_TCP);
    w.N(x.PortTCP);
    w.T(x.IP_adress);
  }
  mark("block 4");
  for (int d = 1; d <= n; ++d) w.N(dev(d).Timeout_Vosstan_Svyaz);
  mark("block 5");
  // Block 5 is always a single 0, whatever the values.
  w.N(0);
  mark("block 6");
  // Takt_Oprosa is indexed by group from 1, so it needs Kol_Groups_REG_MB + 1 entries;
  // SampleDevice gives 6 for its 5 groups.
  for (int d = 1; d <= n; ++d)
    for (int g = 1; g <= dev(d).Kol_Groups_REG_MB; ++g) w.N(dev(d).Takt_Oprosa.at(static_cast<size_t>(g)));
  mark("block 7");
  for (int d = 1; d <= n; ++d)
    for (int g = 1; g <= dev(d).Kol_Groups_REG_MB; ++g) w.N(group(d, g).Rasp_WORDS);
  mark("block 8");
  for (int d = 1; d <= n; ++d)
    for (int g = 1; g <= dev(d).Kol_Groups_REG_MB; ++g) {
      // Points at the tag count of this group, the line that precedes its tag records.
      mark("dev " + std::to_string(d) + " group " + std::to_string(g) + " tags");
      w.N(group(d, g).Kol_TagS);
      for (int j = 1; j <= group(d, g).Kol_TagS; ++j) {
        const TTAG_REG& t = tag(d, g, j);
        w.T(t.Name_Tag);
        w.T(t.Comment_Tag);
        w.N(t.Nomer_Regist);
        w.F(t.Mnogitel);
        w.F(t.Smeshenie);
        w.N(t.Nomer_bita);
        w.N(t.Type_4xxx);
        w.N(t.Rasp_WORDS_r);
        w.N(t.Invers);
      }
    }
  mark("block 9");
  for (int d = 1; d <= n; ++d) w.B(dev(d).tcp_client_mode_c);
  mark("block 10");
  for (int d = 1; d <= n; ++d) {
    w.B(dev(d).Download_oscill);
    w.N(dev(d).Type_device);
  }
  mark("block 11");
  w.T(cfg.Oscill_folder);
  mark("block 12");
  for (int d = 1; d <= n; ++d)
    for (int g = 1; g <= dev(d).Kol_Groups_REG_MB; ++g)
      for (int j = 1; j <= group(d, g).Kol_TagS; ++j) {
        // The on and off data of every tag, in the same device, group and tag order as block 8.
        w.T(tag(d, g, j).Data_for_On);
        w.T(tag(d, g, j).Data_for_Off);
      }
  mark("block 13");
  for (int d = 1; d <= n; ++d) w.T(dev(d).pwd_bzp);
  mark("block 14");
  // "block 14" and "channels" name the same line, the channel count.
  mark("channels");
  w.N(cfg.Kol_prozr_channels);
  for (int c = 1; c <= cfg.Kol_prozr_channels; ++c) {
    const TList_Of_Sootv& ch = cfg.Prozr_channels_arr.at(static_cast<size_t>(c));
    w.T(ch.Name);
    w.N(ch.TCPPort_OUT);
    w.N(ch.TimeOut);
    w.T(ch.Comment);
  }
  return out;
}

std::string ModbusCfgBuilder::Build() { return GprBuilder::Encode(Lines()); }

void ModbusCfgBuilder::WriteTo(const std::string& path) {
  // A failed write throws std::runtime_error naming the path.
  if (!WriteFileAtomic(path, Build())) throw std::runtime_error("cannot write " + path);
}

int ModbusCfgBuilder::LineOf(const std::string& mark) const {
  auto it = marks_.find(mark);
  // -1 both for an unknown mark and before Lines has run.
  return it == marks_.end() ? -1 : it->second;
}

TModbusCfg ModbusCfgBuilder::Expected() const {
  TModbusCfg e = cfg;
  // Each device's port goes through MapModbusCfgPort and NomerPC becomes its index in the table.
  for (size_t d = 1; d < e.Modbus_devs_arr.size(); ++d) {
    TModBus_dev& x = e.Modbus_devs_arr[d];
    x.Port = MapModbusCfgPort(x.Port);
    x.NomerPC = static_cast<int32_t>(d);
  }
  // Channel time-outs below kMinProzrTimeout are raised to it; larger ones stay.
  for (size_t c = 1; c < e.Prozr_channels_arr.size(); ++c)
    e.Prozr_channels_arr[c].TimeOut = std::max(e.Prozr_channels_arr[c].TimeOut, kMinProzrTimeout);
  return e;
}

TModBus_dev SampleDevice(const std::string& name, const std::string& port) {
  TModBus_dev d;
  d.Name = name;
  d.Port = port;
  d.Nomer_dev = 7;
  d.skorost = 19200;
  d.Adress = 3;
  d.KolBit = 8;
  d.OneOrTwo = 1;
  d.EON = "E";
  d.AdressOfUstr = 17;
  d.ValueREG5_TRUE = 65280;
  d.ValueREG5_FALSE = 0;
  d.Timeout_Vosstan_Svyaz = 30;
  d.Type_device = 5;
  d.Download_oscill = true;
  d.pwd_bzp = "7391";
  // Keeps element 0 of both the groups and the tags as a placeholder, so each count is the
  // vector's size minus one: the first call grows an empty Group_of_REG to 1, pushes the group to
  // size 2 and sets Kol_Groups_REG_MB to 1.
  auto add_group = [&](const std::string& gname, int first, int count, int type,
                       std::vector<TTAG_REG> tags) {
    TREG_MB g;
    g.Name = gname;
    g.NachReg_Xxxx = first;
    g.DlinaZaprosa_Xxxx = count;
    g.Type_OF_REG = type;
    g.Type_of4XXX = 1;
    g.Rasp_WORDS = 2;
    g.TagS.resize(1);
    for (auto& t : tags) g.TagS.push_back(std::move(t));
    // For two tags TagS has size 3, so Kol_TagS is 2.
    g.Kol_TagS = static_cast<int32_t>(g.TagS.size()) - 1;
    if (d.Group_of_REG.empty()) d.Group_of_REG.resize(1);
    d.Group_of_REG.push_back(std::move(g));
    d.Kol_Groups_REG_MB = static_cast<int32_t>(d.Group_of_REG.size()) - 1;
  };
  auto tag = [](const std::string& tname, int reg, int type4, int order) {
    TTAG_REG t;
    t.Name_Tag = tname;
    t.Comment_Tag = "Комментарий " + tname;
    t.Nomer_Regist = reg;
    t.Mnogitel = 0.1;
    t.Smeshenie = -2.5;
    t.Type_4xxx = type4;
    t.Rasp_WORDS_r = order;
    return t;
  };
  TTAG_REG coil = tag("Выключатель", 1, 0, 0);
  // Only this tag gets Invers and on/off data strings.
  coil.Invers = 2;
  coil.Data_for_On = "050000FF00";
  coil.Data_for_Off = "0500000000;0500010000";
  add_group("Катушки", 1, 8, 0, {coil, tag("Q2", 3, 0, 0)});
  add_group("Входы", 101, 16, 1, {tag("Door", 101, 0, 0)});
  add_group("Измерения", 1001, 10, 4,
            {tag("U", 1001, kMbUint16, 0), tag("P", 1002, kMbInt32, 2), tag("F", 1004, kMbFloat32, 1),
             tag("E", 1006, kMbUint32, 0), tag("T", 1008, kMbOffset16, 0), tag("I", 1009, kMbInt16, 0)});
  add_group("Входные", 3001, 2, 3, {tag("Ia", 3001, kMbUint16, 0)});
  // Two tags on the same register 201 that differ only in Nomer_bita, 1 and 16.
  TTAG_REG b1 = tag("Bit1", 201, 0, 0), b16 = tag("Bit16", 201, 0, 0);
  b1.Nomer_bita = 1;
  b16.Nomer_bita = 16;
  add_group("Биты", 201, 1, 5, {b1, b16});
  // Entry 0 is unused; entries 1 to 5 belong to the five groups in the order they were added.
  d.Takt_Oprosa = {0, 1, 2, 5, 1, 3};
  return d;
}

// Fields not passed, such as the comment and bit number, keep their defaults.
TTAG_REG RegisterTag(const std::string& name, int reg, int type4, int order, double mul, double add) {
  TTAG_REG t;
  t.Name_Tag = name;
  t.Nomer_Regist = reg;
  t.Type_4xxx = type4;
  t.Rasp_WORDS_r = order;
  t.Mnogitel = mul;
  t.Smeshenie = add;
  return t;
}

// Kol_TagS counts every element of TagS but the first, the same counting rule as in SampleDevice.
TREG_MB RegisterGroup(int type, int first, int count, std::vector<TTAG_REG> tags) {
  TREG_MB g;
  g.Name = "g";
  g.Type_OF_REG = type;
  g.NachReg_Xxxx = first;
  g.DlinaZaprosa_Xxxx = count;
  for (TTAG_REG& t : tags) g.TagS.push_back(std::move(t));
  g.Kol_TagS = static_cast<int32_t>(g.TagS.size()) - 1;
  return g;
}

ModbusCfgBuilder DemoModbusCfg() {
  ModbusCfgBuilder b;
  TModBus_dev d;
  d.Name = "Gateway_self";
  // An empty Port, next to RTU_TCP set to kLineTcp.
  d.Port = "";
  d.skorost = 9600;
  d.KolBit = 8;
  d.OneOrTwo = 1;
  d.EON = "N";
  d.AdressOfUstr = 1;
  d.RTU_TCP = kLineTcp;
  d.IP_adress = "127.0.0.1";
  d.PortTCP = 1502;
  d.Timeout_Vosstan_Svyaz = 5;
  // Register numbers count from 1: protocol address 113 is register 114.
  d.Group_of_REG.push_back(RegisterGroup(4, 114, 1, {RegisterTag("P_set", 114, kMbUint16)}));
  d.Group_of_REG.push_back(RegisterGroup(1, 11, 1, {RegisterTag("Pump_run", 11)}));
  d.Group_of_REG[1].Name = "Уставка давления";
  d.Group_of_REG[2].Name = "Насос";
  // One entry per group after the unused entry 0.
  d.Takt_Oprosa = {0, 1, 1};
  // Set to the number of groups added above.
  d.Kol_Groups_REG_MB = 2;
  b.cfg.Modbus_devs_arr.push_back(d);
  // Gives the phone table an entry for the device, which block 3 looks up for each device.
  b.cfg.Modbus_dev_phones_arr.emplace_back();
  b.cfg.Kol_Modbus_devs = 1;
  b.cfg.Modbus_timeout = 100;
  return b;
}

}  // namespace tamrel::test
