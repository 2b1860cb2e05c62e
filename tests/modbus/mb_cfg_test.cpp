// "Modbus.cfg": builder -> reader round trips, damaged files, the refusals at load and the
// value numbering.
#include "modbus/mb_cfg.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/codepage.h"
#include "core/progdir.h"
#include "platform/serial_port.h"
#include "tests/support/gpr_builder.h"
#include "tests/support/modbus_cfg_builder.h"
#include "tests/support/tempdir.h"

namespace tamrel {
namespace {

using test::ModbusCfgBuilder;
using test::SampleDevice;

// Appends a device and a matching phone row so the two tables stay parallel by index, then sets
// the count to the size minus one. This relies on the tables starting with an unused slot 0: the
// numbering test reads its first added device at index 1.
void AddDevice(TModbusCfg& c, TModBus_dev d, const std::string& phone = "") {
  c.Modbus_devs_arr.push_back(std::move(d));
  c.Modbus_dev_phones_arr.push_back({phone});
  c.Kol_Modbus_devs = static_cast<int32_t>(c.Modbus_devs_arr.size()) - 1;
}

// The aggregate gives the channel's name first and its time-out second; these are the fields later
// read back as Name and TimeOut. The count follows the same size-minus-one rule as AddDevice, so
// the first channel added sits at index 1.
void AddChannel(TModbusCfg& c, const std::string& name, int port, int timeout) {
  c.Prozr_channels_arr.push_back({name, timeout, 0, "канал " + name, port});
  c.Kol_prozr_channels = static_cast<int32_t>(c.Prozr_channels_arr.size()) - 1;
}

// The single default element in each table is slot 0, so group i lands at index i after a
// push_back. The device has no groups until a caller pushes them and raises Kol_Groups_REG_MB.
TModBus_dev PlainDevice(const std::string& name) {
  TModBus_dev d;
  d.Name = name;
  d.Port = "Com1:";
  d.Group_of_REG.resize(1);
  d.Takt_Oprosa.resize(1);
  return d;
}

// Two serial devices with every kind of group, one Modbus TCP and one device-as-client
// device, and two channels.
ModbusCfgBuilder Sample() {
  ModbusCfgBuilder b;
  // The file carries a time-out line per device and the reader keeps the last one, as the
  // last-device row of DamagedFiles shows.
  b.cfg.Modbus_timeout = 300;
  AddDevice(b.cfg, SampleDevice("Ячейка 1", "Com3:"), "+7 900 000-00-01");
  AddDevice(b.cfg, SampleDevice("Ячейка 2", "/dev/ttyUSB0"));
  TModBus_dev tcp = SampleDevice("ПС Северная", "");
  // A Modbus TCP device needs an address and a TCP port. The device-as-client one below has no
  // address, only the port it is reached on.
  tcp.RTU_TCP = kLineTcp;
  tcp.IP_adress = "10.0.0.7";
  tcp.PortTCP = 502;
  tcp.Type_device = 0;
  tcp.Download_oscill = false;
  AddDevice(b.cfg, tcp);
  TModBus_dev cl = SampleDevice("Счётчик", "");
  cl.RTU_TCP = kLineRtuOverTcp;
  cl.tcp_client_mode_c = true;
  cl.PortTCP = 7001;
  AddDevice(b.cfg, cl);
  b.cfg.Oscill_folder = "oscill";
  // In C++ this literal is \\.\COM3, the form MapModbusCfgPort gives for "Com3:". The 100 ms
  // time-out is one the loader does not keep, as PortNamesAndChannelTimeouts shows.
  AddChannel(b.cfg, "\\\\.\\COM3", 6001, 100);
  AddChannel(b.cfg, "10.0.0.7:502", 6002, 8000);
  return b;
}

class MbCfg : public ::testing::Test {
 protected:
  // Loads from bytes in memory, so no file or service log is involved; only
  // TheFileAndItsNotesInTheServiceLog goes through a file.
  static TModbusCfgLoadResult Load(const std::string& bytes, TModbusCfg& cfg) {
    return LoadModbusCfgBytes(bytes, cfg);
  }
  // Turns edited text lines back into file bytes. Rows that edit nothing harmful load through it
  // without a note, so it yields what the reader takes as a windows-1251 file.
  static std::string Encode(const std::vector<std::string>& lines) {
    return test::GprBuilder::Encode(lines);
  }
  // Joins every note with a newline, so one find() can look for a fragment in any of them and a
  // failure prints them all.
  static std::string Notes(const TModbusCfgLoadResult& r) {
    std::string s;
    for (const auto& n : r.notes) s += n + "\n";
    return s;
  }
  // The log is written in windows-1251; converting it lets it be compared with the UTF-8 literals
  // in this file.
  std::string LogText() const { return Cp1251ToUtf8(dir_.Read("log_service.txt")); }

  // Each test gets its own program folder. ProgPath("Modbus.cfg") resolves into it, since a file
  // written here is the one LoadModbusCfg then reads.
  test::TempProgramDir dir_;
};

// The ASSERT on the device count stops before indexing past the end of a shorter table. Groups are
// compared one by one first, so a mismatch names the group before the whole-device comparison
// fails.
void ExpectSameTables(const TModbusCfg& got, const TModbusCfg& want) {
  ASSERT_EQ(got.Kol_Modbus_devs, want.Kol_Modbus_devs);
  for (int d = 1; d <= want.Kol_Modbus_devs; ++d) {
    const TModBus_dev& g = got.Modbus_devs_arr[static_cast<size_t>(d)];
    const TModBus_dev& w = want.Modbus_devs_arr[static_cast<size_t>(d)];
    // Loops only up to the smaller of the two group counts, so a short device cannot be indexed
    // out of range; a count mismatch is still caught by the whole-device check below.
    for (int i = 1; i <= w.Kol_Groups_REG_MB && i <= g.Kol_Groups_REG_MB; ++i)
      EXPECT_TRUE(g.Group_of_REG[static_cast<size_t>(i)] == w.Group_of_REG[static_cast<size_t>(i)])
          << "device " << d << " group " << i;
    EXPECT_TRUE(g == w) << "device " << d << " (" << w.Name << ")";
  }
  EXPECT_TRUE(got.Modbus_dev_phones_arr == want.Modbus_dev_phones_arr);
  EXPECT_EQ(got.Modbus_timeout, want.Modbus_timeout);
  EXPECT_EQ(got.Oscill_folder, want.Oscill_folder);
  EXPECT_TRUE(got.Prozr_channels_arr == want.Prozr_channels_arr);
  EXPECT_EQ(got.Kol_prozr_channels, want.Kol_prozr_channels);
}

// Each row makes a builder and turns it into bytes. The load must give no note, and the tables
// must equal b.Expected() rather than b.cfg, because the loader rewrites port names and some
// channel time-outs.
TEST_F(MbCfg, BuilderRoundTripKeepsEveryField) {
  struct Row {
    const char* name;
    std::function<ModbusCfgBuilder()> make;
    std::function<std::string(ModbusCfgBuilder&)> bytes;
  };
  auto plain = [](ModbusCfgBuilder& b) { return b.Build(); };
  const Row rows[] = {
      {"every kind of device and group", Sample, plain},
      {"no devices, no channels", [] { return ModbusCfgBuilder{}; }, plain},
      {"channels only",
       [] {
         ModbusCfgBuilder b;
         AddChannel(b.cfg, "Com1", 7000, 5000);
         return b;
       },
       plain},
      {"a comment after every number",
       [] {
         // The builder puts this text after each number, so the reader must take the leading
         // integer and skip what follows a separating space. "30abc" in DamagedFiles shows that
         // letters run together with the digits are refused.
         ModbusCfgBuilder b = Sample();
         b.comment = "// комментарий 12";
         return b;
       },
       plain},
      {"LF line ends", Sample,
       [](ModbusCfgBuilder& b) {
         // Drops every CR from the CRLF output of Build, leaving LF-only line ends that must read
         // the same.
         std::string s = b.Build(), out;
         for (char c : s)
           if (c != '\r') out += c;
         return out;
       }},
      {"blanks before numbers and blank lines between them", Sample,
       [](ModbusCfgBuilder& b) {
         std::vector<std::string> lines = b.Lines();
         // The count of the first group's tags, then its register number, indented and
         // preceded by an empty line.
         const size_t at = static_cast<size_t>(b.LineOf("dev 1 group 1 tags"));
         // The indent is added before the insert, so `at` still points at the count line; the
         // empty line goes before at+3, which is the first tag's register line.
         lines[at] = "   \t" + lines[at];
         lines.insert(lines.begin() + static_cast<long>(at) + 3, "");
         return Encode(lines);
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ModbusCfgBuilder b = r.make();
    TModbusCfg got;
    const TModbusCfgLoadResult res = Load(r.bytes(b), got);
    EXPECT_TRUE(res.notes.empty()) << Notes(res);
    ExpectSameTables(got, b.Expected());
  }
}

TEST_F(MbCfg, PortNamesAndChannelTimeouts) {
  const std::pair<const char*, const char*> ports[] = {
      {"Com3:", "\\\\.\\COM3"}, {"Com1:", "\\\\.\\COM1"},   {"Com9:", "\\\\.\\COM9"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"}, {"COM3", "COM3"}, {"Com10:", "Com10:"},
      {"com3:", "com3:"},       {"Com0:", "Com0:"},         {"Com3: ", "Com3: "},
  };
  // Only the exact form "ComN:" with one digit from 1 to 9 is rewritten. Lower case, a second
  // digit, zero, a missing colon or a trailing blank leave the text as it is.
  for (const auto& [in, want] : ports) EXPECT_EQ(MapModbusCfgPort(in), want) << in;
  // The serial layer opens what the file names.
  EXPECT_EQ(platform::MapSerialPortName(MapModbusCfgPort("Com3:")), "/dev/ttyS2");
  EXPECT_EQ(platform::MapSerialPortName(MapModbusCfgPort("/dev/ttyUSB0")), "/dev/ttyUSB0");

  ModbusCfgBuilder b = Sample();
  TModbusCfg got;
  Load(b.Build(), got);
  EXPECT_EQ(got.Modbus_devs_arr[1].Port, "\\\\.\\COM3");
  EXPECT_EQ(got.Modbus_devs_arr[2].Port, "/dev/ttyUSB0");
  // The channel built with a 100 ms time-out reads back as 5000, while 8000 is kept as written.
  EXPECT_EQ(got.Prozr_channels_arr[1].TimeOut, 5000);
  EXPECT_EQ(got.Prozr_channels_arr[2].TimeOut, 8000);
}

// A damaged file keeps what was read before the damage, and the place is noted.
TEST_F(MbCfg, DamagedFiles) {
  struct Row {
    const char* name;
    std::function<ModbusCfgBuilder()> make;
    std::function<void(ModbusCfgBuilder&, std::vector<std::string>&)> spoil;
    std::function<void(const TModbusCfg&)> check;
    const char* note;  // a part of the notes ("" for none)
  };
  auto at = [](ModbusCfgBuilder& b, const std::string& mark) {
    const int i = b.LineOf(mark);
    EXPECT_GE(i, 0) << mark;
    return static_cast<size_t>(std::max(i, 0));
  };
  // Builds n TCP devices, each with a phone and one channel, so a row can show whether reading got
  // past the devices to the phones and channels.
  auto many_devices = [](int n) {
    ModbusCfgBuilder b;
    for (int i = 1; i <= n; ++i) {
      TModBus_dev d = PlainDevice("dev" + std::to_string(i));
      d.RTU_TCP = 1;
      // The modulo keeps the last address byte below 250 for any n used here.
      d.IP_adress = "10.0.0." + std::to_string(i % 250);
      d.PortTCP = 502;
      AddDevice(b.cfg, d, "tel" + std::to_string(i));
    }
    AddChannel(b.cfg, "x", 6000, 6000);
    return b;
  };
  const Row rows[] = {
      {"a number run together with letters ends the reading", Sample,
       [&](ModbusCfgBuilder& b, std::vector<std::string>& l) { l[at(b, "block 4")] = "30abc"; },
       [](const TModbusCfg& c) {
         // The file is read in blocks, and each block covers every device before the next block
         // starts. Breaking block 4 therefore leaves block 3's addresses read for all four
         // devices, while block 4 and later fields stay at their defaults: the reconnect time-out,
         // group 3's tags and all channels.
         ASSERT_EQ(c.Kol_Modbus_devs, 4);
         EXPECT_EQ(c.Modbus_devs_arr[3].IP_adress, "10.0.0.7");  // block 3 was read
         EXPECT_EQ(c.Modbus_devs_arr[1].Timeout_Vosstan_Svyaz, 0);
         EXPECT_EQ(c.Modbus_devs_arr[1].Group_of_REG[3].Kol_TagS, 0);
         EXPECT_EQ(c.Kol_prozr_channels, 0);
       },
       "ожидалось целое число"},
      {"a real with a comma ends the reading", Sample,
       [&](ModbusCfgBuilder& b, std::vector<std::string>& l) {
         // Four lines past the count is the fourth line of the first tag, after its name, comment
         // and register.
         l[at(b, "dev 1 group 1 tags") + 4] = "0,1";
       },
       [](const TModbusCfg& c) {
         const TREG_MB& g = c.Modbus_devs_arr[1].Group_of_REG[1];
         // The tag being read when the error came still counts. It keeps its register, and the
         // field that failed stays 0.
         ASSERT_EQ(g.Kol_TagS, 1);
         EXPECT_EQ(g.TagS[1].Nomer_Regist, 1);
         EXPECT_EQ(g.TagS[1].Mnogitel, 0);
         EXPECT_FALSE(c.Modbus_devs_arr[4].tcp_client_mode_c);
       },
       "ожидалось число"},
      {"the file ends inside block 8", Sample,
       [&](ModbusCfgBuilder& b, std::vector<std::string>& l) {
         // Inside the third tag of the third group: its name, comment and register are there.
         l.resize(at(b, "dev 1 group 3 tags") + 1 + 2 * 9 + 3);
       },
       [](const TModbusCfg& c) {
         // Cutting the file at 1 + 2*9 + 3 lines past the count keeps two whole 9-line tags and
         // the first three lines of the third. The group's count becomes 3 of 6, and every later
         // group and device stays empty.
         ASSERT_EQ(c.Kol_Modbus_devs, 4);
         const TModBus_dev& d = c.Modbus_devs_arr[1];
         EXPECT_EQ(d.Group_of_REG[1].Kol_TagS, 2);
         EXPECT_EQ(d.Group_of_REG[2].Kol_TagS, 1);
         const TREG_MB& g = d.Group_of_REG[3];
         ASSERT_EQ(g.Kol_TagS, 3);
         EXPECT_EQ(g.TagS[3].Name_Tag, "F");
         EXPECT_EQ(g.TagS[3].Nomer_Regist, 1004);
         EXPECT_EQ(g.TagS[3].Type_4xxx, 0);
         EXPECT_EQ(d.Group_of_REG[4].Kol_TagS, 0);
         EXPECT_EQ(c.Modbus_devs_arr[2].Group_of_REG[1].Kol_TagS, 0);
         EXPECT_EQ(d.Takt_Oprosa[3], 5);  // block 6 was read
         EXPECT_FALSE(c.Modbus_devs_arr[4].tcp_client_mode_c);
         EXPECT_EQ(c.Oscill_folder, "");
         EXPECT_EQ(c.Kol_prozr_channels, 0);
       },
       "тэгов прочитано 3 из 6"},
      {"the file ends inside block 2", Sample,
       [&](ModbusCfgBuilder& b, std::vector<std::string>& l) {
         // The count line, then group 1's 5 lines, then one line of group 2.
         l.resize(at(b, "dev 1 groups") + 1 + 5 + 1);  // group 2's name only
       },
       [](const TModbusCfg& c) {
         // Devices and groups are cut to those begun, and the group count drops from 5 to 2.
         // Takt_Oprosa and the phone table are resized to count + 1, as every row checks at the
         // end.
         ASSERT_EQ(c.Kol_Modbus_devs, 1);
         const TModBus_dev& d = c.Modbus_devs_arr[1];
         ASSERT_EQ(d.Kol_Groups_REG_MB, 2);
         EXPECT_EQ(d.Group_of_REG[2].Name, "Входы");
         EXPECT_EQ(d.Group_of_REG[2].NachReg_Xxxx, 0);
         EXPECT_EQ(d.Takt_Oprosa.size(), 3u);
         EXPECT_EQ(c.Modbus_dev_phones_arr.size(), 2u);
       },
       "устройств прочитано 1 из 4"},
      {"more than 160 devices: 160 read, then the reading stops", [&] { return many_devices(161); },
       nullptr,
       [](const TModbusCfg& c) {
         // Exceeding the device limit stops the whole read after 160 devices: block 3, the phones
         // and the channels are not read.
         ASSERT_EQ(c.Kol_Modbus_devs, 160);
         EXPECT_EQ(c.Modbus_devs_arr[160].Name, "dev160");
         EXPECT_EQ(c.Modbus_devs_arr[1].RTU_TCP, 0);  // block 3 not read
         EXPECT_EQ(c.Modbus_dev_phones_arr[1].NomerTelefona, "");
         EXPECT_EQ(c.Kol_prozr_channels, 0);
       },
       "устройств: 161, больше допустимых 160"},
      {"exactly 160 devices", [&] { return many_devices(160); }, nullptr,
       [](const TModbusCfg& c) {
         // At exactly the limit there is no note, and the read goes on through the phones and
         // channels.
         ASSERT_EQ(c.Kol_Modbus_devs, 160);
         EXPECT_EQ(c.Modbus_dev_phones_arr[160].NomerTelefona, "tel160");
         EXPECT_EQ(c.Kol_prozr_channels, 1);
       },
       ""},
      {"more than 128 tags in a group",
       [] {
         ModbusCfgBuilder b;
         TModBus_dev d = PlainDevice("d");
         TREG_MB g;
         g.Type_OF_REG = 4;
         g.NachReg_Xxxx = 1;
         g.DlinaZaprosa_Xxxx = 125;
         // 130 entries make slot 0 plus 129 tags, one over the limit, with Kol_TagS set to match.
         g.TagS.resize(130);
         for (int j = 1; j <= 129; ++j) g.TagS[static_cast<size_t>(j)].Name_Tag = "t" + std::to_string(j);
         g.Kol_TagS = 129;
         d.Group_of_REG.push_back(g);
         d.Takt_Oprosa.push_back(1);
         d.Kol_Groups_REG_MB = 1;
         d.tcp_client_mode_c = true;
         d.PortTCP = 7001;
         AddDevice(b.cfg, d);
         AddChannel(b.cfg, "x", 6000, 6000);
         return b;
       },
       nullptr,
       [](const TModbusCfg& c) {
         const TREG_MB& g = c.Modbus_devs_arr[1].Group_of_REG[1];
         // The first 128 tags are kept and the read stops, so the later client-mode flag and the
         // channel are never read.
         ASSERT_EQ(g.Kol_TagS, 128);
         EXPECT_EQ(g.TagS[128].Name_Tag, "t128");
         EXPECT_FALSE(c.Modbus_devs_arr[1].tcp_client_mode_c);
         EXPECT_EQ(c.Kol_prozr_channels, 0);
       },
       "тэгов в группе: 129, больше допустимых 128"},
      {"more than 900 channels",
       [] {
         ModbusCfgBuilder b;
         // 901 channels, one over the limit. The read keeps the first 900.
         for (int i = 1; i <= 901; ++i) AddChannel(b.cfg, "ch" + std::to_string(i), 6000 + i, 5000);
         return b;
       },
       nullptr,
       [](const TModbusCfg& c) {
         ASSERT_EQ(c.Kol_prozr_channels, 900);
         EXPECT_EQ(c.Prozr_channels_arr[900].Name, "ch900");
       },
       "прозрачных каналов: 901, больше допустимых 900"},
      {"a device count beyond 32 bits", Sample,
       [&](ModbusCfgBuilder& b, std::vector<std::string>& l) { l[at(b, "devices")] = "99999999999"; },
       [](const TModbusCfg& c) {
         EXPECT_EQ(c.Kol_Modbus_devs, 0);
         EXPECT_EQ(c.Kol_prozr_channels, 0);
       },
       "шаг 1, строка 1, ожидалось целое число"},
      {"a huge group count reads no further than the file", Sample,
       [&](ModbusCfgBuilder& b, std::vector<std::string>& l) { l[at(b, "dev 2 groups")] = "2000000000"; },
       [](const TModbusCfg& c) {
         // The read stops at the end of the file instead of allocating two billion groups. Device
         // 1 before it is intact, and device 2 gets far fewer groups than the line claims.
         ASSERT_GE(c.Kol_Modbus_devs, 2);
         EXPECT_EQ(c.Modbus_devs_arr[1].Kol_Groups_REG_MB, 5);
         EXPECT_LT(c.Modbus_devs_arr[2].Kol_Groups_REG_MB, 200);
       },
       "чтение остановлено"},
      {"a huge tag count reads no further than the file", Sample,
       [&](ModbusCfgBuilder& b, std::vector<std::string>& l) {
         l[at(b, "dev 4 group 5 tags")] = "2147483647";
       },
       [](const TModbusCfg& c) {
         // Group 4's single tag is read; group 5's huge count is capped at 128 with a note.
         ASSERT_EQ(c.Kol_Modbus_devs, 4);
         EXPECT_EQ(c.Modbus_devs_arr[4].Group_of_REG[4].Kol_TagS, 1);
         EXPECT_LE(c.Modbus_devs_arr[4].Group_of_REG[5].Kol_TagS, 128);
       },
       "больше допустимых 128"},
      {"negative counts read as 0",
       [] {
         ModbusCfgBuilder b;
         AddDevice(b.cfg, PlainDevice("no groups"));
         TModBus_dev d = PlainDevice("empty group");
         d.Group_of_REG.push_back(TREG_MB{});
         d.Group_of_REG[1].TagS.resize(1);
         d.Group_of_REG[1].Name = "g";
         d.Takt_Oprosa.push_back(4);
         d.Kol_Groups_REG_MB = 1;
         AddDevice(b.cfg, d);
         AddChannel(b.cfg, "x", 6000, 6000);
         return b;
       },
       [&](ModbusCfgBuilder& b, std::vector<std::string>& l) {
         // A negative count gives a note and becomes 0 but does not stop the read, unlike a count
         // over its limit. Device 2's poll period and the channel are still read.
         l[at(b, "dev 1 groups")] = "-7";
         l[at(b, "dev 2 group 1 tags")] = "-1";
       },
       [](const TModbusCfg& c) {
         ASSERT_EQ(c.Kol_Modbus_devs, 2);
         EXPECT_EQ(c.Modbus_devs_arr[1].Kol_Groups_REG_MB, 0);
         EXPECT_EQ(c.Modbus_devs_arr[2].Group_of_REG[1].Kol_TagS, 0);
         EXPECT_EQ(c.Modbus_devs_arr[2].Takt_Oprosa[1], 4);
         EXPECT_EQ(c.Kol_prozr_channels, 1);
       },
       "групп: -7, принято 0"},
      {"a negative device count reads as 0 and the rest is read",
       [] {
         // The builder has no devices, so the "devices" line is the only count before the folder
         // and the channels.
         ModbusCfgBuilder b;
         b.cfg.Oscill_folder = "osc";
         AddChannel(b.cfg, "x", 6000, 6000);
         return b;
       },
       [&](ModbusCfgBuilder& b, std::vector<std::string>& l) { l[at(b, "devices")] = "-3"; },
       [](const TModbusCfg& c) {
         EXPECT_EQ(c.Kol_Modbus_devs, 0);
         EXPECT_EQ(c.Oscill_folder, "osc");
         EXPECT_EQ(c.Kol_prozr_channels, 1);
       },
       "устройств: -3, принято 0"},
      {"the last device's time-out line counts", Sample,
       [&](ModbusCfgBuilder& b, std::vector<std::string>& l) {
         // Device 1's line differs and the last device's line is 300, so the result shows which
         // line wins; no note is made.
         l[at(b, "dev 1 timeout")] = "1000";
         l[at(b, "dev 2 timeout")] = "300";
         l[at(b, "dev 3 timeout")] = "300";
         l[at(b, "dev 4 timeout")] = "300";
       },
       [](const TModbusCfg& c) { EXPECT_EQ(c.Modbus_timeout, 300); }, ""},
      {"an empty file", [] { return ModbusCfgBuilder{}; },
       [](ModbusCfgBuilder&, std::vector<std::string>& l) { l.clear(); },
       [](const TModbusCfg& c) {
         EXPECT_EQ(c.Kol_Modbus_devs, 0);
         EXPECT_EQ(c.Kol_prozr_channels, 0);
       },
       ""},
  };
  // A row with no spoil function loads the builder's lines untouched. An empty note string means
  // the load must produce no note at all.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ModbusCfgBuilder b = r.make();
    std::vector<std::string> lines = b.Lines();
    if (r.spoil) r.spoil(b, lines);
    TModbusCfg got;
    const TModbusCfgLoadResult res = Load(Encode(lines), got);
    r.check(got);
    if (*r.note) EXPECT_NE(Notes(res).find(r.note), std::string::npos) << Notes(res);
    else EXPECT_TRUE(res.notes.empty()) << Notes(res);
    // The tables always agree with their counts.
    EXPECT_EQ(got.Modbus_devs_arr.size(), static_cast<size_t>(got.Kol_Modbus_devs) + 1);
    EXPECT_EQ(got.Modbus_dev_phones_arr.size(), static_cast<size_t>(got.Kol_Modbus_devs) + 1);
    EXPECT_EQ(got.Prozr_channels_arr.size(), static_cast<size_t>(got.Kol_prozr_channels) + 1);
    for (int d = 1; d <= got.Kol_Modbus_devs; ++d) {
      const TModBus_dev& x = got.Modbus_devs_arr[static_cast<size_t>(d)];
      EXPECT_EQ(x.Group_of_REG.size(), static_cast<size_t>(x.Kol_Groups_REG_MB) + 1);
      EXPECT_EQ(x.Takt_Oprosa.size(), static_cast<size_t>(x.Kol_Groups_REG_MB) + 1);
      for (size_t i = 1; i < x.Group_of_REG.size(); ++i)
        EXPECT_EQ(x.Group_of_REG[i].TagS.size(), static_cast<size_t>(x.Group_of_REG[i].Kol_TagS) + 1);
    }
  }
}

TEST_F(MbCfg, TheFileAndItsNotesInTheServiceLog) {
  TModbusCfg c;
  // A missing file leaves no device and writes no service log.
  LoadModbusCfg(ProgPath("Modbus.cfg"), c);  // missing: no device, no line
  EXPECT_EQ(c.Kol_Modbus_devs, 0);
  EXPECT_FALSE(dir_.Exists("log_service.txt"));

  ModbusCfgBuilder b = Sample();
  std::vector<std::string> lines = b.Lines();
  // "x" on block 4's line makes the read stop at step 4, device 1, as the log line below expects.
  lines[static_cast<size_t>(b.LineOf("block 4"))] = "x";
  dir_.Write("Modbus.cfg", Encode(lines));
  LoadModbusCfg(ProgPath("Modbus.cfg"), c);
  EXPECT_EQ(c.Kol_Modbus_devs, 4);
  EXPECT_EQ(c.Modbus_devs_arr[1].Name, "Ячейка 1");  // windows-1251 on disk
  // LineOf counts from 0, and the log numbers lines from 1.
  const int line = b.LineOf("block 4") + 1;
  EXPECT_NE(LogText().find("Modbus.cfg: чтение остановлено: шаг 4, устройство 1, строка " +
                           std::to_string(line) + ", ожидалось целое число"),
            std::string::npos)
      << LogText();
}

// A file saved in UTF-8 is read as windows-1251 all the same, with one line saying so.
TEST_F(MbCfg, AFileThatLooksLikeUtf8IsOneLine) {
  ModbusCfgBuilder b = Sample();
  std::string utf8;
  // Joins the builder's UTF-8 text with CRLF without Encode, so the Cyrillic names reach the
  // reader as UTF-8 bytes.
  for (const std::string& l : b.Lines()) utf8 += l + "\r\n";
  TModbusCfg c;
  const TModbusCfgLoadResult r = Load(utf8, c);
  ASSERT_EQ(r.notes.size(), 1u) << Notes(r);
  EXPECT_EQ(r.notes[0], "файл похож на UTF-8 (строка 2), а читается как windows-1251: русские буквы в именах "
                        "искажены");
  EXPECT_EQ(c.Kol_Modbus_devs, 4);
  // The name's UTF-8 bytes are taken as windows-1251 characters, so the result is the UTF-8 text
  // converted a second time. The same builder's Build output loads with no note.
  EXPECT_EQ(c.Modbus_devs_arr[1].Name, Cp1251ToUtf8("Ячейка 1"));
  EXPECT_TRUE(Load(b.Build(), c).notes.empty());
}

// Groups too long for one read, two-register tags cut by the group's end, unknown value
// types and command strings that cannot be sent are refused at load, each with a note.
TEST_F(MbCfg, RefusedAtLoad) {
  ModbusCfgBuilder b;
  TModBus_dev d = PlainDevice("d");
  // Adds a group to d. Its name is g plus its 1-based position, and its tag table gets slot 0
  // before the given tags.
  auto group = [&](int first, int count, int type, std::vector<TTAG_REG> tags) {
    TREG_MB g;
    g.Name = "g" + std::to_string(d.Kol_Groups_REG_MB + 1);
    g.NachReg_Xxxx = first;
    g.DlinaZaprosa_Xxxx = count;
    g.Type_OF_REG = type;
    g.TagS.resize(1);
    for (auto& t : tags) g.TagS.push_back(t);
    g.Kol_TagS = static_cast<int32_t>(tags.size());
    d.Group_of_REG.push_back(g);
    d.Takt_Oprosa.push_back(1);
    ++d.Kol_Groups_REG_MB;
  };
  // The tag name joins the register and the raw type number, which is how the notes below name the
  // tags.
  auto tag = [](int reg, int type4, std::string on = "", std::string off = "") {
    TTAG_REG t;
    t.Name_Tag = "r" + std::to_string(reg) + "_" + std::to_string(type4);
    t.Nomer_Regist = reg;
    t.Type_4xxx = type4;
    t.Data_for_On = std::move(on);
    t.Data_for_Off = std::move(off);
    return t;
  };
  // Length limits traced from these groups: type 4 allows 125 and refuses 126, type 0 allows 120,
  // type 1 refuses 121 against 120, and type 5 refuses 126.
  group(1, 125, 4, {});
  group(1, 126, 4, {});
  group(1, 120, 0, {});
  group(1, 121, 1, {});
  group(1, 126, 5, {});
  group(100, 10, 4,
        {tag(108, kMbInt32), tag(109, kMbInt32), tag(109, kMbUint16), tag(109, kMbFloat32),
         tag(110, kMbUint32), tag(101, 9), tag(102, kMbUint16, "05XY"),
         tag(103, kMbUint16, "", std::string(2 * 597, 'A')),
         tag(104, kMbUint16, "", std::string(2 * 598, 'A')), tag(105, kMbUint16, " 0500 ; 0600 ")});
  group(1, 1, 3, {tag(1, kMbUint32)});
  AddDevice(b.cfg, d);
  TModbusCfg c;
  const TModbusCfgLoadResult res = Load(b.Build(), c);
  const TModBus_dev& x = c.Modbus_devs_arr[1];
  auto grp = [&](int i) -> const TREG_MB& { return x.Group_of_REG[static_cast<size_t>(i)]; };
  EXPECT_FALSE(grp(1).Refused);
  EXPECT_TRUE(grp(2).Refused);
  EXPECT_FALSE(grp(3).Refused);
  EXPECT_TRUE(grp(4).Refused);
  EXPECT_TRUE(grp(5).Refused);
  const TREG_MB& g = grp(6);
  // In group 100..109, a two-register tag at 109 would need register 110 and is refused, as is
  // type 9. A one-register tag at 109 is fine.
  const bool refused[] = {false, true, false, true, false, true, false, false, false, false};
  // A bad command text is flagged without refusing the tag. "05XY" is not hex, 1194 hex characters
  // pass and 1196 do not, and the text with blanks and ";" around two words is accepted.
  const bool bad_text[] = {false, false, false, false, false, false, true, false, true, false};
  for (int j = 1; j <= 10; ++j) {
    EXPECT_EQ(g.TagS[static_cast<size_t>(j)].Refused, refused[j - 1]) << "tag " << j;
    EXPECT_EQ(g.TagS[static_cast<size_t>(j)].Bad_command_text, bad_text[j - 1]) << "tag " << j;
  }
  // Tag 5 (register 110) lies outside group 100..109 altogether: skipped when decoding (it
  // may still be written), not refused.
  EXPECT_TRUE(grp(7).TagS[1].Refused);
  const std::string notes = Notes(res);
  EXPECT_NE(notes.find("устройство d, группа 2 g2: длина 126 больше 125; группа не опрашивается"),
            std::string::npos)
      << notes;
  EXPECT_NE(notes.find("группа 4 g4: длина 121 больше 120"), std::string::npos);
  EXPECT_NE(notes.find("тэг r109_5: второй регистр 110 вне группы; тэг отклонён"), std::string::npos);
  EXPECT_NE(notes.find("тэг r101_9: тип значения 9 не поддерживается"), std::string::npos);
  EXPECT_NE(notes.find("тэг r102_0: не шестнадцатеричная команда \"05XY\""), std::string::npos);
  EXPECT_NE(notes.find("тэг r104_0: команда длиннее 600 байт"), std::string::npos);
  // Nine notes, one per refusal or bad text: three groups, four tags in group 6 and one in group
  // 7.
  EXPECT_EQ(res.notes.size(), 9u) << notes;
}

// Registers are numbered 1..65536 and TCP ports 1..65535: a group, a register tag, a device's
// TCP port or a channel's port outside them is refused at load with a line, never cut to 16
// bits (a group at 65537 would read register 1 for other tags, a port 70000 would be 4464).
TEST_F(MbCfg, RegistersAndPortsOutOfRangeAreRefusedAtLoad) {
  ModbusCfgBuilder b;
  TModBus_dev d = PlainDevice("d");
  // Each row is a group's first register, length and type, whether it is refused, and the note
  // fragment ("" for none).
  struct G {
    int first, count, type;
    bool refused;
    const char* note;
  } groups[] = {
      {1, 1, 4, false, ""},
      {65536, 1, 3, false, ""},
      {65537, 3, 3, true, "группа 3 g3: регистры 65537..65539 вне 1..65536; группа не опрашивается"},
      {65530, 10, 4, true, "группа 4 g4: регистры 65530..65539 вне 1..65536; группа не опрашивается"},
      {0, 2, 0, true, "группа 5 g5: регистры 0..1 вне 1..65536; группа не опрашивается"},
      {10, 0, 4, true, "группа 6 g6: длина 0 меньше 1; группа не опрашивается"},
      {10, -5, 1, true, "группа 7 g7: длина -5 меньше 1; группа не опрашивается"},
      {10, 0, 2, false, ""},  // a type that is never polled
  };
  for (const G& g : groups) {
    TREG_MB r;
    r.Name = "g" + std::to_string(d.Kol_Groups_REG_MB + 1);
    r.NachReg_Xxxx = g.first;
    r.DlinaZaprosa_Xxxx = g.count;
    r.Type_OF_REG = g.type;
    d.Group_of_REG.push_back(r);
    d.Takt_Oprosa.push_back(1);
    ++d.Kol_Groups_REG_MB;
  }
  TREG_MB& first = d.Group_of_REG[1];
  // Tags in group 1 at registers 1, 0, 65537 and -1; only the first is within 1..65536.
  for (int reg : {1, 0, 65537, -1}) {
    TTAG_REG t;
    t.Name_Tag = "r" + std::to_string(reg);
    t.Nomer_Regist = reg;
    first.TagS.push_back(t);
    ++first.Kol_TagS;
  }
  AddDevice(b.cfg, d);
  auto tcp = [](const std::string& name, int kind, bool client_mode, int port) {
    TModBus_dev x = PlainDevice(name);
    x.RTU_TCP = kind;
    x.tcp_client_mode_c = client_mode;
    x.IP_adress = client_mode ? "" : "10.0.0.1";
    x.PortTCP = port;
    return x;
  };
  AddDevice(b.cfg, tcp("tcp_ok", kLineTcp, false, 502));
  AddDevice(b.cfg, tcp("tcp_big", kLineTcp, false, 70000));
  AddDevice(b.cfg, tcp("rtu_zero", kLineRtuOverTcp, false, 0));
  AddDevice(b.cfg, tcp("client_big", kLineRtuOverTcp, true, 65536));
  // A serial device keeps port 0 without refusal, since the port range is only checked on TCP
  // lines.
  AddDevice(b.cfg, tcp("serial", kLineRtu, false, 0));  // a serial line has no TCP port
  AddChannel(b.cfg, "Com1:", 6001, 5000);
  AddChannel(b.cfg, "Com1:", 70000, 5000);
  AddChannel(b.cfg, "Com1:", 0, 5000);
  TModbusCfg c;
  const TModbusCfgLoadResult res = Load(b.Build(), c);
  const std::string notes = Notes(res);
  const TModBus_dev& x = c.Modbus_devs_arr[1];
  for (size_t i = 0; i < std::size(groups); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(x.Group_of_REG[i + 1].Refused, groups[i].refused);
    // Group notes are prefixed by the device name, so the fragment is searched with "устройство d,
    // " in front.
    if (*groups[i].note) EXPECT_NE(notes.find("устройство d, " + std::string(groups[i].note)), std::string::npos) << notes;
  }
  const bool tag_refused[] = {false, true, true, true};
  for (int j = 1; j <= 4; ++j) EXPECT_EQ(x.Group_of_REG[1].TagS[static_cast<size_t>(j)].Refused, tag_refused[j - 1]) << j;
  EXPECT_NE(notes.find("устройство d, группа 1 g1, тэг r65537: регистр 65537 вне 1..65536; тэг отклонён"),
            std::string::npos)
      << notes;
  // The devices are d, tcp_ok, tcp_big (70000), rtu_zero (0), client_big (65536) and serial. The
  // three refused ones have TCP ports outside 1..65535, whatever their line kind or client mode.
  const bool dev_refused[] = {false, false, true, true, true, false};
  for (int n = 1; n <= 6; ++n) EXPECT_EQ(c.Modbus_devs_arr[static_cast<size_t>(n)].Refused, dev_refused[n - 1]) << n;
  EXPECT_NE(notes.find("устройство tcp_big: порт TCP 70000 вне 1..65535; устройство не опрашивается"), std::string::npos)
      << notes;
  EXPECT_NE(notes.find("устройство client_big: порт TCP 65536 вне 1..65535; устройство не опрашивается"),
            std::string::npos);
  const bool ch_refused[] = {false, true, true};
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(c.Prozr_channels_arr[static_cast<size_t>(n)].Refused, ch_refused[n - 1]) << n;
  EXPECT_NE(notes.find("прозрачный канал 2 (Com1:): порт 70000 вне 1..65535; канал не открывается"), std::string::npos)
      << notes;
  // Five groups, three tags, three devices and two channels, each with one note.
  EXPECT_EQ(res.notes.size(), 5u + 3u + 3u + 2u) << notes;
}

TEST(MbNumbering, RunningSequenceOfDevicesGroupsAndTags) {
  TModbusCfg c;
  // Builds a device with one group per entry, each holding that many tags. No poll periods are
  // pushed, as numbering does not use them.
  auto dev = [](std::vector<int> tag_counts) {
    TModBus_dev d = PlainDevice("d");
    for (int n : tag_counts) {
      TREG_MB g;
      g.TagS.resize(static_cast<size_t>(n) + 1);
      g.Kol_TagS = n;
      d.Group_of_REG.push_back(g);
      ++d.Kol_Groups_REG_MB;
    }
    return d;
  };
  AddDevice(c, dev({3, 0}));
  AddDevice(c, dev({2}));
  // Traced from the checks below. Device 1's Poz_Alarm is 101, and its first group's tags run
  // 103..105. Its empty second group starts at 107 and ends at 106, one below its start. Device
  // 2's Poz_Alarm is 108, and its group's two tags run 110..111.
  Numerate_modbus_values(c);
  const TModBus_dev& a = c.Modbus_devs_arr[1];
  const TModBus_dev& b = c.Modbus_devs_arr[2];
  EXPECT_EQ(a.Poz_Alarm, 101);
  EXPECT_EQ(a.Group_of_REG[1].Nachal_NOMER_REG, 103);
  EXPECT_EQ(a.Group_of_REG[1].Konec_NOMER_REG, 105);
  EXPECT_EQ(a.Group_of_REG[1].TagS[1].Nomer_IN_Values, 103);
  EXPECT_EQ(a.Group_of_REG[1].TagS[3].Nomer_IN_Values, 105);
  EXPECT_EQ(a.Group_of_REG[2].Nachal_NOMER_REG, 107);
  EXPECT_EQ(a.Group_of_REG[2].Konec_NOMER_REG, 106);
  EXPECT_EQ(b.Poz_Alarm, 108);
  EXPECT_EQ(b.Group_of_REG[1].Nachal_NOMER_REG, 110);
  EXPECT_EQ(b.Group_of_REG[1].Konec_NOMER_REG, 111);
  EXPECT_EQ(b.Group_of_REG[1].TagS[2].Nomer_IN_Values, 111);
}

}  // namespace
}  // namespace tamrel
