// The worked example of the docs (docs/examples/site) as a site runs it: its listings in
// docs/site_example.md are its files; it loads without a line in "log_service.txt"; the real
// executable on a copy (its listening ports moved to free ones) polls a libmodbus Modbus TCP
// device as its meter and serves what the page says to an IEC 104 master and a Modbus master.
// And the project spoilt as sites spoil theirs: each mistake that leaves a source dead is one
// line at start, and the rest of the project is served.
#include <errno.h>
#include <modbus.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/codepage.h"
#include "core/config.h"
#include "core/gpr_reader.h"
#include "core/tag.h"
#include "modbus/mb_bind.h"
#include "modbus/mb_cfg.h"
#include "tests/modbus/mb_ref_server.h"
#include "tests/support/gateway_process.h"
#include "tests/support/iec104_master.h"
#include "tests/support/project_ports.h"
#include "tests/support/tempdir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
namespace m = test::m104;
using test::Iec104Master;
using test::JoinLines;
using test::SplitLines;

const fs::path kSource = TAMREL_SOURCE_DIR;
const fs::path kSite = kSource / "docs" / "examples" / "site";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in.good()) << p;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The lines of a file as the gateway reads them (windows-1251, every line ended by CR LF).
std::vector<std::string> FileLines(const fs::path& p) {
  std::vector<std::string> lines = SplitLines(Cp1251ToUtf8(ReadFile(p)));
  EXPECT_TRUE(!lines.empty() && lines.back().empty()) << p << " does not end with CR LF";
  if (!lines.empty()) lines.pop_back();
  return lines;
}

// The text column of the listing table below the heading: rows "| n | `text` | meaning |",
// numbered from 1 without a gap.
std::vector<std::string> Listing(const std::string& doc, const std::string& heading) {
  std::vector<std::string> out;
  const size_t at = doc.find("\n" + heading + "\n");
  EXPECT_NE(at, std::string::npos) << heading;
  if (at == std::string::npos) return out;
  size_t pos = at + heading.size() + 2;
  while (pos < doc.size()) {
    size_t end = doc.find('\n', pos);
    if (end == std::string::npos) end = doc.size();
    const std::string row = doc.substr(pos, end - pos);
    pos = end + 1;
    if (row.rfind("## ", 0) == 0) break;
    if (row.rfind("| ", 0) != 0 || row.find("---") != std::string::npos || row.rfind("| line", 0) == 0) continue;
    const size_t a = row.find(" | ");
    const size_t b = row.find(" | ", a + 3);
    EXPECT_EQ(row.substr(2, a - 2), std::to_string(out.size() + 1)) << row;
    std::string text = row.substr(a + 3, b - a - 3);
    if (text.size() >= 2 && text.front() == '`' && text.back() == '`') text = text.substr(1, text.size() - 2);
    if (text == " ") text.clear();  // an empty cell
    out.push_back(text);
  }
  return out;
}

TEST(SiteExample, TheListingsOfItsPageAreItsFiles) {
  const std::string doc = ReadFile(kSource / "docs" / "site_example.md");
  EXPECT_EQ(Listing(doc, "## `main.gpr`"), FileLines(kSite / "main.gpr"));
  EXPECT_EQ(Listing(doc, "## `Modbus.cfg`"), FileLines(kSite / "Modbus.cfg"));
}

TEST(SiteExample, LoadsWithoutALineInTheServiceLog) {
  test::TempProgramDir dir;
  auto core = std::make_unique<CoreContext>();
  TProjectConfig cfg;
  const TGprLoadResult r = LoadMainGpr(*core, cfg, (kSite / "main.gpr").string());
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(r.ended_early);
  EXPECT_TRUE(r.extended_block);
  EXPECT_EQ(core->Kol_tx.load(), 4);
  TModbusCfg mb;
  const TModbusCfgLoadResult m = LoadModbusCfg((kSite / "Modbus.cfg").string(), mb);
  EXPECT_TRUE(m.file_found);
  EXPECT_EQ(mb.Kol_Modbus_devs, 1);
  EXPECT_EQ(CheckPolledTags(mb, *core, true), std::vector<std::string>{});
  // U_ab and Q1 are polled from the meter, Meter1_link is its alarm tag.
  const TDeviceBindings b = BindDeviceTags(mb, *core);
  EXPECT_EQ(b[1].dev, 1);
  EXPECT_EQ(b[2].dev, 1);
  EXPECT_EQ(mb.Modbus_devs_arr[1].Poz_Alarm_tx, 3);
  EXPECT_FALSE(dir.Exists("log_service.txt")) << Cp1251ToUtf8(dir.Read("log_service.txt"));
}

// A copy of the example in `dir`, its listening ports moved to free ones and its meter to
// `meter_port`; `spoil` changes the copy's lines (main.gpr, Modbus.cfg) before they are
// written. Returns the moved IEC 104 and Modbus slave ports.
struct SitePorts {
  uint16_t iec = 0, mb = 0;
};
SitePorts CopySite(const test::TempProgramDir& dir, int meter_port,
                   const std::function<void(std::vector<std::string>&, std::vector<std::string>&)>& spoil = {}) {
  SitePorts p;
  std::vector<std::string> gpr = SplitLines(ReadFile(kSite / "main.gpr"));
  std::vector<std::string> cfg = SplitLines(ReadFile(kSite / "Modbus.cfg"));
  p.iec = test::FreePort();
  do p.mb = test::FreePort(); while (p.mb == p.iec);
  uint16_t web = 0;
  do web = test::FreePort(); while (web == p.iec || web == p.mb);
  EXPECT_TRUE(test::MovePort(gpr, [](const TProjectConfig& c) { return c.IEC104_port; }, p.iec));
  EXPECT_TRUE(test::MovePort(gpr, [](const TProjectConfig& c) { return c.MB_slave_tcp1_port; }, p.mb));
  EXPECT_TRUE(test::MovePort(gpr, [](const TProjectConfig& c) { return c.Web_port; }, web));
  test::MoveCfgPort(cfg, 5020, static_cast<uint16_t>(meter_port));
  if (spoil) spoil(gpr, cfg);
  dir.Write("main.gpr", JoinLines(gpr));
  if (!cfg.empty()) dir.Write("Modbus.cfg", JoinLines(cfg));
  return p;
}

constexpr uint16_t kCa = 1;
constexpr uint32_t kQ1 = 1, kLink = 2, kUab = 100, kPset = 102;

// A point of the master's image that is valid (with `value`, when given) or invalid.
std::function<bool(const m::Apdu&)> PointIs(const Iec104Master& mst, uint32_t ioa, bool valid,
                                            std::optional<double> value = std::nullopt) {
  return [&mst, ioa, valid, value](const m::Apdu&) {
    const Iec104Master::Point* pt = mst.point(ioa);
    if (!pt || ((pt->quality & 0x80) == 0) != valid) return false;
    return !value || std::abs(pt->value - *value) < 1e-4;
  };
}

// Whether `pred` holds on the master's image now or after one of the frames within ms (a
// frame that came while the test waited for another is in the image already).
bool Eventually(Iec104Master& mst, const std::function<bool(const m::Apdu&)>& pred, int ms) {
  return pred(m::Apdu{}) || mst.wait_for(pred, ms).has_value();
}

bool Connect(Iec104Master& mst, uint16_t port) {
  mst.set_ack_policy(Iec104Master::AckPolicy::AfterW, 8, 1000);
  return mst.connect(port) && mst.startdt() &&
         mst.wait_for([](const m::Apdu& a) { return a.kind == m::FrameKind::U && a.ucode == m::STARTDT_CON; }, 3000);
}

// A set-point to IOA 3102 is confirmed and comes back as P_set, IOA 102.
void ExpectSetpointServed(Iec104Master& mst, float v) {
  ASSERT_TRUE(mst.setpoint_float(kCa, 3102, v, false));
  auto con = mst.wait_for([](const m::Apdu& a) { return a.asdu && a.asdu->type == m::C_SE_NC_1 && a.asdu->cause == m::COT_ACTCON; }, 3000);
  ASSERT_TRUE(con.has_value()) << "set-point not confirmed";
  EXPECT_FALSE(con->asdu->negative);
  EXPECT_TRUE(Eventually(mst, PointIs(mst, kPset, true, v), 3000)) << "P_set did not come back";
}

// Lines of the service log that speak of the project files or of a failure.
std::vector<std::string> Complaints(const std::string& log) {
  std::vector<std::string> out;
  for (const std::string& l : SplitLines(log))
    if (l.find("main.gpr") != std::string::npos || l.find("Modbus.cfg") != std::string::npos ||
        l.find("Ошибка") != std::string::npos || l.find("IEC 104:") != std::string::npos)
      out.push_back(l.substr(std::min<size_t>(l.size(), 20)));  // without the time stamp
  return out;
}

TEST(SiteExample, ServesWhatItsPageSays) {
  test::TempProgramDir dir;
  auto meter = std::make_unique<test::MbRefServer>(std::vector<uint16_t>{2305, 0}, 8);
  const SitePorts ports = CopySite(dir, meter->port());
  test::GatewayProcess gw(test::TamrelBinary(), dir.path());
  ASSERT_TRUE(gw.Start()) << gw.Log();

  Iec104Master mst;
  ASSERT_TRUE(Connect(mst, ports.iec));
  // The polled points are valid from the first polling cycle (its two groups read in turn).
  EXPECT_TRUE(Eventually(mst, PointIs(mst, kUab, true, 230.5), 5000)) << "U_ab not polled";
  EXPECT_TRUE(Eventually(mst, PointIs(mst, kQ1, true, 0), 5000)) << "Q1 not polled";
  mst.clear_image();
  ASSERT_TRUE(mst.interrogation(kCa));
  std::set<uint32_t> seen;
  for (const auto& f : mst.collect([](const m::Apdu& a) { return a.asdu && a.asdu->type == m::C_IC_NA_1 && a.asdu->cause == m::COT_ACTTERM; }, 5000))
    if (f.asdu && f.asdu->cause == m::COT_INROGEN)
      for (const auto& o : f.asdu->objects) {
        seen.insert(o.ioa);
        EXPECT_EQ(f.asdu->type, o.ioa < 100 ? m::M_SP_NA_1 : m::M_ME_NC_1) << o.ioa;
      }
  EXPECT_EQ(seen, (std::set<uint32_t>{kQ1, kLink, kUab, kPset}));
  EXPECT_TRUE(PointIs(mst, kUab, true, 230.5)(m::Apdu{}));
  EXPECT_TRUE(PointIs(mst, kQ1, true, 0)(m::Apdu{}));
  EXPECT_TRUE(PointIs(mst, kLink, true, 0)(m::Apdu{}));
  EXPECT_TRUE(PointIs(mst, kPset, false)(m::Apdu{}));

  // The command to IOA 2001 is written to the meter's coil 1 and comes back from it.
  ASSERT_TRUE(mst.single_command(kCa, 2001, true, false));
  auto con = mst.wait_for([](const m::Apdu& a) { return a.asdu && a.asdu->type == m::C_SC_NA_1 && a.asdu->cause == m::COT_ACTCON; }, 3000);
  ASSERT_TRUE(con.has_value());
  EXPECT_FALSE(con->asdu->negative);
  EXPECT_TRUE(Eventually(mst, PointIs(mst, kQ1, true, 1), 5000)) << "Q1 did not come back from the meter";
  EXPECT_EQ(mst.point(kQ1)->type, m::M_SP_TB_1);
  bool coil = false;
  meter->With([&](void* map) { coil = static_cast<modbus_mapping_t*>(map)->tab_bits[0] == 1; });
  EXPECT_TRUE(coil);
  ExpectSetpointServed(mst, 42.5f);
  EXPECT_EQ(mst.point(kPset)->type, m::M_ME_TF_1);

  // The Modbus slave: U_ab a float at 100-101, low word first; P_set rounded at 102; Q1 and
  // the link alarm at discrete inputs 1 and 2.
  modbus_t* mb = modbus_new_tcp("127.0.0.1", ports.mb);
  ASSERT_NE(mb, nullptr);
  modbus_set_slave(mb, kCa);
  ASSERT_EQ(modbus_connect(mb), 0) << modbus_strerror(errno);
  uint16_t regs[3] = {};
  uint8_t inputs[2] = {};
  EXPECT_EQ(modbus_read_registers(mb, 100, 3, regs), 3) << modbus_strerror(errno);
  EXPECT_EQ(modbus_read_input_bits(mb, 1, 2, inputs), 2) << modbus_strerror(errno);
  modbus_close(mb);
  modbus_free(mb);
  const uint32_t bits = regs[0] | static_cast<uint32_t>(regs[1]) << 16;
  float uab;
  std::memcpy(&uab, &bits, sizeof uab);
  EXPECT_FLOAT_EQ(uab, 230.5f);
  EXPECT_EQ(regs[2], 42);
  EXPECT_EQ(inputs[0], 1);
  EXPECT_EQ(inputs[1], 0);

  // The meter gone: its link alarm on and the values of the group that went unanswered
  // invalid (the other group's follow when the meter is tried again, 5 s later).
  meter.reset();
  EXPECT_TRUE(Eventually(
      mst,
      [&](const m::Apdu& a) {
        return PointIs(mst, kLink, true, 1)(a) && (PointIs(mst, kQ1, false)(a) || PointIs(mst, kUab, false)(a));
      },
      8000))
      << "no link alarm, or the meter's values still valid";
  EXPECT_TRUE(mst.errors().empty()) << mst.errors().front();
  mst.close();
  EXPECT_EQ(Complaints(gw.Log()), std::vector<std::string>{}) << gw.Log();
  gw.StopCleanly();
}

// The mistakes a site makes in its project files, each a line at start.
struct Spoilt {
  const char* what;
  std::function<void(std::vector<std::string>& gpr, std::vector<std::string>& cfg)> spoil;
  std::vector<std::string> lines;  // the lines the log must hold once each (without their time)
  bool meter_polled;               // the tags of the meter are served all the same
};

// The first line of `lines` that is `text`, as an index, checked.
size_t IndexOf(const std::vector<std::string>& lines, const std::string& text) {
  const auto it = std::find(lines.begin(), lines.end(), text);
  EXPECT_NE(it, lines.end()) << text;
  return static_cast<size_t>(it - lines.begin());
}

// The line (from 1) of the first Russian letter of a file of the example.
int FirstRussianLine(const fs::path& p) {
  const std::vector<std::string> lines = SplitLines(ReadFile(p));
  for (size_t i = 0; i < lines.size(); ++i)
    for (unsigned char c : lines[i])
      if (c >= 0x80) return static_cast<int>(i) + 1;
  return 0;
}

std::string Utf8Line(const char* file, const fs::path& p) {
  return std::string(file) + ": файл похож на UTF-8 (строка " + std::to_string(FirstRussianLine(p)) +
         "), а читается как windows-1251: русские буквы в именах искажены";
}

std::vector<std::string> Reencoded(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) out.push_back(Cp1251ToUtf8(l));
  return out;
}

TEST(SiteExample, EachMistakeThatLeavesASourceDeadIsOneLineAndTheRestIsServed) {
  const Spoilt rows[] = {
      {"main.gpr in UTF-8, a tag name given twice, Modbus.cfg naming another device",
       [](std::vector<std::string>& gpr, std::vector<std::string>& cfg) {
         gpr[IndexOf(gpr, "Meter1_link")] = "Q1";  // tag 3 takes the name of tag 2
         gpr = Reencoded(gpr);
         cfg[IndexOf(cfg, "Meter1")] = "Meter2";
       },
       {Utf8Line("main.gpr", kSite / "main.gpr"), "main.gpr: имя тега Q1 у тегов 2, 3: по имени находится тег 2",
        // the renamed tag still feeds its point, which the signal list names otherwise
        "IEC 104: signal Meter1_link at address 2 is fed by tag Q1",
        "Modbus.cfg: устройства Meter1 нет в файле: опрашиваемых тэгов 3 (первый U_ab), они не получают значений"},
       false},
      {"no Modbus.cfg",
       [](std::vector<std::string>&, std::vector<std::string>& cfg) { cfg.clear(); },
       {"Modbus.cfg: файла нет: опрашиваемых тэгов 3 (первый U_ab), они не получают значений"},
       false},
      {"Modbus.cfg in UTF-8, naming the register tag otherwise",
       [](std::vector<std::string>&, std::vector<std::string>& cfg) {
         cfg[IndexOf(cfg, "U_ab")] = "Uab";
         cfg = Reencoded(cfg);
       },
       {Utf8Line("Modbus.cfg", kSite / "Modbus.cfg"),
        "Modbus.cfg: тэг U_ab: у устройства Meter1 нет тэга регистра U_ab; тэг не получает значений"},
       true},
  };
  for (const Spoilt& row : rows) {
    SCOPED_TRACE(row.what);
    test::TempProgramDir dir;
    test::MbRefServer meter(std::vector<uint16_t>{2305, 0}, 8);
    const SitePorts ports = CopySite(dir, meter.port(), row.spoil);
    test::GatewayProcess gw(test::TamrelBinary(), dir.path());
    ASSERT_TRUE(gw.Start()) << gw.Log();
    Iec104Master mst;
    ASSERT_TRUE(Connect(mst, ports.iec));
    ExpectSetpointServed(mst, 7.5f);
    if (row.meter_polled) {
      EXPECT_TRUE(Eventually(mst, PointIs(mst, kQ1, true, 0), 5000)) << "Q1 not polled";
    }
    mst.close();
    const std::string log = gw.Log();
    gw.StopCleanly();
    EXPECT_EQ(Complaints(log), row.lines) << log;
  }
}

}  // namespace
}  // namespace tamrel
