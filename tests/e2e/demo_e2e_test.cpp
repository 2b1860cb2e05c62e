// The demo project of examples/demo as a user runs it: the folder copied as it is (only its
// listening ports moved to free ones, in "Modbus.cfg" and the OPC UA client's address too), the real executable started on it,
// an IEC 104 master on its signal list. Every point of that list starts invalid, but those of
// tags polled from the gateway's own Modbus slave; every IEC 104 command and set-point address
// it configures, and every Modbus write that reaches one of its tags, must come back to the
// master as that point's new value, and as the new value of every point polled from that
// tag's register; at the end no point is left invalid. What the project holds is read from
// the copy itself, so the demo cannot drift from this. At the end the log and watchdog pages
// show the switches and counters of its plug-in, OPC UA client and polling.
#include <errno.h>
#include <modbus.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/codepage.h"
#include "core/config.h"
#include "core/gpr_reader.h"
#include "core/tag.h"
#include "core/value_path_internal.h"
#include "modbus/mb_cfg.h"
#include "scripts/formula.h"
#include "tests/e2e/demo_copy.h"
#include "tests/support/gateway_process.h"
#include "tests/support/http_client.h"
#include "tests/support/iec104_master.h"
#include "tests/support/tempdir.h"

namespace tamrel {
namespace {

namespace m = test::m104;
using test::Iec104Master;

// One way a value reaches a point: an IEC 104 command or set-point to `address`, or a Modbus
// write (register `address` of a tag with that encoding, or coil `address`).
struct Input {
  enum Kind { SingleCommand, DoubleCommand, Setpoint, Registers, Coil } kind;
  int address;
  int type4 = 0;
  std::string via;  // the tag the Modbus write goes to
};

struct DemoPoint {
  std::string tag;
  uint32_t ioa = 0;
  bool discrete = false;
  bool dbl = false;
  std::string formula;
  std::vector<Input> inputs;
  // A point polled from the gateway's own slave: the points whose value reaches it through
  // their tag's register, and how that register holds a value.
  bool polled = false;
  int source_code = 0;
  std::string source;  // the tag the inputs reach: the point's own, or the polled register's
  // A plug-in tag its plug-in reports by itself all the time ("live" in the slot's
  // configuration text): it is watched changing instead of written to.
  bool live = false;
  // An OPC UA client tag: its value makes a round trip through an OPC UA server.
  bool remote = false;
};

// True when the configuration text of the scripted plug-in reports tag `name` by itself.
bool PluginReportsLive(const std::string& conf, const std::string& name) {
  size_t pos = 0;
  while (pos <= conf.size()) {
    size_t end = conf.find(';', pos);
    if (end == std::string::npos) end = conf.size();
    std::istringstream words(conf.substr(pos, end - pos));
    std::string word, tag;
    if (words >> word >> tag && word == "live" && tag == name) return true;
    pos = end + 1;
  }
  return false;
}

// The points of the IEC 104 signal list and every way a value reaches each, from the project
// and "Modbus.cfg".
std::vector<DemoPoint> PointsOf(const CoreContext& core, const TProjectConfig& cfg, const TModbusCfg& mb) {
  std::vector<DemoPoint> out;
  const auto entry_of = [&](const std::string& name) -> const TMBConnections* {
    for (const auto* table : {&cfg.MB_connections_TS, &cfg.MB_connections_TIT})
      for (size_t i = 1; i < table->size(); ++i)
        if ((*table)[i].Name_Perem == name) return &(*table)[i];
    return nullptr;
  };
  // Every way a value reaches tag `name`.
  const auto inputs_of = [&](const std::string& name, bool discrete) {
    std::vector<Input> inputs;
    const int n = core.FindTag(name);
    const TMBConnections* e = entry_of(name);
    if (n > 0 && e && e->ADDR_TU_IEC104 != 0) {
      const bool dbl = discrete && core.Tx_arr[n].IEC_Type_TS >= 2;
      inputs.push_back({discrete ? (dbl ? Input::DoubleCommand : Input::SingleCommand) : Input::Setpoint,
                        e->ADDR_TU_IEC104, 0, ""});
    }
    // Modbus writes to this tag, and coil writes to tags whose commands go to it.
    for (int k = 1; k <= core.Kol_tx; ++k) {
      const Tx2& t = core.Tx_arr[k];
      const int dir = t.Napravl_retrans_IEC_or_ModBus;
      if (dir != 0 && dir != 2) continue;
      const bool own = k == n;
      if (!own && t.Tag_for_TU != name) continue;
      if (t.MB_TypeReg == 0) inputs.push_back({Input::Coil, t.MB_NomerReg, 0, t.perem});
      if (t.MB_TypeReg == 4 && own) inputs.push_back({Input::Registers, t.MB_NomerReg, t.MB_Type4xxxx, t.perem});
    }
    return inputs;
  };
  // The slave's tag whose register a polled device tag reads (0 when it reads none).
  const auto source_of = [&](const Tx2& t) {
    if (t.slot != kSlotDevice || !cfg.MB_slave_tcp1_on) return 0;
    for (int d = 1; d <= mb.Kol_Modbus_devs; ++d) {
      const TModBus_dev& dev = mb.Modbus_devs_arr[static_cast<size_t>(d)];
      if (dev.Name != t.AppName || dev.IP_adress != "127.0.0.1" || dev.PortTCP != cfg.MB_slave_tcp1_port) continue;
      for (int g = 1; g <= dev.Kol_Groups_REG_MB; ++g) {
        const TREG_MB& grp = dev.Group_of_REG[static_cast<size_t>(g)];
        for (int j = 1; j <= grp.Kol_TagS; ++j) {
          if (grp.TagS[static_cast<size_t>(j)].Name_Tag != t.TopicName) continue;
          const int type = grp.Type_OF_REG == 3 ? 4 : grp.Type_OF_REG;
          for (int k = 1; k <= core.Kol_tx; ++k) {
            const Tx2& s = core.Tx_arr[k];
            const int dir = s.Napravl_retrans_IEC_or_ModBus;
            if ((dir == 0 || dir == 2) && s.MB_TypeReg == type &&
                s.MB_NomerReg == grp.TagS[static_cast<size_t>(j)].Nomer_Regist - 1)
              return k;
          }
        }
      }
    }
    return 0;
  };
  auto add = [&](const std::vector<TMBConnections>& table, int count, bool discrete) {
    for (int i = 1; i <= count; ++i) {
      const TMBConnections& e = table[static_cast<size_t>(i)];
      if (e.Not_USE_104 || e.Nomer_Reg <= 0 || e.Name_Perem.empty()) continue;
      DemoPoint p;
      p.tag = e.Name_Perem;
      p.ioa = static_cast<uint32_t>(e.Nomer_Reg);
      p.discrete = discrete;
      const int n = core.FindTag(e.Name_Perem);
      int from = n;
      if (n > 0) {
        if (const int src = source_of(core.Tx_arr[n])) {
          p.polled = true;
          p.source_code = core.Tx_arr[src].MB_Type4xxxx;
          from = src;
        }
      }
      if (from > 0) {
        const Tx2& t = core.Tx_arr[from];
        const int plugin_slot = t.slot - 200;
        if (plugin_slot >= 1 && plugin_slot <= kMaxPlugins &&
            PluginReportsLive(cfg.Plugins_conf_str[static_cast<size_t>(plugin_slot)], t.TopicName)) {
          p.live = true;
          p.source = t.perem;
          out.push_back(p);
          continue;
        }
        p.source = t.perem;
        p.remote = t.slot == kSlotOpcUaClient;
        p.dbl = discrete && t.IEC_Type_TS >= 2;
        if (HasFormulaStep(t)) p.formula = t.Formula;
        p.inputs = inputs_of(t.perem, discrete);
      }
      out.push_back(p);
    }
  };
  add(cfg.MB_connections_TS, cfg.Kol_MB_connections_TS, true);
  add(cfg.MB_connections_TIT, cfg.Kol_MB_connections_TIT, false);
  return out;
}

// The value a polled point reads back from a register of that code that holds v.
double ReadBack(int code, double v) {
  switch (code) {
    case 0: return std::clamp(std::nearbyint(v), 0.0, 65535.0);
    case 1: return std::clamp(std::nearbyint(v), -32768.0, 32767.0);
    default: return v;
  }
}

// The registers a Modbus master writes for the value v in a tag's encoding (words as the
// master sees them).
std::vector<uint16_t> Encode(int type4, double v) {
  const auto i = static_cast<int64_t>(v);
  float f = static_cast<float>(v);
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  auto swap = [](uint32_t w) { return static_cast<uint16_t>(((w & 0xFF) << 8) | ((w >> 8) & 0xFF)); };
  switch (type4) {
    case 0:
    case 1: return {static_cast<uint16_t>(i)};
    case 2:
    case 3: return {static_cast<uint16_t>(i & 0xFFFF), static_cast<uint16_t>((i >> 16) & 0xFFFF)};
    case 4: return {static_cast<uint16_t>(i + 32768)};
    case 5: return {static_cast<uint16_t>(bits & 0xFFFF), static_cast<uint16_t>(bits >> 16)};
    case 6: return {swap(bits >> 16), swap(bits & 0xFFFF)};
    default: return {};
  }
}

const char* KindName(Input::Kind k) {
  switch (k) {
    case Input::SingleCommand: return "single command";
    case Input::DoubleCommand: return "double command";
    case Input::Setpoint: return "set-point";
    case Input::Registers: return "Modbus registers";
    case Input::Coil: return "Modbus coil";
  }
  return "";
}

bool IsGiTerm(const m::Apdu& a) {
  return a.asdu && a.asdu->type == m::C_IC_NA_1 && a.asdu->cause == m::COT_ACTTERM;
}

// The interrogated objects of one general interrogation.
std::vector<std::pair<uint32_t, m::InfoObject>> Interrogate(Iec104Master& mst, int ca) {
  std::vector<std::pair<uint32_t, m::InfoObject>> out;
  EXPECT_TRUE(mst.interrogation(static_cast<uint16_t>(ca)));
  for (const auto& f : mst.collect(IsGiTerm, 5000))
    if (f.asdu && f.asdu->cause == m::COT_INROGEN)
      for (const auto& o : f.asdu->objects) out.emplace_back(o.ioa, o);
  EXPECT_FALSE(mst.timed_out()) << "no interrogation termination";
  return out;
}

TEST(DemoProject, EveryPointOfItsIec104ListComesBackFromItsCommandsAndModbusWrites) {
  test::TempProgramDir dir;
  // Its own project, with the listening ports it enables moved to free ones.
  test::DemoCopy demo;
  ASSERT_TRUE(test::CopyDemoProject(std::filesystem::path(TAMREL_SOURCE_DIR) / "examples" / "demo", dir, demo));
  const TProjectConfig& cfg = demo.cfg;
  ASSERT_TRUE(cfg.IEC104_slave_enabled);
  const uint16_t iec_port = demo.iec104_port, mb_port = demo.modbus_port, web_port = demo.web_port;
  TModbusCfg mb_cfg;
  if (dir.Exists("Modbus.cfg")) LoadModbusCfgBytes(dir.Read("Modbus.cfg"), mb_cfg);
  // The project as it now runs, to find the polled points.
  auto core = std::make_unique<CoreContext>();
  TProjectConfig moved;
  ASSERT_FALSE(LoadMainGprBytes(*core, moved, dir.Read("main.gpr"), false).error);

  const std::vector<DemoPoint> points = PointsOf(*core, moved, mb_cfg);
  ASSERT_FALSE(points.empty());
  const int ca = cfg.StationAddress;

  test::GatewayProcess gw(test::TamrelBinary(), dir.path());
  ASSERT_TRUE(gw.Start()) << gw.Log();
  ASSERT_EQ(gw.Log().find("Ошибка Открытия порта 104_S"), std::string::npos) << gw.Log();

  Iec104Master mst;
  mst.set_ack_policy(Iec104Master::AckPolicy::AfterW, cfg.IEC104_w, 1000);  // well within t1
  ASSERT_TRUE(mst.connect(iec_port));
  ASSERT_TRUE(mst.startdt());
  ASSERT_TRUE(mst.wait_for([](const m::Apdu& a) { return a.kind == m::FrameKind::U && a.ucode == m::STARTDT_CON; }, 3000));
  // Before any command every point of the list is there and invalid.
  auto gi = Interrogate(mst, ca);
  EXPECT_EQ(gi.size(), points.size());
  for (const auto& [ioa, o] : gi) {
    bool polled = false;
    for (const DemoPoint& p : points) polled = polled || (p.ioa == ioa && p.polled);
    // A polled point may already hold what its register held at start.
    if (!polled) {
      EXPECT_EQ(o.quality & 0x80, 0x80) << "IOA " << ioa << " valid at start";
    }
  }

  using ModbusPtr = std::unique_ptr<modbus_t, void (*)(modbus_t*)>;
  ModbusPtr mb(cfg.MB_slave_tcp1_on ? modbus_new_tcp("127.0.0.1", mb_port) : nullptr, [](modbus_t* c) {
    if (!c) return;
    modbus_close(c);
    modbus_free(c);
  });
  if (mb) {
    modbus_set_slave(mb.get(), ca);
    modbus_set_response_timeout(mb.get(), 2, 0);
    ASSERT_EQ(modbus_connect(mb.get()), 0) << modbus_strerror(errno);
  }

  double next = 20;  // values of measurements: one new value per write
  std::map<std::string, double> given;  // the value each commanded tag was last given
  for (const DemoPoint& p : points) {
    SCOPED_TRACE(p.tag + ", IOA " + std::to_string(p.ioa));
    if (p.live) {
      // Two spontaneous values, the second unlike the first.
      std::optional<double> first;
      auto changed = [&](const m::Apdu&) {
        const Iec104Master::Point* pt = mst.point(p.ioa);
        if (!pt || pt->cause != m::COT_SPONT || pt->quality != 0) return false;
        if (!first) first = pt->value;
        return pt->value != *first;
      };
      EXPECT_TRUE(mst.wait_for(changed, 5000).has_value()) << "the plug-in's value does not change";
      continue;
    }
    EXPECT_FALSE(p.inputs.empty()) << "no command, set-point or Modbus write reaches this point";
    if (p.remote) {
      // An OPC UA client point takes commands once its link is up and its first value has
      // told the client the node's type.
      auto valid = [&](const m::Apdu&) {
        const Iec104Master::Point* pt = mst.point(p.ioa);
        return pt && pt->quality == 0;
      };
      EXPECT_TRUE(valid(m::Apdu{}) || mst.wait_for(valid, 30000).has_value()) << "the client's point has no value";
    }
    for (const Input& in : p.inputs) {
      SCOPED_TRACE(std::string(KindName(in.kind)) + " " + std::to_string(in.address) +
                   (in.via.empty() ? "" : " (" + in.via + ")"));
      // Discrete points go on and off again; a measurement takes a fresh value.
      std::vector<double> sent = p.discrete ? std::vector<double>{1, 0} : std::vector<double>{next};
      if (in.kind == Input::Setpoint) sent[0] += 0.5;
      next += 7;
      for (double v : sent) {
        if (p.polled && given.count(p.source)) {
          // The line has read what the register holds now, so the next value is a change.
          const double now = p.discrete ? given[p.source] : ReadBack(p.source_code, given[p.source]);
          auto caught_up = [&](const m::Apdu&) {
            const Iec104Master::Point* pt = mst.point(p.ioa);
            return pt && pt->quality == 0 && std::abs(pt->value - now) < 1e-4 * (1 + std::abs(now));
          };
          EXPECT_TRUE(caught_up(m::Apdu{}) || mst.wait_for(caught_up, 5000).has_value());
        }
        // Counted before the send: a polled point may change before the command is confirmed.
        const int before = mst.point(p.ioa) ? mst.point(p.ioa)->updates : 0;
        bool ok = false;
        uint8_t command = 0;
        switch (in.kind) {
          case Input::SingleCommand:
            command = m::C_SC_NA_1;
            ok = mst.single_command(static_cast<uint16_t>(ca), static_cast<uint32_t>(in.address), v != 0, false);
            break;
          case Input::DoubleCommand:
            command = m::C_DC_NA_1;
            ok = mst.double_command(static_cast<uint16_t>(ca), static_cast<uint32_t>(in.address), v != 0 ? 2 : 1, false);
            break;
          case Input::Setpoint:
            command = m::C_SE_NC_1;
            ok = mst.setpoint_float(static_cast<uint16_t>(ca), static_cast<uint32_t>(in.address), static_cast<float>(v), false);
            break;
          case Input::Registers: {
            ASSERT_TRUE(mb) << "no Modbus TCP slave";
            const std::vector<uint16_t> regs = Encode(in.type4, v);
            ok = modbus_write_registers(mb.get(), in.address, static_cast<int>(regs.size()), regs.data()) ==
                 static_cast<int>(regs.size());
            break;
          }
          case Input::Coil:
            ASSERT_TRUE(mb) << "no Modbus TCP slave";
            ok = modbus_write_bit(mb.get(), in.address, v != 0 ? 1 : 0) == 1;
            break;
        }
        ASSERT_TRUE(ok) << "not sent: " << modbus_strerror(errno);
        if (command) {
          auto con = mst.wait_for([&](const m::Apdu& a) { return a.asdu && a.asdu->type == command && a.asdu->cause == m::COT_ACTCON; }, 3000);
          ASSERT_TRUE(con.has_value()) << "not confirmed";
          EXPECT_FALSE(con->asdu->negative);
        }
        double want = v;
        if (p.dbl) want = v != 0 ? 2 : 1;
        if (!p.formula.empty()) {
          ASSERT_TRUE(EvaluateFormula(p.formula, v, nullptr, want));
        }
        given[p.source] = p.dbl ? v : want;
        // One polling pass later, the register's value.
        if (p.polled && !p.discrete) want = ReadBack(p.source_code, want);
        auto came_back = [&](const m::Apdu&) {
          const Iec104Master::Point* pt = mst.point(p.ioa);
          return pt && pt->updates > before && pt->cause == m::COT_SPONT && pt->quality == 0 &&
                 std::abs(pt->value - want) < 1e-4 * (1 + std::abs(want));
        };
        EXPECT_TRUE(mst.wait_for(came_back, p.polled ? 5000 : p.remote ? 10000 : 3000).has_value())
            << "value " << v << " did not come back as " << want;
      }
    }
  }
  // No point is left invalid.
  gi = Interrogate(mst, ca);
  EXPECT_EQ(gi.size(), points.size());
  for (const auto& [ioa, o] : gi) EXPECT_EQ(o.quality, 0) << "IOA " << ioa;
  EXPECT_TRUE(mst.errors().empty()) << mst.errors().front();
  mst.close();
  if (web_port) {
    // The switches and counters of the running plug-in, OPC UA client and polling, as the
    // log and watchdog pages show them.
    const std::string log = Cp1251ToUtf8(test::HttpRequest(web_port, "GET", "/log.php").body);
    if (cfg.Kol_opc_ua_clients > 0) {
      EXPECT_NE(log.find(">Включить лог OPC UA клиент<"), std::string::npos) << log;
    }
    if (mb_cfg.Kol_Modbus_devs > 0) {
      EXPECT_NE(log.find(">Включить Лог ModBus-Master<"), std::string::npos) << log;
    }
    const std::string wd = test::HttpRequest(web_port, "GET", "/wd.php?P_in").body;
    // The plug-in slots that the project's tags use (the demo has a library for each).
    std::set<int> plugin_slots;
    for (int n = 1; n <= core->Kol_tx.load(); ++n)
      if (core->Tx_arr[n].slot >= kSlotPluginFirst && core->Tx_arr[n].slot <= kSlotPluginLast)
        plugin_slots.insert(core->Tx_arr[n].slot);
    const std::pair<const char*, size_t> arrays[] = {{"\"opc_ua_clients\":[", cfg.Kol_opc_ua_clients},
                                                     {"\"plugins\":[", plugin_slots.size()}};
    for (const auto& [member, count] : arrays) {
      SCOPED_TRACE(member);
      const size_t from = wd.find(member);
      ASSERT_NE(from, std::string::npos) << wd;
      const size_t begin = from + std::strlen(member);
      std::stringstream items(wd.substr(begin, wd.find(']', begin) - begin));
      size_t seen = 0;
      // Every counter ("n") has moved since the start.
      for (std::string item; std::getline(items, item, ',');) {
        ++seen;
        const size_t q = item.find('"');
        ASSERT_NE(q, std::string::npos) << wd;
        EXPECT_GT(std::stoll(item.substr(q + 1)), 0) << wd;
      }
      EXPECT_EQ(seen, count) << wd;
    }
  }
  gw.StopCleanly();

  // What the demo archived meanwhile (the stop writes whatever was still queued): a change
  // file for every measured tag marked for it, a journal line for every single point marked
  // for the journal when it went off again.
  const std::string journal = Cp1251ToUtf8(dir.Read(dir.FindBelow("history", "reg.txt")));
  for (const DemoPoint& p : points) {
    SCOPED_TRACE(p.tag);
    const Tx2& t = core->Tx_arr[core->FindTag(p.tag)];
    if (!p.discrete && t.Arch_Izmen) {
      EXPECT_FALSE(dir.FindBelow("history", p.tag + ".dtx").empty());
    }
    if (p.discrete && !p.dbl && t.Arch_Ghurnal && !p.inputs.empty()) {
      const std::string line = t.Obj_Rus_Name + " " + t.Rus_name + " Отключение \r\n";
      EXPECT_NE(journal.find(line), std::string::npos) << journal;
    }
  }
}

// The node programs the gateway runs (the OPC UA server and client programs) that have started.
int NodeChildren(pid_t parent) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ..."
    const size_t close = line.rfind(')');
    if (close == std::string::npos || line.find("(node)") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) ++n;
  }
  return n;
}

TEST(DemoProject, CtrlCAtItsTerminalStopsItWithoutReportingItsOpcUaProgramsLost) {
  test::TempProgramDir dir;
  test::DemoCopy demo;
  ASSERT_TRUE(test::CopyDemoProject(std::filesystem::path(TAMREL_SOURCE_DIR) / "examples" / "demo", dir, demo));
  ASSERT_TRUE(demo.cfg.OPC_UA_srv_enabled);
  test::GatewayProcess gw(test::TamrelBinary(), dir.path());
  ASSERT_TRUE(gw.Start()) << gw.Log();
  // Both programs run: the server program and the client program of the connection to it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (NodeChildren(gw.pid()) < 2 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(NodeChildren(gw.pid()), 2);
  // The terminal's signal reaches the whole job; the gateway ends its programs itself.
  gw.StopCleanly(/*whole_group=*/true);
  EXPECT_EQ(gw.Log().find("cannot run"), std::string::npos) << gw.Log();
}

}  // namespace
}  // namespace tamrel
