// The whole road through the real executable: a project written with the project builder, the
// gateway started on it, values entered over Modbus TCP and restored at start, served to
// independent IEC 104 masters over the listening socket and over the outgoing IEC 104 link.
// Every test runs its own gateway process (the IEC 104 master records are per process).
#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>
#include <modbus.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/codepage.h"
#include "core/datetime.h"
#include "core/numfmt.h"
#include "core/tag.h"
#include "tests/support/gateway_process.h"
#include "tests/support/gpr_builder.h"
#include "tests/support/iec101_master.h"
#include "tests/support/iec104_master.h"
#include "tests/support/modbus_cfg_builder.h"
#include "tests/support/pty.h"
#include "tests/support/net.h"
#include "tests/support/serial_pacer.h"
#include "tests/modbus/mb_ref_server.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace tamrel {
namespace {

namespace m = test::m104;
using namespace std::chrono_literals;
using test::FreePort;
using test::Iec104Master;
using test::Listening;
constexpr int kCa = 5;  // station address: IEC 104 common address and Modbus unit id

// The tags of the test project: IOA (and Modbus address), kind, command address, the value
// the gateway restores at start ("" for none).
struct ProjTag {
  const char* name;
  int addr;
  enum Kind { Single, Double, PairDirect, PairInverse, Measure } kind;
  int command;
  int type4;
  const char* start_value;
  const char* inverse = "";  // the inverse tag of a pair's direct tag
};
// The source time of the restored values.
TDateTime SavedSourceTime() { return EncodeDateTime(2026, 3, 4, 5, 6, 7, 0); }
// Command addresses.
constexpr int kTuSingle = 5101, kTuDouble = 5201, kTuSetpoint = 5302;
const ProjTag kTags[] = {
    {"sp_on", 101, ProjTag::Single, kTuSingle, 0, "1"},
    {"sp_off", 102, ProjTag::Single, 0, 0, "0"},
    {"sp_bad", 103, ProjTag::Single, 0, 0, "??"},
    {"dp", 201, ProjTag::Double, kTuDouble, 0, "1"},
    // Double points of two tags: on, off, both on, neither.
    {"q_on", 202, ProjTag::PairDirect, 0, 0, "1", "q_off"},
    {"q_off", 202, ProjTag::PairInverse, 0, 0, "0"},
    {"q2_on", 203, ProjTag::PairDirect, 0, 0, "0", "q2_off"},
    {"q2_off", 203, ProjTag::PairInverse, 0, 0, "1"},
    {"q3_on", 204, ProjTag::PairDirect, 0, 0, "1", "q3_off"},
    {"q3_off", 204, ProjTag::PairInverse, 0, 0, "1"},
    {"q4_on", 205, ProjTag::PairDirect, 0, 0, "0", "q4_off"},
    {"q4_off", 205, ProjTag::PairInverse, 0, 0, "0"},
    {"me", 301, ProjTag::Measure, 0, 0, "12.5"},
    {"me_set", 302, ProjTag::Measure, kTuSetpoint, 0, "0"},
    {"never", 303, ProjTag::Measure, 0, 0, ""},
    {"reg_u", 40, ProjTag::Measure, 0, 0, "0"},  // unsigned 16 bit register
    {"reg_s", 41, ProjTag::Measure, 0, 1, "0"},  // signed 16 bit register
    {"reg_f", 42, ProjTag::Measure, 0, 5, "0"},  // float in registers 42 and 43
};

struct GatewayOptions {
  bool ts_without_time = false;
  bool tit_without_time = false;
  bool white_list_on = false;
  std::vector<std::string> white_list;
  uint16_t reverse_link_port = 0;  // outgoing IEC 104 link to 127.0.0.1:port when set
  int t2 = 10;                     // IEC104_t2, seconds
  // Adds to the project and the program folder before the gateway starts.
  std::function<void(test::GprBuilder&, const test::TempProgramDir&)> prepare;
  std::string iec101_port;         // one IEC 101 channel on this serial device when set
};

// One gateway process on a generated project in its own program folder.
class Gateway {
 public:
  explicit Gateway(const GatewayOptions& o = {})
      : iec_port_(FreePort()), mb_port_(FreePort()) {
    while (mb_port_ == iec_port_) mb_port_ = FreePort();
    test::GprBuilder b;
    TProjectConfig& c = b.cfg;
    c.StationAddress = kCa;
    c.IEC104_slave_enabled = true;
    c.IEC104_port = iec_port_;
    c.IEC104_w = 8;
    c.IEC104_k = 12;
    c.IEC104_t0 = 30;
    c.IEC104_t1 = 15;
    c.IEC104_t2 = o.t2;
    c.IEC104_t3 = 20;
    c.IEC104_TS_without_time = o.ts_without_time;
    c.IEC104_TIT_without_time = o.tit_without_time;
    c.MB_slave_tcp1_on = true;
    c.MB_slave_tcp1_port = mb_port_;
    c.IP_white_list_enabled = o.white_list_on;
    for (const auto& a : o.white_list) c.IP_white_list.push_back({a, "test"});
    if (o.reverse_link_port) {
      c.Client_iec_104_on = true;
      c.Client_iec_104_host = "127.0.0.1";
      c.Client_iec_104_port = o.reverse_link_port;
    }
    std::string saved;
    const std::string when = FormatNumber(SavedSourceTime());
    for (const ProjTag& pt : kTags) {
      test::GprTag t;
      t.perem = pt.name;
      t.Rus_name = pt.name;
      t.slot = kSlotInternal;
      t.MB_NomerReg = pt.addr;
      t.Addr_TU_for_iec101sl = pt.command;
      if (pt.kind == ProjTag::Measure) {
        t.analog_perem = true;
        t.MB_TypeReg = 4;
        t.MB_Type4xxxx = pt.type4;
      } else {
        t.diskr_perem = true;
        t.MB_TypeReg = 1;
        t.IEC_Type_TS = pt.kind == ProjTag::Single ? 1 : pt.kind == ProjTag::Double ? 2 : 3;
        t.IEC_Type_Invers = pt.kind == ProjTag::PairInverse ? 1 : 0;
      }
      b.tags.push_back(t);
      TMBConnections e;
      e.Name_Perem = pt.name;
      e.Nomer_Reg = pt.addr;
      e.ADDR_TU_IEC104 = pt.command;
      e.Type4xxx = pt.type4;
      if (pt.kind == ProjTag::Measure) {
        c.MB_connections_TIT.push_back(e);
      } else if (pt.kind != ProjTag::PairInverse) {
        e.Type_Inf_TS = pt.kind == ProjTag::Single ? 1 : pt.kind == ProjTag::Double ? 2 : 3;
        e.Name_Perem_Invers = pt.inverse;
        c.MB_connections_TS.push_back(e);
      }
      // The live values the gateway restores at start (one line per tag, in table order).
      saved += std::string(pt.name) + "=" + pt.start_value + ";time=" + when + "\r\n";
    }
    if (!o.iec101_port.empty()) {
      c.Kol_iec101_slave = 1;
      c.iec101_slave_cfg.push_back(test::Iec101ChannelCfg(o.iec101_port, kCa));
    }
    c.Kol_MB_connections_TS = static_cast<int32_t>(c.MB_connections_TS.size()) - 1;
    c.Kol_MB_connections_TIT = static_cast<int32_t>(c.MB_connections_TIT.size()) - 1;
    c.IP_white_list_count = static_cast<int32_t>(c.IP_white_list.size()) - 1;
    if (o.prepare) o.prepare(b, dir_);
    b.WriteTo(dir_.file("main.gpr"));
    dir_.Write("tmp.val2", Utf8ToCp1251(saved));
  }
  // Starts the process and waits for the end of its start sequence.
  bool Start() { return process_.Start(); }
  // SIGTERM; the exit status (-1 when it did not end in time).
  int Stop() { return process_.Stop(); }
  // Stops the gateway and checks that it stopped cleanly.
  void StopCleanly() { process_.StopCleanly(); }
  // Ends the process as a crash does.
  void Kill() { process_.Kill(); }
  std::string Log() const { return process_.Log(); }
  std::string Iec104Log() const { return process_.Iec104Log(); }
  const test::TempProgramDir& Dir() const { return dir_; }
  uint16_t IecPort() const { return iec_port_; }
  uint16_t MbPort() const { return mb_port_; }

 private:
  test::TempProgramDir dir_;
  uint16_t iec_port_, mb_port_;
  test::GatewayProcess process_{test::TamrelBinary(), dir_.path()};
};

// A libmodbus TCP client connected to the gateway's Modbus slave (null when it cannot connect).
using ModbusClient = std::unique_ptr<modbus_t, void (*)(modbus_t*)>;
ModbusClient ConnectModbus(uint16_t port) {
  ModbusClient ctx(modbus_new_tcp("127.0.0.1", port), [](modbus_t* c) {
    modbus_close(c);
    modbus_free(c);
  });
  if (!ctx) return ModbusClient(nullptr, [](modbus_t*) {});
  modbus_set_slave(ctx.get(), kCa);
  modbus_set_response_timeout(ctx.get(), 2, 0);
  if (modbus_connect(ctx.get()) != 0) return ModbusClient(nullptr, [](modbus_t*) {});
  return ctx;
}

bool IsStartCon(const m::Apdu& a) { return a.kind == m::FrameKind::U && a.ucode == m::STARTDT_CON; }
bool IsGiTerm(const m::Apdu& a) {
  return a.asdu && a.asdu->type == m::C_IC_NA_1 && a.asdu->cause == m::COT_ACTTERM;
}

// A spontaneous object with the type of its ASDU.
struct Change {
  uint8_t type;
  m::InfoObject object;
};
using Changes = std::map<uint32_t, Change>;

void KeepChanges(const m::Apdu& f, Changes* changes) {
  if (!changes || !f.asdu || f.asdu->cause != m::COT_SPONT) return;
  for (const auto& o : f.asdu->objects) (*changes)[o.ioa] = {f.asdu->type, o};
}

// STARTDT, then the general interrogation up to its termination: the replies (act con,
// the interrogated objects, act term). Spontaneous changes may come in between; they go to
// *changes.
std::vector<m::Asdu> Interrogate(Iec104Master& mst, Changes* changes = nullptr) {
  EXPECT_TRUE(mst.startdt());
  EXPECT_TRUE(mst.wait_for(IsStartCon, 3000)) << "no STARTDT con";
  EXPECT_TRUE(mst.interrogation(kCa));
  auto frames = mst.collect(IsGiTerm, 5000);
  EXPECT_FALSE(mst.timed_out()) << "no interrogation termination";
  std::vector<m::Asdu> out;
  for (const auto& f : frames) {
    KeepChanges(f, changes);
    if (f.asdu && (f.asdu->cause == m::COT_INROGEN || f.asdu->type == m::C_IC_NA_1)) out.push_back(*f.asdu);
  }
  return out;
}

const m::InfoObject* Obj(const m::Asdu& a, uint32_t ioa) {
  for (const auto& o : a.objects)
    if (o.ioa == ioa) return &o;
  return nullptr;
}

// The first ASDU of that type and cause that holds ioa.
std::optional<m::Asdu> WaitObject(Iec104Master& mst, uint8_t type, uint8_t cause, uint32_t ioa,
                                  int timeout_ms = 3000) {
  std::optional<m::Asdu> found;
  mst.wait_for(
      [&](const m::Apdu& a) {
        if (!a.asdu || a.asdu->type != type || a.asdu->cause != cause || !Obj(*a.asdu, ioa)) return false;
        found = a.asdu;
        return true;
      },
      timeout_ms);
  return found;
}

struct WantPoint {
  uint32_t ioa;
  uint8_t type;
  double value;
  uint8_t quality;
};
// What the interrogation returns for the restored values of kTags.
const WantPoint kWantGi[] = {
    {101, m::M_SP_NA_1, 1, 0},    {102, m::M_SP_NA_1, 0, 0}, {103, m::M_SP_NA_1, 0, 0x80},
    {201, m::M_DP_NA_1, 2, 0},    {202, m::M_DP_NA_1, 2, 0}, {203, m::M_DP_NA_1, 1, 0},
    {204, m::M_DP_NA_1, 3, 0},    {205, m::M_DP_NA_1, 0, 0}, {301, m::M_ME_NC_1, 12.5, 0},
    {302, m::M_ME_NC_1, 0, 0},    {303, m::M_ME_NC_1, 0, 0x80}, {40, m::M_ME_NC_1, 0, 0},
    {41, m::M_ME_NC_1, 0, 0},     {42, m::M_ME_NC_1, 0, 0},
};

// The values restored at start were stored through the value entry, so every point owes a
// change once data transfer starts: reads until each point of kWantGi has sent one.
void AwaitStartChanges(Iec104Master& mst, Changes& changes) {
  auto all_seen = [&] {
    for (const WantPoint& w : kWantGi)
      if (!changes.count(w.ioa)) return false;
    return true;
  };
  if (all_seen()) return;
  mst.collect(
      [&](const m::Apdu& f) {
        KeepChanges(f, &changes);
        return all_seen();
      },
      5000);
  EXPECT_TRUE(all_seen()) << "changes owed after the start are missing";
}

// Connected, data transfer started, interrogated, and the changes owed after the start read.
void ReadyMaster(Iec104Master& mst, uint16_t port, const std::string& from = "127.0.0.1") {
  ASSERT_TRUE(mst.connect(port, from));
  Changes changes;
  EXPECT_FALSE(Interrogate(mst, &changes).empty());
  AwaitStartChanges(mst, changes);
}

// Checks an interrogation's replies against kWantGi; `changed` gives the value of each point
// (by IOA) that the test changed since the start.
void ExpectGi(const std::vector<m::Asdu>& replies, const std::map<uint32_t, double>& changed = {}) {
  ASSERT_GE(replies.size(), 2u);
  EXPECT_EQ(replies.front().type, m::C_IC_NA_1);
  EXPECT_EQ(replies.front().cause, m::COT_ACTCON);
  EXPECT_EQ(replies.back().cause, m::COT_ACTTERM);
  size_t objects = 0;
  for (const auto& a : replies)
    if (a.cause == m::COT_INROGEN) objects += a.objects.size();
  EXPECT_EQ(objects, std::size(kWantGi));
  for (const WantPoint& w : kWantGi) {
    SCOPED_TRACE("IOA " + std::to_string(w.ioa));
    const m::InfoObject* found = nullptr;
    for (const auto& a : replies) {
      if (a.cause != m::COT_INROGEN) continue;
      if (const auto* o = Obj(a, w.ioa)) {
        EXPECT_EQ(a.type, w.type);
        EXPECT_EQ(a.ca, kCa);
        found = o;
      }
    }
    ASSERT_NE(found, nullptr);
    const auto ch = changed.find(w.ioa);
    EXPECT_EQ(found->value, ch == changed.end() ? w.value : ch->second);
    EXPECT_EQ(found->quality, w.quality);
  }
}

class GatewayE2E : public ::testing::Test {
 protected:
  // Starts a gateway; when another process took one of its ports in the meantime, starts
  // again on fresh ports.
  void StartGateway(const GatewayOptions& o = {}) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      gw_ = std::make_unique<Gateway>(o);
      ASSERT_TRUE(gw_->Start()) << gw_->Log();
      // The IEC 104 port is not probed: a probe would take one of the 14 master records.
      const bool iec_ok = gw_->Log().find("Ошибка Открытия порта 104_S") == std::string::npos;
      if (iec_ok && Listening(gw_->MbPort())) return;
      gw_->Stop();
      gw_.reset();
    }
    FAIL() << "the gateway could not listen on its ports";
  }
  void TearDown() override {
    if (gw_) gw_->StopCleanly();
  }
  std::unique_ptr<Gateway> gw_;
};

TEST_F(GatewayE2E, InterrogationReturnsEveryPointAndRestoredValuesFollowWithTheirTime) {
  StartGateway();
  Iec104Master mst;
  ASSERT_TRUE(mst.connect(gw_->IecPort()));
  Changes changes;
  ExpectGi(Interrogate(mst, &changes));
  // The restored values follow as time-tagged changes with their saved source time (a point
  // without a good value carries its invalid quality).
  AwaitStartChanges(mst, changes);
  const m::Cp56 saved_time = m::DateTimeToCp56Fields(SavedSourceTime());
  for (const WantPoint& w : kWantGi) {
    SCOPED_TRACE("IOA " + std::to_string(w.ioa));
    ASSERT_EQ(changes.count(w.ioa), 1u);
    const m::InfoObject& o = changes[w.ioa].object;
    const uint8_t tagged = w.type == m::M_SP_NA_1 ? m::M_SP_TB_1 : w.type == m::M_DP_NA_1 ? m::M_DP_TB_1 : m::M_ME_TF_1;
    EXPECT_EQ(changes[w.ioa].type, tagged);
    EXPECT_EQ(o.value, w.value);
    EXPECT_EQ(o.quality, w.quality);
    ASSERT_TRUE(o.time.has_value());
    if (w.quality == 0) {
      EXPECT_EQ(*o.time, saved_time);
    }
  }
  EXPECT_TRUE(mst.errors().empty()) << mst.errors().front();
}

// Modbus TCP writes into register tags reach the IEC 104 master as spontaneous changes.
TEST_F(GatewayE2E, ModbusRegisterWritesArriveAtTheIec104Master) {
  StartGateway();
  Iec104Master mst;
  ReadyMaster(mst, gw_->IecPort());

  ModbusClient client = ConnectModbus(gw_->MbPort());
  ASSERT_TRUE(client) << modbus_strerror(errno);
  modbus_t* ctx = client.get();

  float f = -3.25f;
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  struct Case {
    const char* what;
    int function;
    int address;
    std::vector<uint16_t> regs;
    uint32_t ioa;
    double value;
  };
  const Case cases[] = {
      {"FC6 unsigned", 6, 40, {1234}, 40, 1234},
      {"FC6 signed", 6, 41, {0xFFFE}, 41, -2},
      {"FC16 unsigned", 16, 40, {65535}, 40, 65535},
      {"FC16 float, low word first", 16, 42,
       {static_cast<uint16_t>(bits & 0xFFFF), static_cast<uint16_t>(bits >> 16)}, 42, -3.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.function == 6) {
      ASSERT_EQ(modbus_write_register(ctx, c.address, c.regs[0]), 1) << modbus_strerror(errno);
    } else {
      ASSERT_EQ(modbus_write_registers(ctx, c.address, static_cast<int>(c.regs.size()), c.regs.data()),
                static_cast<int>(c.regs.size()))
          << modbus_strerror(errno);
    }
    auto a = WaitObject(mst, m::M_ME_TF_1, m::COT_SPONT, c.ioa);
    ASSERT_TRUE(a.has_value()) << "no spontaneous change";
    const auto* o = Obj(*a, c.ioa);
    EXPECT_EQ(o->value, c.value);
    EXPECT_EQ(o->quality, 0);
    ASSERT_TRUE(o->time.has_value());
    EXPECT_LT(std::abs(m::Cp56ToDateTime(*o->time) - Now()), 10 * OneSecond) << "not the time of the write";
    EXPECT_EQ(a->ca, kCa);
  }
  // The register image holds what was written.
  uint16_t r[4] = {};
  ASSERT_EQ(modbus_read_registers(ctx, 40, 4, r), 4) << modbus_strerror(errno);
  EXPECT_EQ(r[0], 65535);
  EXPECT_EQ(r[1], 0xFFFE);
  EXPECT_TRUE(mst.errors().empty()) << mst.errors().front();
}

// Single, double and set-point commands, select then execute: confirmed, executed on the
// internal tag, and the tag's new value comes back spontaneously.
TEST_F(GatewayE2E, CommandsAreConfirmedExecutedAndComeBack) {
  StartGateway();
  Iec104Master mst;
  ReadyMaster(mst, gw_->IecPort());
  struct Case {
    const char* what;
    uint8_t command_type;
    std::function<bool(bool select)> send;
    uint8_t back_type;
    uint32_t ioa;
    double value;
  };
  const Case cases[] = {
      {"single off", m::C_SC_NA_1, [&](bool s) { return mst.single_command(kCa, kTuSingle, false, s); },
       m::M_SP_TB_1, 101, 0},
      {"single on", m::C_SC_NA_1, [&](bool s) { return mst.single_command(kCa, kTuSingle, true, s); },
       m::M_SP_TB_1, 101, 1},
      {"double off", m::C_DC_NA_1, [&](bool s) { return mst.double_command(kCa, kTuDouble, 1, s); },
       m::M_DP_TB_1, 201, 1},
      {"double on", m::C_DC_NA_1, [&](bool s) { return mst.double_command(kCa, kTuDouble, 2, s); },
       m::M_DP_TB_1, 201, 2},
      {"set-point", m::C_SE_NC_1, [&](bool s) { return mst.setpoint_float(kCa, kTuSetpoint, 7.75f, s); },
       m::M_ME_TF_1, 302, 7.75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool select : {true, false}) {
      ASSERT_TRUE(c.send(select));
      auto con = mst.wait_for(
          [&](const m::Apdu& a) { return a.asdu && a.asdu->type == c.command_type && a.asdu->cause == m::COT_ACTCON; },
          3000);
      ASSERT_TRUE(con.has_value()) << (select ? "select" : "execute") << " not confirmed";
      EXPECT_FALSE(con->asdu->negative);
      EXPECT_EQ(con->asdu->ca, kCa);
    }
    auto back = WaitObject(mst, c.back_type, m::COT_SPONT, c.ioa);
    ASSERT_TRUE(back.has_value()) << "the new value did not come back";
    EXPECT_EQ(Obj(*back, c.ioa)->value, c.value);
  }
  EXPECT_TRUE(mst.errors().empty()) << mst.errors().front();

  // The commanded values reached the Modbus images too.
  ModbusClient client = ConnectModbus(gw_->MbPort());
  ASSERT_TRUE(client) << modbus_strerror(errno);
  uint8_t bits[1] = {9};
  EXPECT_EQ(modbus_read_input_bits(client.get(), 101, 1, bits), 1) << modbus_strerror(errno);
  EXPECT_EQ(bits[0], 1);
  uint16_t reg = 0;
  EXPECT_EQ(modbus_read_registers(client.get(), 302, 1, &reg), 1) << modbus_strerror(errno);
  EXPECT_EQ(reg, 8);  // 7.75 rounded
}

// A Modbus write to a measurement and an IEC 104 command to a single point land in the day
// archives: a record in the tag's change file and a line in the journal.
TEST_F(GatewayE2E, ChangesAreWrittenToTheDayArchives) {
  GatewayOptions o;
  // Measurements to their change files, single points to the journal.
  o.prepare = [](test::GprBuilder& b, const test::TempProgramDir&) {
    for (test::GprTag& t : b.tags) {
      t.Arch_Izmen = t.analog_perem;
      t.Arch_Ghurnal = t.diskr_perem && t.IEC_Type_TS == 1;
    }
  };
  StartGateway(o);
  ModbusClient client = ConnectModbus(gw_->MbPort());
  ASSERT_TRUE(client) << modbus_strerror(errno);
  ASSERT_EQ(modbus_write_register(client.get(), 40, 1234), 1) << modbus_strerror(errno);
  Iec104Master mst;
  ReadyMaster(mst, gw_->IecPort());
  for (bool select : {true, false}) ASSERT_TRUE(mst.single_command(kCa, kTuSingle, false, select));
  std::string dtx, reg;
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    dtx = gw_->Dir().Read(gw_->Dir().FindBelow("history", "reg_u.dtx"));
    reg = Cp1251ToUtf8(gw_->Dir().Read(gw_->Dir().FindBelow("history", "reg.txt")));
    if (dtx.size() >= 24 && reg.find("sp_on Отключение \r\n") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  // The written 1234 only: the 0 restored at start is no change.
  ASSERT_EQ(dtx.size(), 24u);
  double value = 0;
  std::memcpy(&value, dtx.data() + 8, 8);
  EXPECT_EQ(value, 1234);
  EXPECT_EQ(dtx[16], 1);
  EXPECT_NE(reg.find(" sp_on Отключение \r\n"), std::string::npos) << reg;
}

// The change-file records of a day file as their values.
std::vector<double> DtxValues(const std::string& bytes) {
  std::vector<double> values;
  for (size_t p = 0; p + 24 <= bytes.size(); p += 24) {
    double v = 0;
    std::memcpy(&v, bytes.data() + p + 8, 8);
    values.push_back(v);
  }
  return values;
}

// A project of 200 more measured tags with change files, on holding registers 1000..1199.
constexpr int kArchTags = 200, kArchFirstReg = 1000;
void AddArchivedRegisters(test::GprBuilder& b, const test::TempProgramDir&) {
  for (int k = 0; k < kArchTags; ++k) {
    test::GprTag t;
    t.perem = "arch" + std::to_string(k);
    t.Rus_name = t.perem;
    t.slot = kSlotInternal;
    t.analog_perem = true;
    t.MB_TypeReg = 4;
    t.MB_NomerReg = kArchFirstReg + k;
    t.Arch_Izmen = true;
    b.tags.push_back(t);
    TMBConnections e;
    e.Name_Perem = t.perem;
    e.Nomer_Reg = kArchFirstReg + k;
    b.cfg.MB_connections_TIT.push_back(e);
  }
  b.cfg.Kol_MB_connections_TIT = static_cast<int32_t>(b.cfg.MB_connections_TIT.size()) - 1;
}

// A gateway with the 200 archived register tags, and a Modbus client connected to it.
class GatewayArchiveE2E : public GatewayE2E {
 protected:
  void SetUp() override {
    GatewayOptions o;
    o.prepare = AddArchivedRegisters;
    StartGateway(o);
    if (HasFatalFailure()) return;
    client_ = ConnectModbus(gw_->MbPort());
    ASSERT_TRUE(client_) << modbus_strerror(errno);
  }
  void TearDown() override {
    client_.reset();
    GatewayE2E::TearDown();
  }
  ModbusClient client_{nullptr, [](modbus_t*) {}};
};

// Every change whose Modbus write the master saw acknowledged is in its change file, also when
// the gateway is killed at once after the last acknowledgement.
TEST_F(GatewayArchiveE2E, AcknowledgedChangesAreInTheirFilesAfterAKill) {
  modbus_t* client = client_.get();
  constexpr int kRounds = 6, kPerWrite = 100;
  for (int r = 1; r <= kRounds; ++r) {
    for (int from = 0; from < kArchTags; from += kPerWrite) {
      std::vector<uint16_t> regs;
      for (int k = from; k < from + kPerWrite; ++k) regs.push_back(static_cast<uint16_t>(r * 1000 + k));
      ASSERT_EQ(modbus_write_registers(client, kArchFirstReg + from, kPerWrite, regs.data()),
                kPerWrite)
          << modbus_strerror(errno);
    }
  }
  gw_->Kill();
  int complete = 0;
  for (int k = 0; k < kArchTags; ++k) {
    const std::string name = "arch" + std::to_string(k) + ".dtx";
    const std::string rel = gw_->Dir().FindBelow("history", name);
    std::vector<double> want;
    for (int r = 1; r <= kRounds; ++r) want.push_back(r * 1000 + k);
    const std::vector<double> got = rel.empty() ? std::vector<double>{} : DtxValues(gw_->Dir().Read(rel));
    if (got == want) ++complete;
    else if (complete == k) ADD_FAILURE() << name << " holds " << got.size() << " of " << kRounds;
  }
  EXPECT_EQ(complete, kArchTags);
  gw_.reset();  // killed: no clean stop to check
}

// After the history folder is moved away and a new one made in its place, the records of the
// next changes are in the new folder within 2 s.
TEST_F(GatewayArchiveE2E, ChangeRecordsFollowAMovedHistoryFolder) {
  modbus_t* client = client_.get();
  uint16_t v = 1;
  ASSERT_EQ(modbus_write_register(client, kArchFirstReg, v), 1) << modbus_strerror(errno);
  ASSERT_TRUE(test::WaitFor([&] { return !gw_->Dir().FindBelow("history", "arch0.dtx").empty(); }));
  std::filesystem::rename(gw_->Dir().file("history"), gw_->Dir().file("history.old"));
  std::filesystem::create_directory(gw_->Dir().file("history"));
  const auto moved = std::chrono::steady_clock::now();
  std::string rel;
  while (rel.empty() && std::chrono::steady_clock::now() - moved < 5s) {
    ASSERT_EQ(modbus_write_register(client, kArchFirstReg, ++v), 1) << modbus_strerror(errno);
    std::this_thread::sleep_for(20ms);
    rel = gw_->Dir().FindBelow("history", "arch0.dtx");
  }
  const auto took = std::chrono::steady_clock::now() - moved;
  ASSERT_FALSE(rel.empty()) << "no record in the new history folder";
  EXPECT_LT(took, 2s);
  // The new file holds only records of changes after the move.
  const std::vector<double> values = DtxValues(gw_->Dir().Read(rel));
  ASSERT_FALSE(values.empty());
  EXPECT_GT(values.front(), 1);
}

// The archives' disk runs full (a tmpfs of 1 MB over history/, filled up): the change records
// that cannot be written are logged with one line, and with their number once the disk has
// room again; the records from then on are in their files.
TEST_F(GatewayArchiveE2E, AFullDiskIsLoggedOnceAndTheLostRecordsCountedWhenItHasRoomAgain) {
  const std::string history = gw_->Dir().file("history");
  std::filesystem::create_directories(history);
  if (::mount("tmpfs", history.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{history};
  {
    const int fd = ::open((history + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, '\0');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  modbus_t* client = client_.get();
  auto round = [&](int r) {
    for (int from = 0; from < kArchTags; from += 100) {
      std::vector<uint16_t> regs;
      for (int k = from; k < from + 100; ++k) regs.push_back(static_cast<uint16_t>(r * 1000 + k));
      ASSERT_EQ(modbus_write_registers(client, kArchFirstReg + from, 100, regs.data()), 100)
          << modbus_strerror(errno);
    }
  };
  round(1);
  round(2);
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const std::string failed = "Ошибка архива ";
  const std::string counted = "Архив: файлы изменений (.dtx) снова пишутся, записей не записано: ";
  EXPECT_EQ(count(gw_->Log(), failed), 1u) << gw_->Log();
  EXPECT_EQ(count(gw_->Log(), counted), 0u) << gw_->Log();
  std::filesystem::remove(history + "/fill");
  round(3);
  EXPECT_NE(gw_->Log().find(counted + std::to_string(2 * kArchTags)), std::string::npos) << gw_->Log();
  EXPECT_EQ(count(gw_->Log(), failed), 1u) << gw_->Log();
  for (int k = 0; k < kArchTags; k += 50) {
    const std::string rel = gw_->Dir().FindBelow("history", "arch" + std::to_string(k) + ".dtx");
    ASSERT_FALSE(rel.empty()) << k;
    EXPECT_EQ(DtxValues(gw_->Dir().Read(rel)), std::vector<double>{3000.0 + k});
  }
}

// Deactivation (cause 8) is confirmed with cause 9 and executes nothing; an invalid double
// command state gets a negative confirmation and executes nothing either.
TEST_F(GatewayE2E, DeactivationAndInvalidStatesExecuteNothing) {
  StartGateway();
  Iec104Master mst;
  ReadyMaster(mst, gw_->IecPort());
  struct Case {
    const char* what;
    std::function<bool()> send;
    uint8_t type, cause;
    bool negative;
  };
  const Case cases[] = {
      {"single, cause 8", [&] { return mst.single_command(kCa, kTuSingle, false, false, m::COT_DEACT); },
       m::C_SC_NA_1, m::COT_DEACTCON, false},
      {"set-point, cause 8", [&] { return mst.setpoint_float(kCa, kTuSetpoint, 99.0f, false, m::COT_DEACT); },
       m::C_SE_NC_1, m::COT_DEACTCON, false},
      {"double, state 3", [&] { return mst.double_command(kCa, kTuDouble, 3, false); }, m::C_DC_NA_1,
       m::COT_ACTCON, true},
      {"double, state 0", [&] { return mst.double_command(kCa, kTuDouble, 0, false); }, m::C_DC_NA_1,
       m::COT_ACTCON, true},
      {"single, unknown address", [&] { return mst.single_command(kCa, 5999, true, false); }, m::C_SC_NA_1,
       m::COT_UNKNOWN_IOA, true},
      {"single, test bit", [&] { return mst.send_asdu(m::AsTest(m::SingleCommand(kCa, kTuSingle, false, false))); },
       m::C_SC_NA_1, m::COT_ACTCON, false},
      {"single, two objects", [&] {
         auto a = m::SingleCommand(kCa, kTuSingle, false, false);
         const std::vector<uint8_t> object(a.begin() + 6, a.end());
         a[1] = 2;
         a.insert(a.end(), object.begin(), object.end());
         return mst.send_asdu(a);
       }, m::C_SC_NA_1, m::COT_ACTCON, true},
      {"clock synchronisation", [&] { return mst.clock_sync(kCa, m::DateTimeToCp56Fields(Now())); }, m::C_CS_NA_1,
       m::COT_UNKNOWN_TYPE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.send());
    auto con = mst.wait_for([&](const m::Apdu& a) { return a.asdu && a.asdu->type == c.type; }, 3000);
    ASSERT_TRUE(con.has_value());
    EXPECT_EQ(con->asdu->cause, c.cause);
    EXPECT_EQ(con->asdu->negative, c.negative);
  }
  // Nothing changed: no spontaneous data, and a new interrogation shows the start values.
  for (const auto& f : mst.collect_for(500))
    EXPECT_FALSE(f.asdu && f.asdu->cause == m::COT_SPONT) << m::TypeName(f.asdu->type);
  ASSERT_TRUE(mst.interrogation(kCa));
  auto frames = mst.collect(IsGiTerm, 5000);
  ASSERT_FALSE(mst.timed_out());
  std::vector<m::Asdu> replies;
  for (const auto& f : frames)
    if (f.asdu && (f.asdu->cause == m::COT_INROGEN || f.asdu->type == m::C_IC_NA_1)) replies.push_back(*f.asdu);
  ExpectGi(replies);
}

// A master that sends an I-frame every 1.5 s and gets none back (read commands): the
// S-frame comes t2 (2 s) after the first of them, not t2 after the last.
TEST_F(GatewayE2E, TheAcknowledgementComesWithinT2OfTheFirstUnacknowledgedFrame) {
  GatewayOptions o;
  o.t2 = 2;
  StartGateway(o);
  Iec104Master mst;
  ReadyMaster(mst, gw_->IecPort());
  mst.set_ack_policy(Iec104Master::AckPolicy::Manual);
  ASSERT_TRUE(mst.send_ack());
  mst.collect_for(300);
  // Monitor-direction data from a master gets no I-frame back: only an S-frame acknowledges it.
  std::vector<uint8_t> unanswered = m::AsduHeader(m::M_SP_NA_1, 1, m::COT_SPONT, kCa);
  m::PutIoa(unanswered, 101);
  unanswered.push_back(0x01);
  const auto first = std::chrono::steady_clock::now();
  std::optional<m::Apdu> s;
  std::chrono::steady_clock::duration after{};
  int sent = 0;
  while (sent < 4 && !s) {
    ASSERT_TRUE(mst.send_asdu(unanswered));
    ++sent;
    s = mst.wait_for([](const m::Apdu& a) { return a.kind == m::FrameKind::S; }, 1500);
    after = std::chrono::steady_clock::now() - first;
  }
  ASSERT_TRUE(s.has_value()) << "no S-frame while the master kept sending";
  EXPECT_EQ(sent, 2) << "acknowledged after the second frame";
  EXPECT_EQ(s->nr, mst.vs()) << "every frame sent is acknowledged";
  EXPECT_GE(after, 2s);
  EXPECT_LT(after, 3s);
}

// With the without-time switches the changes go as the untagged types.
TEST_F(GatewayE2E, WithoutTimeSwitchesSendTheUntaggedTypes) {
  GatewayOptions o;
  o.ts_without_time = true;
  o.tit_without_time = true;
  StartGateway(o);
  Iec104Master mst;
  ReadyMaster(mst, gw_->IecPort());
  struct Case {
    const char* what;
    std::function<bool()> send;
    uint8_t type;
    uint32_t ioa;
    double value;
  };
  const Case cases[] = {
      {"single", [&] { return mst.single_command(kCa, kTuSingle, false, false); }, m::M_SP_NA_1, 101, 0},
      {"double", [&] { return mst.double_command(kCa, kTuDouble, 1, false); }, m::M_DP_NA_1, 201, 1},
      {"measurement", [&] { return mst.setpoint_float(kCa, kTuSetpoint, 3.5f, false); }, m::M_ME_NC_1, 302, 3.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.send());
    auto a = WaitObject(mst, c.type, m::COT_SPONT, c.ioa);
    ASSERT_TRUE(a.has_value());
    const auto* o = Obj(*a, c.ioa);
    EXPECT_EQ(o->value, c.value);
    EXPECT_FALSE(o->time.has_value());
  }
  // A Modbus write too.
  ModbusClient client = ConnectModbus(gw_->MbPort());
  ASSERT_TRUE(client) << modbus_strerror(errno);
  EXPECT_EQ(modbus_write_register(client.get(), 40, 77), 1) << modbus_strerror(errno);
  auto a = WaitObject(mst, m::M_ME_NC_1, m::COT_SPONT, 40);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(Obj(*a, 40)->value, 77);
  for (const auto& f : mst.collect_for(300)) {
    if (f.asdu) {
      EXPECT_NE(f.asdu->type, m::M_ME_TF_1);
    }
  }
}

// 14 masters on 127.0.0.2..15 each get their interrogation; with every slot bound a 15th
// connection is closed at once; after 14 distinct addresses a new one is not served, while
// a known one is.
TEST_F(GatewayE2E, FourteenMastersAreServedAndNoMore) {
  StartGateway();
  std::vector<std::unique_ptr<Iec104Master>> masters;
  for (int i = 0; i < 14; ++i) {
    masters.push_back(std::make_unique<Iec104Master>());
    ASSERT_TRUE(masters.back()->connect(gw_->IecPort(), "127.0.0." + std::to_string(2 + i))) << i;
  }
  for (auto& mst : masters) {
    ASSERT_TRUE(mst->startdt());
    ASSERT_TRUE(mst->interrogation(kCa));
  }
  for (size_t i = 0; i < masters.size(); ++i) {
    SCOPED_TRACE("master " + std::to_string(i));
    auto frames = masters[i]->collect(IsGiTerm, 5000);
    EXPECT_FALSE(masters[i]->timed_out());
    size_t objects = 0;
    for (const auto& f : frames)
      if (f.asdu && f.asdu->cause == m::COT_INROGEN) objects += f.asdu->objects.size();
    EXPECT_EQ(objects, std::size(kWantGi));
    EXPECT_TRUE(masters[i]->errors().empty());
  }
  {
    Iec104Master extra;
    ASSERT_TRUE(extra.connect(gw_->IecPort(), "127.0.0.16"));
    EXPECT_TRUE(extra.expect_closed(2000)) << "a 15th connection was kept";
    // The 14 stay served.
    ASSERT_TRUE(masters[0]->interrogation(kCa));
    masters[0]->collect(IsGiTerm, 5000);
    EXPECT_FALSE(masters[0]->timed_out());
  }
  EXPECT_NE(gw_->Iec104Log().find("every connection slot is bound"), std::string::npos) << gw_->Iec104Log();
  masters.clear();
  std::this_thread::sleep_for(300ms);  // the slots are released

  Iec104Master late;
  ASSERT_TRUE(late.connect(gw_->IecPort(), "127.0.0.17"));
  ASSERT_TRUE(late.startdt());
  // Every record is used: the one unused longest, with no connection, is taken for it.
  EXPECT_TRUE(late.wait_for(IsStartCon, 3000).has_value()) << "a 15th address was not served";
  EXPECT_FALSE(late.peer_closed());
  late.close();
  Iec104Master known;
  ASSERT_TRUE(known.connect(gw_->IecPort(), "127.0.0.5"));
  EXPECT_FALSE(Interrogate(known).empty());
}

// A master that breaks the protocol loses its connection; the gateway goes on serving it on
// a new connection and serves the other masters all along.
TEST_F(GatewayE2E, AProtocolFaultClosesOnlyThatConnection) {
  StartGateway();
  Iec104Master other;
  ReadyMaster(other, gw_->IecPort(), "127.0.0.3");
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> short_asdu = m::EncodeI(0, 0, {m::C_IC_NA_1, 1, 6});
  const Case cases[] = {
      {"first octet not 68h", {0x69, 0x04, 0x43, 0x00, 0x00, 0x00}},
      {"length below 4", {0x68, 0x03, 0x43, 0x00, 0x00}},
      {"length above 253", {0x68, 0xFE, 0x00, 0x00, 0x00, 0x00}},
      {"N(S) out of sequence", m::EncodeI(5, 0, m::Interrogation(kCa))},
      {"ASDU shorter than its header", short_asdu},
      {"N(R) of nothing sent", m::EncodeS(30000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Iec104Master mst;
    ASSERT_TRUE(mst.connect(gw_->IecPort(), "127.0.0.2"));
    ASSERT_TRUE(mst.startdt());
    ASSERT_TRUE(mst.wait_for(IsStartCon, 3000));
    ASSERT_TRUE(mst.send_raw(c.bytes));
    EXPECT_TRUE(mst.expect_closed(3000)) << "the connection was kept";
  }
  // The same address is served again, and the other master never lost its connection.
  Iec104Master again;
  ASSERT_TRUE(again.connect(gw_->IecPort(), "127.0.0.2"));
  ExpectGi(Interrogate(again));
  ASSERT_TRUE(other.interrogation(kCa));
  other.collect(IsGiTerm, 5000);
  EXPECT_FALSE(other.timed_out());
  EXPECT_FALSE(other.peer_closed());
  EXPECT_TRUE(other.errors().empty()) << other.errors().front();
}

// With the white list on, an address that is not on it is closed at once; entries are
// compared as numeric addresses, trimmed.
TEST_F(GatewayE2E, TheWhiteListRefusesEveryOtherAddress) {
  struct Case {
    const char* what;
    std::vector<std::string> list;
    std::vector<std::pair<std::string, bool>> from;  // address, served
  };
  const Case cases[] = {
      {"one entry", {" 127.0.0.2 "}, {{"127.0.0.3", false}, {"127.0.0.2", true}}},
      {"two entries", {"127.0.0.4", "127.0.0.2"}, {{"127.0.0.1", false}, {"127.0.0.2", true}, {"127.0.0.4", true}}},
      {"empty list", {}, {{"127.0.0.2", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GatewayOptions o;
    o.white_list_on = true;
    o.white_list = c.list;
    StartGateway(o);
    for (const auto& [from, served] : c.from) {
      SCOPED_TRACE(from);
      Iec104Master mst;
      ASSERT_TRUE(mst.connect(gw_->IecPort(), from));
      if (served) {
        ExpectGi(Interrogate(mst));
      } else {
        EXPECT_TRUE(mst.expect_closed(2000)) << "a white-listed-out address was kept";
      }
    }
    gw_->StopCleanly();
    gw_.reset();
  }
}

// The outgoing IEC 104 link connects to a master that listens and serves it; a protocol
// violation by that master drops the link's TCP connection, and the link connects again.
TEST_F(GatewayE2E, TheOutgoingLinkServesAListeningMasterAndReconnectsAfterAFault) {
  Iec104Master mst;
  const uint16_t port = mst.listen(0, "127.0.0.1");
  ASSERT_GT(port, 0);
  GatewayOptions o;
  o.reverse_link_port = port;
  StartGateway(o);
  ASSERT_TRUE(mst.accept(8000)) << "the link did not connect";
  Changes changes;
  ExpectGi(Interrogate(mst, &changes));
  AwaitStartChanges(mst, changes);
  ASSERT_TRUE(mst.single_command(kCa, kTuSingle, false, false));
  auto back = WaitObject(mst, m::M_SP_TB_1, m::COT_SPONT, 101);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(Obj(*back, 101)->value, 0);
  EXPECT_TRUE(mst.errors().empty()) << mst.errors().front();

  // A burst larger than the link's receive buffer in one write: every frame is answered.
  constexpr int kBurst = 4000;  // 24000 octets
  std::vector<uint8_t> burst;
  for (int i = 0; i < kBurst; ++i) {
    const auto u = m::EncodeU(m::TESTFR_ACT);
    burst.insert(burst.end(), u.begin(), u.end());
  }
  ASSERT_TRUE(mst.send_raw(burst));
  int answered = 0;
  mst.collect(
      [&](const m::Apdu& a) {
        if (a.kind == m::FrameKind::U && a.ucode == m::TESTFR_CON) ++answered;
        return answered == kBurst;
      },
      8000);
  EXPECT_EQ(answered, kBurst);
  EXPECT_TRUE(mst.connected());

  // An I-frame whose N(S) is not the gateway's V(R): the gateway closes the connection.
  ASSERT_TRUE(mst.send_raw(m::EncodeI(static_cast<uint16_t>(mst.vs() + 5), mst.vr(), m::Interrogation(kCa))));
  EXPECT_TRUE(mst.expect_closed(3000)) << "the link's TCP connection was kept";
  ASSERT_TRUE(mst.accept(8000)) << "the link did not connect again";
  // A fresh session on both sides: sequence numbers from 0 (the master checks the gateway's),
  // data transfer started anew, the current values.
  ExpectGi(Interrogate(mst), {{101, 0}});
  EXPECT_TRUE(mst.errors().empty()) << mst.errors().front();
}

// "Modbus.cfg" is read at start-up: what it refuses is logged, the device tags are bound, a
// command to a device tag that its register cannot hold is refused with a line in the log, and
// one whose line has no port fails with a line in the log.
TEST_F(GatewayE2E, DeviceTagsAreBoundFromModbusCfgAndTheirCommandsChecked) {
  GatewayOptions o;
  o.prepare = [](test::GprBuilder& b, const test::TempProgramDir& dir) {
    for (auto [name, topic, addr] : {std::tuple{"cell_u", "U", 60}, std::tuple{"cell_i", "I", 61}}) {
      test::GprTag t;
      t.perem = name;
      t.Rus_name = name;
      t.slot = kSlotDevice;
      t.AppName = "Ячейка";
      t.TopicName = topic;
      t.analog_perem = true;
      t.MB_TypeReg = 4;
      t.MB_NomerReg = addr;
      b.tags.push_back(t);
    }
    test::ModbusCfgBuilder m;
    TModBus_dev big;
    big.Name = "Щит";
    big.Port = "/dev/ttyUSB0";
    TREG_MB g;
    g.Name = "big";
    g.Type_OF_REG = 4;
    g.NachReg_Xxxx = 1;
    g.DlinaZaprosa_Xxxx = 126;
    g.TagS.resize(1);
    big.Group_of_REG = {TREG_MB{}, g};
    big.Takt_Oprosa = {0, 1};
    big.Kol_Groups_REG_MB = 1;
    m.cfg.Modbus_devs_arr = {TModBus_dev{}, test::SampleDevice("Ячейка", dir.file("no-such-tty")), big};
    m.cfg.Modbus_dev_phones_arr.resize(3);
    m.cfg.Kol_Modbus_devs = 2;
    m.WriteTo(dir.file("Modbus.cfg"));
  };
  StartGateway(o);
  EXPECT_NE(gw_->Log().find(" Modbus.cfg: устройство Щит, группа 1 big: длина 126 больше 125; группа не "
                            "опрашивается\r\n"),
            std::string::npos)
      << gw_->Log();
  ModbusClient client = ConnectModbus(gw_->MbPort());
  ASSERT_TRUE(client) << modbus_strerror(errno);
  // Register 61 feeds "cell_i", a signed 16-bit register of the device: 40000 does not fit.
  ASSERT_EQ(modbus_write_register(client.get(), 60, 5), 1) << modbus_strerror(errno);
  ASSERT_EQ(modbus_write_register(client.get(), 61, 40000), 1) << modbus_strerror(errno);
  const std::string refused =
      "Команда устройству не выполнена: тэг cell_i, устройство Ячейка, регистр 1009, значение 40000: "
      "значение вне диапазона типа 1";
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (gw_->Log().find(refused) == std::string::npos && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(gw_->Log().find(refused), std::string::npos) << gw_->Log();
  const std::string failed =
      "Команда устройству не выполнена: тэг cell_u, устройство Ячейка, регистр 1001, значение 5: порт линии не "
      "открыт";
  while (gw_->Log().find(failed) == std::string::npos && std::chrono::steady_clock::now() < end + 3s)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(gw_->Log().find(failed), std::string::npos) << gw_->Log();
}

// A polled device behind a libmodbus TCP server: its values reach the IEC 104 master, an IEC 104
// single command and set-point and a write to the Modbus slave reach the server as functions
// 05 and 16, and a server that dies turns its points invalid and the device's alarm point on.
TEST_F(GatewayE2E, APolledDeviceServesIec104AndTakesCommandsFromIec104AndTheModbusSlave) {
  auto server = std::make_unique<test::MbRefServer>(std::vector<uint16_t>{0, 321, 0, 0}, 8);
  constexpr uint32_t kCoilIoa = 10, kRegIoa = 20, kAlarmIoa = 30;
  // A point's IOA is its tag's Modbus address.
  constexpr int kCoilTu = 2010, kRegTu = 3020, kRegMb = kRegIoa;
  const int server_port = server->port();
  GatewayOptions o;
  o.prepare = [&](test::GprBuilder& b, const test::TempProgramDir& dir) {
    auto tag = [&](const char* name, uint8_t slot, const char* topic) -> test::GprTag& {
      test::GprTag t;
      t.perem = name;
      t.Rus_name = name;
      t.slot = slot;
      t.AppName = "Dev";
      t.TopicName = topic;
      b.tags.push_back(t);
      return b.tags.back();
    };
    test::GprTag& coil = tag("dev_coil", kSlotDevice, "c1");
    coil.diskr_perem = true;
    coil.MB_TypeReg = 1;
    coil.MB_NomerReg = kCoilIoa;
    coil.IEC_Type_TS = 1;
    test::GprTag& reg = tag("dev_reg", kSlotDevice, "r2");
    reg.analog_perem = true;
    reg.MB_TypeReg = 4;
    reg.MB_NomerReg = kRegMb;
    test::GprTag& alarm = tag("dev_alarm", kSlotInternal, "Alarm");
    alarm.diskr_perem = true;
    alarm.MB_TypeReg = 1;
    alarm.MB_NomerReg = kAlarmIoa;
    alarm.IEC_Type_TS = 1;
    TProjectConfig& c = b.cfg;
    for (auto [name, ioa, tu] : {std::tuple{"dev_coil", kCoilIoa, kCoilTu}, std::tuple{"dev_alarm", kAlarmIoa, 0}}) {
      TMBConnections e;
      e.Name_Perem = name;
      e.Nomer_Reg = static_cast<int>(ioa);
      e.ADDR_TU_IEC104 = tu;
      e.Type_Inf_TS = 1;
      c.MB_connections_TS.push_back(e);
    }
    TMBConnections e;
    e.Name_Perem = "dev_reg";
    e.Nomer_Reg = kRegIoa;
    e.ADDR_TU_IEC104 = kRegTu;
    c.MB_connections_TIT.push_back(e);
    c.Kol_MB_connections_TS = static_cast<int32_t>(c.MB_connections_TS.size()) - 1;
    c.Kol_MB_connections_TIT = static_cast<int32_t>(c.MB_connections_TIT.size()) - 1;

    test::ModbusCfgBuilder m;
    TModBus_dev d;
    d.Name = "Dev";
    d.AdressOfUstr = 1;
    d.RTU_TCP = kLineTcp;
    d.IP_adress = "127.0.0.1";
    d.PortTCP = server_port;
    d.Timeout_Vosstan_Svyaz = 1;
    d.Group_of_REG = {TREG_MB{}, test::RegisterGroup(0, 1, 8, {test::RegisterTag("c1", 1)}),
                      test::RegisterGroup(4, 1, 4, {test::RegisterTag("r2", 2)})};
    d.Takt_Oprosa = {0, 1, 1};
    d.Kol_Groups_REG_MB = 2;
    m.cfg.Modbus_devs_arr = {TModBus_dev{}, d};
    m.cfg.Modbus_dev_phones_arr.resize(2);
    m.cfg.Kol_Modbus_devs = 1;
    m.cfg.Modbus_timeout = 100;
    m.WriteTo(dir.file("Modbus.cfg"));
  };
  StartGateway(o);
  auto coil = [&] {
    int v = 0;
    server->With([&](void* p) { v = static_cast<modbus_mapping_t*>(p)->tab_bits[0]; });
    return v;
  };
  auto reg = [&] {
    int v = 0;
    server->With([&](void* p) { v = static_cast<modbus_mapping_t*>(p)->tab_registers[1]; });
    return v;
  };
  auto until = [](const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    return pred();
  };
  Iec104Master mst;
  ASSERT_TRUE(mst.connect(gw_->IecPort()));
  ASSERT_TRUE(mst.startdt());
  ASSERT_TRUE(mst.wait_for(IsStartCon, 3000));
  // True when the point holds that value and quality now or comes with it within the limit.
  auto point_is = [&](uint32_t ioa, double value, uint8_t quality, int limit_ms = 5000) {
    auto holds = [&mst, ioa, value, quality](const m::Apdu&) {
      const Iec104Master::Point* p = mst.point(ioa);
      return p && p->value == value && (p->quality & 0x80) == quality;
    };
    return holds(m::Apdu{}) || mst.wait_for(holds, limit_ms).has_value();
  };
  // The polled values come as changes (the first values after "???").
  EXPECT_TRUE(point_is(kRegIoa, 321, 0)) << gw_->Log();
  EXPECT_TRUE(point_is(kCoilIoa, 0, 0));
  EXPECT_TRUE(point_is(kAlarmIoa, 0, 0));

  ASSERT_TRUE(mst.single_command(kCa, kCoilTu, true, false));
  EXPECT_TRUE(until([&] { return coil() == 1; }, 5s)) << "function 05 did not reach the server";
  EXPECT_TRUE(point_is(kCoilIoa, 1, 0));
  ASSERT_TRUE(mst.setpoint_float(kCa, kRegTu, 1234, false));
  EXPECT_TRUE(until([&] { return reg() == 1234; }, 5s)) << "function 16 did not reach the server";
  EXPECT_TRUE(point_is(kRegIoa, 1234, 0));
  ModbusClient client = ConnectModbus(gw_->MbPort());
  ASSERT_TRUE(client) << modbus_strerror(errno);
  ASSERT_EQ(modbus_write_register(client.get(), kRegMb, 777), 1) << modbus_strerror(errno);
  EXPECT_TRUE(until([&] { return reg() == 777; }, 5s)) << "the Modbus write did not reach the server";
  EXPECT_TRUE(point_is(kRegIoa, 777, 0));

  // The server dies: the device's points turn invalid and its alarm point on.
  server.reset();
  auto invalid = [&mst](const m::Apdu&) {
    const Iec104Master::Point* p = mst.point(kRegIoa);
    return p && (p->quality & 0x80) != 0;
  };
  EXPECT_TRUE(mst.wait_for(invalid, 10000).has_value());
  EXPECT_TRUE(point_is(kAlarmIoa, 1, 0, 10000));
  EXPECT_TRUE(mst.errors().empty()) << mst.errors().front();
}

}  // namespace
}  // namespace tamrel

namespace tamrel {
namespace {

// A Modbus RTU master behind a USB serial adapter at 9600 baud, which hands the octets over
// in 16 ms windows: the gateway's slave port answers every write of four registers (17
// octets, two or more windows) and every read, once each.
TEST_F(GatewayE2E, AModbusRtuMasterBehindAUsbAdapterIsServed) {
  test::PtyPair line;
  ASSERT_TRUE(line.ok());
  GatewayOptions o;
  o.prepare = [&](test::GprBuilder& b, const test::TempProgramDir&) {
    b.cfg.MB_slave_com1_on = true;
    b.cfg.MB_slave_com1_port = line.name;
    b.cfg.MB_slave_com1_baud = "9600";
    b.cfg.MB_slave_com1_parity = "None";
  };
  StartGateway(o);
  test::SerialPacer::Config pc;
  pc.receiver = test::SerialPacer::Receiver::Usb;
  pc.master_on_pty = true;
  test::SerialPacer pacer(pc, line.master);
  ModbusClient rtu(modbus_new_rtu(pacer.master_path().c_str(), 9600, 'N', 8, 1), [](modbus_t* c) {
    modbus_close(c);
    modbus_free(c);
  });
  ASSERT_TRUE(rtu);
  modbus_set_slave(rtu.get(), kCa);
  modbus_set_response_timeout(rtu.get(), 1, 0);
  ASSERT_EQ(modbus_connect(rtu.get()), 0) << modbus_strerror(errno);
  uint16_t r[4] = {};
  ASSERT_TRUE(test::WaitFor([&] { return modbus_read_registers(rtu.get(), 40, 4, r) == 4; }, 10s))
      << "the slave port never answered";
  // Answers to reads the port took while the first ones timed out go.
  std::this_thread::sleep_for(200ms);
  modbus_flush(rtu.get());
  for (int i = 0; i < 5; ++i) {
    uint16_t w[4] = {static_cast<uint16_t>(100 + i), static_cast<uint16_t>(-i), 0, 0};
    modbus_set_float_cdab(1.5f + static_cast<float>(i), &w[2]);
    ASSERT_EQ(modbus_write_registers(rtu.get(), 40, 4, w), 4) << i << ": " << modbus_strerror(errno);
    ASSERT_EQ(modbus_read_registers(rtu.get(), 40, 4, r), 4) << i << ": " << modbus_strerror(errno);
    EXPECT_EQ(std::vector<uint16_t>(r, r + 4), std::vector<uint16_t>(w, w + 4)) << i;
  }
  EXPECT_GT(pacer.batches(), 10);
}

// The IEC 101 channel starts as the last start step: an IEC 101 master on a pty gets the
// restored values by interrogation, a Modbus write as a spontaneous change, and its command
// reaches the tag; the stop then ends cleanly.
TEST_F(GatewayE2E, AnIec101MasterOnAPtyIsServed) {
  test::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  GatewayOptions o;
  o.iec101_port = pty.name;
  StartGateway(o);
  Gateway& gw = *gw_;
  test::Iec101Master::Config mc;
  mc.link_address = kCa;
  mc.common_address = kCa;
  test::Iec101Master m101(mc);
  m101.attach(pty.master);
  // The channel opens its port a moment after the start sequence has ended.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!m101.request_status() && std::chrono::steady_clock::now() < end) {
  }
  m101.errors.clear();  // late replies to the first attempts
  ASSERT_TRUE(m101.link_start());
  ASSERT_TRUE(m101.interrogation());
  struct Want {
    uint32_t ioa;
    uint8_t type;
    double value;
    uint8_t quality;
  } want[] = {
      {101, m::M_SP_NA_1, 1, 0},    {102, m::M_SP_NA_1, 0, 0},  {103, m::M_SP_NA_1, 0, 0x80},
      {201, m::M_DP_NA_1, 2, 0},    {202, m::M_DP_NA_1, 2, 0},  {203, m::M_DP_NA_1, 1, 0},
      {204, m::M_DP_NA_1, 3, 0},    {205, m::M_DP_NA_1, 0, 0},  {301, m::M_ME_NC_1, 12.5, 0},
      {302, m::M_ME_NC_1, 0, 0},    {303, m::M_ME_NC_1, 0, 0x80}, {40, m::M_ME_NC_1, 0, 0},
      {41, m::M_ME_NC_1, 0, 0},     {42, m::M_ME_NC_1, 0, 0},
  };
  EXPECT_EQ(m101.points.size(), std::size(want));
  for (const Want& w : want) {
    const auto& p = m101.points[w.ioa];
    EXPECT_EQ(p.type, w.type) << w.ioa;
    EXPECT_EQ(p.value, w.value) << w.ioa;
    EXPECT_EQ(p.quality, w.quality) << w.ioa;
    EXPECT_EQ(p.cause, m::COT_INROGEN) << w.ioa;
  }

  ModbusClient mb = ConnectModbus(gw.MbPort());
  ASSERT_TRUE(mb);
  ASSERT_EQ(modbus_write_register(mb.get(), 40, 1234), 1);
  ASSERT_TRUE(m101.poll_until([&] { return m101.points[40].value == 1234; }, 20));
  EXPECT_EQ(m101.points[40].type, m::M_ME_TF_1);
  EXPECT_EQ(m101.points[40].cause, m::COT_SPONT);

  auto c = m101.single_command(kTuSingle, false);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->cause, m::COT_ACTCON);
  EXPECT_FALSE(c->negative);
  ASSERT_TRUE(m101.poll_until([&] { return m101.points[101].cause == m::COT_SPONT; }, 20));
  EXPECT_EQ(m101.points[101].type, m::M_SP_TB_1);
  EXPECT_EQ(m101.points[101].value, 0);
  EXPECT_TRUE(m101.errors.empty()) << m101.errors.front();
}

}  // namespace
}  // namespace tamrel
