/*
 * Reads the project file by position into the tag table and the project configuration. Loader
 * walks numbered sections in a fixed order, taking each field as a whole line, a lone number or a
 * number within a line. Header reads the tags and the first tables, and only an error there makes
 * the load fatal; Settings then decides whether the extended block follows. Counted tables are
 * capped by constants, and extra entries are read and dropped so that later positions stay
 * aligned. Later steps walk tables again by their file counts, and errors, early ends and notes
 * are gathered in TGprLoadResult and, on request, written to the service log.
 */
#include "core/gpr_reader.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/codepage.h"
#include "core/commatext.h"
#include "core/datetime.h"
#include "core/log.h"

namespace tamrel {

namespace {

constexpr const char* kLogFile = "log_service.txt";
constexpr const char* kTag = "тег";
constexpr const char* kEntry = "запись";

// A table count as read, with the line it stood on, so a capacity note can point at that line.
struct Counted {
  int64_t n = 0;  // the count as written (negative read as 0)
  int line = 0;   // the line of the count
};

// One load's reader over the core, the config, the line reader and the result; label_ is the
// current section's label, which the entry loops extend with an index.
class Loader {
 public:
  Loader(CoreContext& core, TProjectConfig& cfg, TGprLines& in, TGprLoadResult& res)
      : core_(core), cfg_(cfg), in_(in), res_(res) {}

  void Header();    // the sections up to the alarm types (unguarded)
  bool Settings();  // up to the keyword line; true when the extended block follows
  void Extended();
  void AfterReading();
  int kol_tx() const { return kol_tx_; }

 private:
  // The label serves both the notes and the reader's error texts.
  void Step(const char* label) {
    label_ = label;
    in_.SetStep(label);
  }
  Counted ReadCount() {
    Counted c;
    // A negative count becomes 0, so such a table reads no entries.
    c.n = std::max<int32_t>(in_.Int(), 0);
    c.line = in_.TokenLine();
    return c;
  }
  // Reports the file count and the capacity at the line of the count.
  void Note(const Counted& c, int cap) {
    res_.notes.push_back("шаг " + std::string(label_) + ", строка " + std::to_string(c.line) +
                         ": записей " + std::to_string(c.n) + ", больше допустимых " +
                         std::to_string(cap) + "; лишние пропущены");
  }
  // Reads a counted table of entries 1..n; entries above the capacity are read into a
  // scratch record and dropped.
  template <class T, class F>
  void Fill(std::vector<T>& table, int32_t& kol, int cap, const Counted& c, F&& entry) {
    // Example: n = 120 and cap = 100 give kol = 100 and 101 records with slot 0 unused. Entries
    // 101..120 are still read into scratch so the next field starts on the right line, and a note
    // is added.
    const int keep = static_cast<int>(std::min<int64_t>(c.n, cap));
    kol = keep;
    table.assign(static_cast<size_t>(keep) + 1, T{});
    T scratch{};
    for (int64_t i = 1; i <= c.n; ++i) {
      in_.SetStep(label_, kEntry, i);
      if (i <= keep) {
        entry(table[static_cast<size_t>(i)]);
      } else {
        // Only dropped entries stop at the end of the file; kept entries are still read, with
        // empty texts and zeros, so the table keeps its count.
        if (in_.AtEnd()) break;
        scratch = T{};
        entry(scratch);
      }
    }
    if (c.n > cap) Note(c, cap);
  }
  // A later per-entry step of a table whose file count is n.
  template <class T, class F>
  void PerEntry(std::vector<T>& table, int64_t n, F&& f) {
    // The kept count as Fill sized the table, minus the unused slot 0; entries beyond it, which
    // Fill dropped, are read into scratch to keep the positions.
    const int64_t kept = static_cast<int64_t>(table.size()) - 1;
    T scratch{};
    for (int64_t i = 1; i <= n; ++i) {
      in_.SetStep(label_, kEntry, i);
      if (i <= kept) {
        f(table[static_cast<size_t>(i)]);
      } else {
        if (in_.AtEnd()) break;
        scratch = T{};
        f(scratch);
      }
    }
  }
  // The archive databases are numbered from 0.
  template <class F>
  void PerArchive(F&& f) {
    // Unlike the other tables, DB_archive_cfg has no unused slot 0: file entry i + 1 goes to index
    // i, while the step label still counts from 1.
    Tdatabase_connection_zeos scratch;
    for (int64_t i = 0; i < n_archive_; ++i) {
      in_.SetStep(label_, kEntry, i + 1);
      if (i < static_cast<int64_t>(cfg_.DB_archive_cfg.size())) {
        f(cfg_.DB_archive_cfg[static_cast<size_t>(i)]);
      } else {
        if (in_.AtEnd()) break;
        scratch = Tdatabase_connection_zeos{};
        f(scratch);
      }
    }
  }
  // A list that is read and dropped.
  template <class F>
  void SkipEntries(int64_t n, F&& f) {
    // The end check stops a large count in a cut file from looping on empty reads.
    for (int64_t i = 1; i <= n && !in_.AtEnd(); ++i) {
      in_.SetStep(label_, kEntry, i);
      f();
    }
  }
  template <class F>
  void PerTag(F&& f) {
    // There is no end check here: past the end each tag gets empty texts and zeros, and RanOut
    // records where that started.
    for (int n = 1; n <= kol_tx_; ++n) {
      in_.SetStep(label_, kTag, n);
      f(core_.Tx_arr[n]);
    }
  }
  // Copies the line, because the view points into the reader's text.
  std::string Text() { return std::string(in_.Line()); }

  void TagRecord(Tx2& t);

  CoreContext& core_;
  TProjectConfig& cfg_;
  TGprLines& in_;
  TGprLoadResult& res_;
  const char* label_ = "";
  int kol_tx_ = 0;
  // File counts of the tables that later steps walk again.
  int64_t n_alarm_types_ = 0, n_mb1_ = 0, n_ts_ = 0, n_tit_ = 0, n_schemes_ = 0,
          n_users_schemes_ = 0, n_user_scripts_ = 0, n_profiles_ = 0, n_opcua_ = 0,
          n_iec101_ = 0, n_archive_ = 0;
};

void Loader::Header() {
  // 1. Header list.
  Step("section 1");
  SkipEntries(ReadCount().n, [&] { in_.Line(); });
  // 2. Second header list: a text line, and when it is not empty a number and a text.
  Step("section 2");
  SkipEntries(ReadCount().n, [&] {
    if (!in_.Line().empty()) {
      in_.Int();
      in_.Line();
    }
  });
  // 3. Four text lines.
  Step("section 3");
  in_.SkipLines(4);
  // 4. Legacy device list (devices are polled from "Modbus.cfg").
  Step("section 4");
  SkipEntries(ReadCount().n, [&] {
    in_.SkipLines(3);  // Name, Port, EON
    // Thirteen numbers share one line, and EndLine then drops the rest of it.
    for (int k = 0; k < 13; ++k) in_.IntInLine();
    in_.EndLine();
    in_.Line();  // timeOut
  });
  // 5. Legacy IEC 61850 device list: five text lines each.
  Step("section 5");
  SkipEntries(ReadCount().n, [&] { in_.SkipLines(5); });

  // 6. Tags.
  Step("section 6");
  const int32_t n = in_.Int();
  // A count above kMaxTags is a read error, so Header fails and the load is fatal; a negative
  // count reads no tags.
  if (n > kMaxTags)
    in_.Fail("число тегов не больше " + std::to_string(kMaxTags), in_.TokenLine());
  kol_tx_ = std::max(n, 0);
  for (int i = 1; i <= kol_tx_; ++i) {
    in_.SetStep(label_, kTag, i);
    TagRecord(core_.Tx_arr[i]);
  }

  // 7. Four numbers (a count and three unused values), a text line, the entries
  // (text, number, float) and a text line; all unused.
  Step("section 7");
  // The count heads a line with three more numbers, hence IntInLine and a single EndLine.
  int64_t c = std::max<int32_t>(in_.IntInLine(), 0);
  for (int k = 0; k < 3; ++k) in_.IntInLine();
  in_.EndLine();
  in_.Line();
  SkipEntries(c, [&] {
    in_.Line();
    in_.Int();
    in_.Float();
  });
  in_.Line();

  // 8. OPC DA servers.
  Step("section 8");
  Fill(cfg_.OPC_servers_cfg_arr, cfg_.Kol_OPC_servers_cfg, kMaxOpcServersCfg, ReadCount(),
       [&](TOPC_server_cfg& s) {
         s.ServerName = Text();
         s.ComputerName = Text();
         s.Interval = in_.Int();
         s.OBJ_OPC_Name = Text();
       });

  // 9. Alarm types.
  Step("section 9");
  const Counted at = ReadCount();
  n_alarm_types_ = at.n;
  // n_alarm_types_ keeps the file count, not the kept one, because settings 20 must read every
  // entry the file holds.
  Fill(cfg_.Alarm_types, cfg_.Kol_alarm_types, kMaxAlarmTypes, at, [&](TAlarm_Type& a) {
    a.Name = Text();
    a.Message_alarm = Text();
    a.Uslove_if_Logic = Text();
    a.Logical_Numeric = in_.Int();
    a.Priority = in_.Int();
    a.Wave = Text();
    a.Color_background = in_.Int();
    a.Color_font = in_.Int();
    a.Font_Style = in_.Int();
    a.Use_This_Style_font = in_.Int();
  });
}

void Loader::TagRecord(Tx2& t) {
  t.Ptg2 = nullptr;
  t.Napravl_retrans_IEC_or_ModBus = 0;
  // Line 1: 14 integers and 3 floats.
  t.x1 = in_.IntInLine();
  t.Addr_TU_for_iec101sl = in_.IntInLine();
  t.y1 = in_.IntInLine();
  t.y2 = in_.IntInLine();
  t.maxLength = in_.IntInLine();
  t.Index = in_.IntInLine();
  t.min = in_.IntInLine();
  t.max = in_.IntInLine();
  const int32_t dir = in_.IntInLine();
  // A direction outside 0..3 becomes 0, which the fan-out treats as sending to both Modbus and IEC
  // 104.
  t.Napravl_retrans_IEC_or_ModBus = (dir >= 0 && dir <= 3) ? dir : 0;
  t.Rezerv2 = in_.IntInLine();
  t.Rezerv3 = in_.IntInLine();
  t.Rezerv4 = in_.IntInLine();
  t.Rezerv5 = in_.IntInLine();
  t.Rezerv6 = in_.IntInLine();
  t.Rezervfloat1 = in_.FloatInLine();
  t.Rezervfloat2 = in_.FloatInLine();
  t.Rezervfloat3 = in_.FloatInLine();
  in_.EndLine();
  // Line 2: the stored value text is never used; every tag starts with "???".
  in_.Line();
  {
    TagGuard g(t);
    t.Text(g) = "???";
    t.is_set_val(g) = false;
  }
  t.here = in_.Int() == 1;
  t.font.color = 0;
  t.font.size = 12;
  t.font.color = static_cast<uint32_t>(in_.Int());
  t.font.size = in_.Int();
  t.font.Name = Text();
  t.AppName = Text();
  t.TopicName = Text();
  t.ItemName = Text();
  // The formula is the item name as read; one line feeds both.
  t.Formula = t.ItemName;
  // Line 10: font style, StrINFILE, slot.
  t.font.styleV = in_.IntInLine();
  t.StrINFILE = in_.IntInLine();
  const int32_t slot = in_.IntInLine();
  const int slot_line = in_.TokenLine();
  in_.EndLine();
  // An out-of-range slot is noted and taken as 0 instead of raising, so the rest of the file still
  // reads; the note names the token's line.
  if (slot < 0 || slot > 255) {
    res_.notes.push_back("шаг " + in_.StepName() + ", строка " + std::to_string(slot_line) +
                         ": источник " + std::to_string(slot) + " вне 0..255, принят 0");
    t.slot = 0;
  } else {
    t.slot = static_cast<uint8_t>(slot);
  }
  t.Path = Text();
  // perem is the name that lookups and NoteSharedNames go by.
  t.perem = Text();
  t.StrRezerv1 = Text();
  t.StrRezerv2 = Text();
  t.StrRezerv3 = Text();
  t.Script = Text();
}

bool Loader::Settings() {
  // 5. No tag takes part in an image or point until the extended block maps it. Done before
  // the first line of the block, so a read error in its first steps cannot leave every tag
  // on coil 0 (a write to coil 0 would then command them all).
  for (int n = 1; n <= kol_tx_; ++n) {
    core_.Tx_arr[n].MB_NomerReg = -1;
    core_.Tx_arr[n].MB_TypeReg = -1;
  }
  Step("settings 1");
  cfg_.MB_slave_com1_port = Text();
  cfg_.MB_slave_com1_baud = Text();
  in_.Line();
  cfg_.MB_slave_com1_parity = Text();
  Step("settings 2");
  cfg_.StationAddress = in_.Int();
  Step("settings 3");
  in_.Int();
  cfg_.MB_slave_com1_on = in_.Switch();
  Step("settings 4");
  // The three counts come first and their tables follow in steps 6 to 8; the TS and TIT counts are
  // kept for settings 24 and 27 and extended 18 and 23, which read those tables again.
  const Counted c1 = ReadCount();
  const Counted cts = ReadCount();
  const Counted ctit = ReadCount();
  n_mb1_ = c1.n;
  n_ts_ = cts.n;
  n_tit_ = ctit.n;
  Step("settings 6");
  Fill(cfg_.MB_connections_1, cfg_.Kol_MB_connections_1, kMaxMbConnections, c1,
       [&](TMBConnections& e) {
         e.Name_Perem = Text();
         e.Nomer_Reg = in_.Int();
         e.if_find = false;
       });
  Step("settings 7");
  Fill(cfg_.MB_connections_TS, cfg_.Kol_MB_connections_TS, kMaxMbConnections, cts,
       [&](TMBConnections& e) {
         e.Name_Perem = Text();
         e.Nomer_Reg = in_.Int();
         e.if_find = false;
       });
  Step("settings 8");
  Fill(cfg_.MB_connections_TIT, cfg_.Kol_MB_connections_TIT, kMaxMbConnections, ctit,
       [&](TMBConnections& e) {
         e.Name_Perem = Text();
         e.Nomer_Reg = in_.Int();
         e.Type4xxx = in_.Int();
         e.if_find = false;
       });
  Step("settings 9");
  // Del_double_spaces folds runs of blanks and trims one blank at each end.
  PerTag([&](Tx2& t) { t.Rus_name = Del_double_spaces(Text()); });
  Step("settings 10");
  cfg_.MB_slave_tcp1_on = in_.Switch();
  cfg_.MB_slave_tcp1_port = in_.Int();
  Step("settings 11");
  SkipEntries(ReadCount().n, [&] { in_.SkipLines(2); });
  Step("settings 12");
  in_.Int();
  in_.Line();
  Step("settings 13");
  cfg_.IEC104_slave_enabled = in_.Switch();
  cfg_.IEC104_port = in_.Int();
  Step("settings 14");
  PerTag([&](Tx2& t) {
    t.Obj_Rus_Name = Text();
    in_.Line();  // Obj_Eng_Name is derived from the object name at start
    t.Reg_Name = Text();
  });
  // 15. Operator accounts: read and dropped (passwords included).
  Step("settings 15");
  SkipEntries(ReadCount().n, [&] {
    in_.SkipLines(4);
    in_.Int();
  });
  Step("settings 16");
  in_.Int();
  for (int k = 0; k < 4; ++k) in_.Int();
  in_.Int();
  in_.Int();
  in_.Int();
  in_.Int();
  in_.Line();
  in_.Int();
  in_.Int();
  Step("settings 17");
  cfg_.Modbus_retry_count = in_.Int();
  Step("settings 18");
  PerTag([&](Tx2& t) {
    t.diskr_perem = in_.Switch();
    t.Arch_Ghurnal = in_.Switch();
    t.Arch_Izmen = in_.Switch();
    t.Arch_Interval = in_.Switch();
    t.Ar_Zn_period = in_.Int();
    t.Ar_Ed_Perid = in_.Int();
  });
  Step("settings 19");
  cfg_.Cur_change_enabled = in_.Switch();
  Step("settings 20");
  PerEntry(cfg_.Alarm_types, n_alarm_types_, [&](TAlarm_Type& a) {
    a.Message_Snyatie = Text();
    a.Arch_To_Gh = in_.Switch();
  });
  Step("settings 21");
  cfg_.Web_enabled = in_.Switch();
  cfg_.Web_port = in_.Int();
  cfg_.Csv_archive_mode = in_.Int();
  cfg_.Csv_archive_period = in_.Int();
  Step("settings 22");
  cfg_.IEC104_w = in_.Int();
  cfg_.IEC104_k = in_.Int();
  // Example: w = 0 and k = 40000 are read as w = 8 and k = 32767.
  if (cfg_.IEC104_w < 2) cfg_.IEC104_w = 8;
  if (cfg_.IEC104_k < 2) cfg_.IEC104_k = 12;
  if (cfg_.IEC104_k > 32767) cfg_.IEC104_k = 32767;
  Step("settings 23");
  in_.SkipLines(2);
  Step("settings 24");
  PerEntry(cfg_.MB_connections_TS, n_ts_,
           [&](TMBConnections& e) { e.ADDR_TU_IEC104 = in_.Int(); });
  Step("settings 25");
  in_.Int();
  Step("settings 26");
  cfg_.IP_white_list_enabled = in_.Switch();
  Fill(cfg_.IP_white_list, cfg_.IP_white_list_count, kMaxWhiteList, ReadCount(),
       [&](TRazr_IP& e) {
         e.IP_ = Text();
         e.comment = Text();
       });
  Step("settings 27");
  PerEntry(cfg_.MB_connections_TS, n_ts_, [&](TMBConnections& e) {
    e.Type_Inf_TS = in_.Int();
    e.Name_Perem_Invers = Text();
  });
  Step("settings 28");
  cfg_.IEC104_TS_without_time = in_.Switch();
  Step("settings 29");
  SkipEntries(ReadCount().n, [&] {
    in_.SkipLines(2);
    in_.Int();
  });
  Step("settings 30");
  SkipEntries(ReadCount().n, [&] {
    in_.SkipLines(2);
    const int64_t r = std::max<int32_t>(in_.Int(), 0);
    const int64_t c = std::max<int32_t>(in_.Int(), 0);
    in_.Line();
    // A table of r rows by c columns takes r * c lines; negative sizes read as 0, and the int64_t
    // product of two int32 values cannot overflow.
    in_.SkipLines(r * c);
  });
  Step("settings 31");
  // A file that ends here has no extended block: it is whole.
  if (in_.AtEnd()) return false;
  // Any other line, including an empty one, means no extended block; the line is consumed either
  // way.
  return in_.Line() == "Mirvex";
}

void Loader::Extended() {
  Step("extended 1");
  // Until this step every tag keeps the -1 register and type that Settings gave it.
  PerTag([&](Tx2& t) {
    t.MB_NomerReg = in_.Int();
    t.MB_TypeReg = in_.Int();
    t.IEC_Type_Invers = in_.Int();
    t.MB_Type4xxxx = in_.Int();
    t.IEC_Type_TS = in_.Int();
  });
  Step("extended 2");
  cfg_.MB_slave_com2_on = in_.Switch();
  cfg_.MB_slave_com2_port = Text();
  cfg_.MB_slave_com2_baud = in_.Int();
  cfg_.MB_slave_com2_parity = Text();
  cfg_.MB_slave_tcp2_on = in_.Switch();
  cfg_.MB_slave_tcp1_rtu = in_.Switch();
  cfg_.MB_slave_tcp2_rtu = in_.Switch();
  cfg_.MB_slave_tcp2_port = in_.Int();
  cfg_.ClientMB1_on = in_.Switch();
  cfg_.ClientMB2_on = in_.Switch();
  cfg_.ClientMB1_host = Text();
  cfg_.ClientMB2_host = Text();
  cfg_.ClientMB1_port = in_.Int();
  cfg_.ClientMB2_port = in_.Int();
  cfg_.Client_iec_104_on = in_.Switch();
  cfg_.Client_iec_104_host = Text();
  cfg_.Client_iec_104_port = in_.Int();
  Step("extended 3");
  const Counted cs = ReadCount();
  n_schemes_ = cs.n;
  Fill(cfg_.Schemes_arr, cfg_.Kol_schemes, kMaxSchemes, cs, [&](TList_schemes& s) {
    s.Name_sh = Text();
    s.comment = Text();
    s.comment_original = s.comment;
    s.Name_svg = Text();
    s.Type_of = in_.Int();
  });
  Step("extended 4");
  cfg_.Web_main_enabled = in_.Switch();
  in_.Int();
  Step("extended 5");
  PerEntry(cfg_.Schemes_arr, n_schemes_, [&](TList_schemes& s) {
    // An empty line leaves SVG empty and does not set the raw text.
    const std::string_view line = in_.Line();
    s.SVG.clear();
    if (!line.empty()) {
      s.SVG = ParseCommaText(line);
      s.SVG_string_raw = std::string(line);
    }
    s.x = in_.Int();
    s.y = in_.Int();
  });
  Step("extended 6");
  PerTag([&](Tx2& t) { t.Upravlenie = in_.Int(); });
  // Two passes over all tags: every control value first, then every analog switch.
  PerTag([&](Tx2& t) { t.analog_perem = in_.Switch(); });
  Step("extended 7");
  const Counted cu = ReadCount();
  n_users_schemes_ = cu.n;
  Fill(cfg_.Users_schemes_arr, cfg_.Kol_users_schemes, kMaxUsersSchemes, cu,
       [&](TList_users_schemes& s) {
         s.Name_sh = Text();
         s.comment = Text();
         s.Type_of = in_.Int();
         s.comment = Text();
         s.comment_original = s.comment;
         s.x = in_.Int();
         s.y = in_.Int();
       });
  Step("extended 8");
  const Counted cus = ReadCount();
  n_user_scripts_ = cus.n;
  Fill(cfg_.User_scripts_arr, cfg_.Kol_user_scripts, kMaxUserScripts, cus,
       [&](TUser_scripts& s) {
         s.Name_s = Text();
         s.comment = Text();
         s.str_sc = ParseCommaText(in_.Line());
         s.Enable_s = in_.Int();
         s.Sposob_zapusk = in_.Int();
       });
  Step("extended 9");
  Fill(cfg_.Db_connections_arr, cfg_.Kol_db_connections, kMaxDbConnections, ReadCount(),
       [&](TDatabase_connections& d) {
         d.Name_c = Text();
         d.comment = Text();
         d.Parameters = ParseCommaText(in_.Line());
         d.Type_of = in_.Int();
         d.Type_str = in_.Int();
         d.DB_driver = Text();
       });
  Step("extended 10");
  PerEntry(cfg_.User_scripts_arr, n_user_scripts_, [&](TUser_scripts& s) { s.Name_json = Text(); });
  PerEntry(cfg_.Users_schemes_arr, n_users_schemes_,
           [&](TList_users_schemes& s) { s.DonNtShowLink = in_.Switch(); });
  // 11. Operator profiles; the password line is read and dropped.
  Step("extended 11");
  const Counted cp = ReadCount();
  n_profiles_ = cp.n;
  // Read once, so every profile gets the same activity time.
  const TDateTime now = Now();
  Fill(cfg_.Users_prof_arr, cfg_.Kol_users_prof, kMaxProfiles, cp, [&](TUsers_prof& p) {
    p.Name = Text();
    in_.Line();  // passw
    p.comment = Text();
    p.Sheme_permission = ParseCommaText(in_.Line());
    p.Use_TU = in_.Switch();
    p.Last_time_active = now;
    p.Un_login = false;
    p.Must_login = false;
  });
  Step("extended 12");
  PerTag([&](Tx2& t) {
    t.HiHiLevel = in_.Float();
    t.HiLevel = in_.Float();
    t.LoLoLevel = in_.Float();
    t.LoLevel = in_.Float();
    t.importance = in_.Int();
  });
  Step("extended 13");
  PerEntry(cfg_.Users_prof_arr, n_profiles_, [&](TUsers_prof& p) { p.Can_Kvitirov = in_.Switch(); });
  PerEntry(cfg_.Schemes_arr, n_schemes_,
           [&](TList_schemes& s) { s.DonNtShowLink = in_.Switch(); });
  Step("extended 14");
  {
    int64_t total = 0;
    PerEntry(cfg_.Schemes_arr, n_schemes_, [&](TList_schemes& s) {
      const Counted c = ReadCount();
      // Once the sum reaches kMaxSchemeBindingsTotal, room and cap are 0, so later schemes keep no
      // bindings. They still read theirs into scratch, and each one with entries gets a note.
      const int64_t room = std::max<int64_t>(0, kMaxSchemeBindingsTotal - total);
      const int cap = static_cast<int>(std::min<int64_t>(kMaxSchemeBindings, room));
      Fill(s.change_gr_prim, s.Kol_change_gr_prim, cap, c, [&](Tchange_gr_prim& r) {
        r.id = Text();
        r.prop = Text();
        r.attr_css = Text();
        r.reshetka = Text();
        r.eval_d = Text();
        r.dec_hex = in_.Int();
      });
      // Only the kept bindings count toward the total.
      total += s.Kol_change_gr_prim;
    });
  }
  Step("extended 15");
  cfg_.OPC_UA_srv_enabled = in_.Switch();
  cfg_.OPC_UA_srv_var_flag = in_.Switch();
  cfg_.OPC_UA_srv_run_flag = in_.Switch();
  cfg_.OPC_UA_srv_port = in_.Int();
  cfg_.OPC_UA_srv_str1 = Text();
  cfg_.OPC_UA_srv_str2 = Text();
  in_.Int();
  in_.Int();
  Step("extended 16");
  Fill(cfg_.Lua_scripts_arr, cfg_.Kol_lua_scripts, kMaxLuaScripts, ReadCount(),
       [&](TLUA_scripts& s) {
         s.Name_s = Text();
         s.comment = Text();
         s.str_sc = ParseCommaText(in_.Line());
         s.Enable_s = in_.Int();
         s.Sposob_zapusk = in_.Int();
         s.Name_json = Text();
       });
  Step("extended 17");
  const Counted co = ReadCount();
  n_opcua_ = co.n;
  Fill(cfg_.OPCUA_clienst_drivers, cfg_.Kol_opc_ua_clients, kMaxOpcUaClients, co,
       [&](TOPCUA_clienst_drivers& d) {
         d.Name = Text();
         d.ConnectionString1 = Text();
         d.user1 = Text();
         d.pwd1 = Text();
         d.IS_PWD = in_.Switch();
         d.Interval = in_.Int();
       });
  Step("extended 18");
  PerEntry(cfg_.MB_connections_TIT, n_tit_,
           [&](TMBConnections& e) { e.ADDR_TU_IEC104 = in_.Int(); });
  Step("extended 19");
  cfg_.IEC104_t0 = in_.Int();
  cfg_.IEC104_t1 = in_.Int();
  cfg_.IEC104_t2 = in_.Int();
  cfg_.IEC104_t3 = in_.Int();
  // A timer of 1 or less counts as unset and takes its default.
  if (cfg_.IEC104_t0 <= 1) cfg_.IEC104_t0 = 30;
  if (cfg_.IEC104_t1 <= 1) cfg_.IEC104_t1 = 15;
  if (cfg_.IEC104_t2 <= 1) cfg_.IEC104_t2 = 10;
  if (cfg_.IEC104_t3 <= 1) cfg_.IEC104_t3 = 20;
  Step("extended 20");
  cfg_.IEC104_connection_log = in_.Switch();
  cfg_.IEC104_exchange_log = in_.Switch();
  cfg_.IEC104_TIT_without_time = in_.Switch();
  Step("extended 21");
  PerEntry(cfg_.Schemes_arr, n_schemes_, [&](TList_schemes& s) {
    s.BackGroundColor = Text();
    // An empty colour or "0" becomes white.
    if (s.BackGroundColor.empty() || s.BackGroundColor == "0") s.BackGroundColor = "#FFFFFF";
  });
  Step("extended 22");
  in_.Line();
  Step("extended 23");
  PerEntry(cfg_.MB_connections_TS, n_ts_, [&](TMBConnections& e) { e.Not_USE_104 = in_.Switch(); });
  PerEntry(cfg_.MB_connections_TIT, n_tit_,
           [&](TMBConnections& e) { e.Not_USE_104 = in_.Switch(); });
  Step("extended 24");
  PerEntry(cfg_.OPCUA_clienst_drivers, n_opcua_,
           [&](TOPCUA_clienst_drivers& d) { d.Type_of_server_insat_or_not = in_.Int(); });
  Step("extended 25");
  PerTag([&](Tx2& t) {
    t.iec61850_logic_dev = Text();
    t.iec61850_logic_node = Text();
    t.iec61850_data = Text();
    t.iec61850_logic_node_w = Text();
    t.iec61850_data_w = Text();
  });
  Step("extended 26");
  cfg_.Iec61850_enabled = in_.Switch();
  cfg_.Iec61850_ied_name = Text();
  Step("extended 27");
  Fill(cfg_.Mqtt_brokers, cfg_.Kol_mqtt_brokers, kMaxMqttBrokers, ReadCount(),
       [&](Tmqtt_poll& b) {
         b.Name = Text();
         b.IP_addr = Text();
         b.User1 = Text();
         b.Password1 = Text();
         b.ClientID1 = Text();
         b.Keep_alive = in_.Int();
         b.Port = in_.Int();
       });
  Step("extended 28");
  PerTag([&](Tx2& t) {
    t.mqtt_pub = Text();
    t.mqtt_topic_pub = Text();
    t.mqtt_payload_false = Text();
    t.mqtt_payload_true = Text();
  });
  Step("extended 29");
  cfg_.Iec61850_port = in_.Int();
  // A port outside 102..65400 falls back to 102.
  if (cfg_.Iec61850_port < 102 || cfg_.Iec61850_port > 65400) cfg_.Iec61850_port = 102;
  Step("extended 30");
  {
    const Counted c = ReadCount();
    for (int64_t i = 1; i <= c.n; ++i) {
      // Plugin lines past kMaxPlugins are read and dropped, stopping at the end of the file; the
      // array is indexed from 1.
      if (i > kMaxPlugins && in_.AtEnd()) break;
      in_.SetStep(label_, kEntry, i);
      std::string line = Text();
      if (i <= kMaxPlugins) cfg_.Plugins_conf_str[static_cast<size_t>(i)] = std::move(line);
    }
    if (c.n > kMaxPlugins) Note(c, kMaxPlugins);
  }
  Step("extended 31");
  cfg_.Db_executor_on = in_.Switch();
  in_.Line();
  in_.Int();
  in_.Int();
  in_.Int();
  in_.Line();
  Step("extended 32");
  PerTag([&](Tx2& t) { t.unit_of_measure = Text(); });
  Step("extended 33");
  {
    const int32_t marker = in_.Int();
    const int32_t a = in_.Int();
    const int32_t b = in_.Int();
    const int32_t c = in_.Int();
    // The three following numbers are taken only when the first equals the marker, and the fields
    // keep what they held otherwise; the capabilities number is always taken.
    if (marker == 1234) {
      cfg_.DCOM_authn_level = a;
      cfg_.DCOM_imp_level = b;
      cfg_.DCOM_third = c;
    }
    cfg_.DCOM_capabilities = in_.Int();
  }
  Step("extended 34");
  const Counted ci = ReadCount();
  n_iec101_ = ci.n;
  Fill(cfg_.iec101_slave_cfg, cfg_.Kol_iec101_slave, kMaxIec101Slaves, ci,
       [&](TIEC101_slave_cfg& s) {
         s.Name1 = Text();
         s.Com_port = Text();
         s.Baud_r = in_.Int();
         s.only_class_1 = in_.Int();
         s.Parity1 = Text();
         s.LinkAddress = in_.Int();
         s.sz_LinkAddress = in_.Int();
         s.sz_ASDUAddress = in_.Int();
         s.sz_InfObjAddress = in_.Int();
         s.sz_COT = in_.Int();
       });
  Step("extended 35");
  // Written after step 30, so this line replaces whatever step 30 put in slot 5.
  cfg_.Plugins_conf_str[5] = Text();
  Step("extended 36");
  {
    std::string folder = Text();
    // An empty line keeps the default folder set at the start of the load.
    if (!folder.empty()) cfg_.OPC_UA_srv_folder = std::move(folder);
  }
  Step("extended 37");
  PerTag([&](Tx2& t) {
    t.Apertura = in_.Float();
    // Reset for every tag; nothing in this reader sets them again.
    t.nomer_in_slave_101 = 0;
    t.IEC_Nomer_pryamoj = 0;
  });
  Step("extended 38");
  PerEntry(cfg_.iec101_slave_cfg, n_iec101_, [&](TIEC101_slave_cfg& s) {
    s.Without_Timestamp1 = in_.Switch();
    s.Max_kol_signals_in_packet = in_.Int();
  });
  Step("extended 39");
  PerTag([&](Tx2& t) {
    t.Kvitir0 = in_.Switch();
    t.Kvitir1 = in_.Switch();
    t.Text0 = Text();
    t.Text1 = Text();
  });
  Step("extended 40");
  PerTag([&](Tx2& t) { t.Pod_Group = Text(); });
  Step("extended 41");
  cfg_.Use_DB_archive = in_.Switch();
  {
    const Counted c = ReadCount();
    n_archive_ = c.n;
    // The archive table holds exactly keep records with no slot 0, and n_archive_ keeps the file
    // count for steps 48 and 57.
    const int keep = static_cast<int>(std::min<int64_t>(c.n, kMaxDbArchives));
    cfg_.Kol_DB_archive = keep;
    cfg_.DB_archive_cfg.assign(static_cast<size_t>(keep), Tdatabase_connection_zeos{});
    PerArchive([&](Tdatabase_connection_zeos& d) {
      d.HostName = Text();
      d.Port = in_.Int();
      d.Database = Text();
      d.User = Text();
      d.Password = Text();
      d.Protocol = Text();
      d.date_time_format_user = Text();
    });
    if (c.n > kMaxDbArchives) Note(c, kMaxDbArchives);
  }
  Step("extended 42");
  SkipEntries(ReadCount().n, [&] {
    for (int k = 0; k < 4; ++k) in_.Int();
  });
  in_.SetStep(label_);
  // A lone number after the list, labelled with the step alone.
  in_.Int();
  Step("extended 43");
  PerTag([&](Tx2& t) {
    t.archiv_to_bd = in_.Switch();
    t.archiv_to_bd_on_changing = in_.Switch();
    const int32_t sec = in_.Int();
    const int32_t ops = in_.Int();
    // The accessors take the guard, so both writes happen under the tag's lock.
    TagGuard g(t);
    t.drebezg(g).Second = sec;
    t.drebezg(g).permiss_Count_of_operation = ops;
  });
  Step("extended 44");
  PerEntry(cfg_.OPCUA_clienst_drivers, n_opcua_,
           [&](TOPCUA_clienst_drivers& d) { d.Timeout_nedostovern = in_.Int(); });
  Step("extended 45");
  PerTag([&](Tx2& t) {
    t.name_in_group = Text();
    TagGuard g(t);
    t.Source_timestamp1(g) = 0;
    t.Server_timestamp1(g) = 0;
  });
  Step("extended 46");
  PerEntry(cfg_.Users_schemes_arr, n_users_schemes_, [&](TList_users_schemes& s) {
    s.common_sheme = in_.Switch();
    s.name_common_sheme = Text();
    s.Name_group = Text();
    s.Name_podgroup = Text();
  });
  PerEntry(cfg_.Schemes_arr, n_schemes_,
           [&](TList_schemes& s) { s.Show_by_group = in_.Switch(); });
  Step("extended 47");
  PerTag([&](Tx2& t) {
    t.format_v = Text();
    t.is_format_v = !t.format_v.empty();
  });
  Step("extended 48");
  PerArchive([&](Tdatabase_connection_zeos& d) {
    d.Time_storage_chg_tables = in_.Int();
    d.Time_prinudit_arch = in_.Int();
  });
  PerArchive([&](Tdatabase_connection_zeos& d) { d.Log_out_settings = in_.Switch(); });
  Step("extended 49");
  cfg_.OPC_UA_srv_groups = in_.Switch();
  PerEntry(cfg_.User_scripts_arr, n_user_scripts_,
           [&](TUser_scripts& s) { s.Do_not_include_variables = in_.Switch(); });
  PerEntry(cfg_.Users_schemes_arr, n_users_schemes_,
           [&](TList_users_schemes& s) { s.text_of_group = Text(); });
  Step("extended 50");
  {
    const Counted c = ReadCount();
    cfg_.Read_only_key_A = in_.Int();
    cfg_.Read_only_key_B = in_.Int();
    Fill(cfg_.Read_only_scripts_arr, cfg_.Kol_read_only_scripts, kMaxReadOnlyScripts, c,
         [&](TRead_only_scripts& s) {
           s.Name_s = Text();
           s.comment = Text();
           // The line is taken before the scrambled text is read, so a failure names that line and
           // not the next.
           const int line = in_.LineNo();
           s.string_sc_original = Text();
           std::string plain;
           // A text that does not unscramble is a read error and ends the reading of the extended
           // block.
           if (!UnscrambleScriptText(cfg_.Read_only_key_A, s.string_sc_original,
                                     cfg_.Read_only_key_B, plain))
             in_.Fail("шестнадцатеричный текст сценария", line);
           s.str_sc = ParseCommaText(plain);
           s.Enable_s = in_.Int();
           s.Sposob_zapusk = in_.Int();
           s.Name_json = Text();
           s.Do_not_include_variables = in_.Switch();
         });
  }
  Step("extended 51");
  PerTag([&](Tx2& t) {
    t.Tag_for_TU = Text();
    // The tag number is reset here; nothing in this reader fills it.
    t.Nomer_Tag_for_TU = 0;
  });
  Step("extended 52");
  in_.Int();
  in_.Line();
  Step("extended 53");
  cfg_.Iec61850_param2 = 0;
  cfg_.Iec61850_param2 = in_.Int();
  // With IEC 61850 off, param2 becomes 1 whatever the file says; a param3 of 0 or less becomes 1.
  if (!cfg_.Iec61850_enabled) cfg_.Iec61850_param2 = 1;
  cfg_.Iec61850_param3 = in_.Int();
  if (cfg_.Iec61850_param3 <= 0) cfg_.Iec61850_param3 = 1;
  Step("extended 54");
  in_.Line();
  Step("extended 55");
  PerEntry(cfg_.Users_prof_arr, n_profiles_,
           [&](TUsers_prof& p) { p.Can_set_new_parametr = in_.Switch(); });
  Step("extended 56");
  PerTag([&](Tx2& t) { t.archiv_to_bd_TS = in_.Switch(); });
  Step("extended 57");
  PerArchive([&](Tdatabase_connection_zeos& d) { d.Log_kvitir = in_.Switch(); });
  Step("extended 58");
  // A fixed number of kinds, 1..kHistoryAlarmKinds, and not a count from the file.
  for (int k = 1; k <= kHistoryAlarmKinds; ++k) {
    in_.SetStep(label_, kEntry, k);
    cfg_.History_alarms_cfg[static_cast<size_t>(k)].timeOut = in_.Int();
    cfg_.History_alarms_cfg[static_cast<size_t>(k)].enable = in_.Switch();
  }
  Step("extended 59");
  in_.Line();
  Step("extended 60");
  PerTag([&](Tx2& t) {
    t.Arhivir_not_often = in_.Float();
    // Spacing control starts off and the last archive time at 0 for every tag.
    t.Is_control_Arhivir_not_often = false;
    TagGuard g(t);
    t.Last_time_arhiv_by_change(g) = 0;
  });
}

// With operator profiles and none allowed to change parameters, the raw scheme texts and
// the stored read-only scripts are not kept. This also runs when the reading stopped
// early, so an error never leaves protected texts behind.
void Loader::AfterReading() {
  if (cfg_.Kol_users_prof < 1) return;
  // One profile that may change parameters is enough to keep every text.
  for (int i = 1; i <= cfg_.Kol_users_prof; ++i)
    if (cfg_.Users_prof_arr[static_cast<size_t>(i)].Can_set_new_parametr) return;
  for (auto& s : cfg_.Schemes_arr) s.SVG_string_raw.clear();
  for (auto& s : cfg_.Read_only_scripts_arr) s.string_sc_original.clear();
}

// One note per name that more than one tag carries: every lookup by name finds the first,
// so commands by name never reach the others.
void NoteSharedNames(const CoreContext& core, int kol_tx, TGprLoadResult& res) {
  constexpr size_t kListed = 10;
  // The string_view keys point into the tags' names, which do not change while the map lives;
  // order keeps first appearance, so the notes follow tag order.
  std::unordered_map<std::string_view, std::vector<int>> by_name;
  std::vector<std::string_view> order;
  for (int n = 1; n <= kol_tx; ++n) {
    const std::string& name = core.Tx_arr[n].perem;
    if (name.empty()) continue;
    std::vector<int>& numbers = by_name[name];
    if (numbers.empty()) order.push_back(name);
    numbers.push_back(n);
  }
  for (std::string_view name : order) {
    const std::vector<int>& numbers = by_name[name];
    if (numbers.size() < 2) continue;
    std::string list;
    for (size_t i = 0; i < numbers.size() && i < kListed; ++i)
      list += (i ? ", " : "") + std::to_string(numbers[i]);
    // At most ten numbers are listed, then the total: twelve tags give ten numbers and "(всего
    // 12)".
    if (numbers.size() > kListed) list += ", … (всего " + std::to_string(numbers.size()) + ")";
    res.notes.push_back("имя тега " + std::string(name) + " у тегов " + list + ": по имени находится тег " +
                        std::to_string(numbers.front()));
  }
}

void Log(const TGprLoadResult& res, bool write_log) {
  if (!write_log) return;
  for (const auto& n : res.notes) Write_log("main.gpr: " + n, kLogFile);
  if (res.error) Write_log("Ошибка чтения main.gpr: " + res.error->Describe(), kLogFile);
  // Without a file found, the early end is written as a missing file, which is how LoadMainGpr
  // reports an absent path.
  if (res.ended_early)
    Write_log("Ошибка чтения main.gpr: шаг " + res.ended_early->step + ", строка " +
                  std::to_string(res.ended_early->line) +
                  (res.file_found ? ", файл кончился раньше времени" : ", файла нет"),
              kLogFile);
}

// UTF-16 code units to UTF-8; an unpaired surrogate becomes '?'.
void AppendUtf16(const std::vector<uint16_t>& units, std::string& out) {
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // Examples: 0xD800 0xDC00 give 0x10000, and 0xDBFF 0xDFFF give 0x10FFFF; the low unit is
      // consumed with the high one.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A lone high or low surrogate gives one '?' and nothing is combined.
      out.push_back('?');
      continue;
    }
    AppendUtf8(out, cp);
  }
}

// The value of one hex digit in either case, or -1 for any other byte.
int HexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The length of a UTF-8 sequence from its lead byte; a continuation byte or an invalid lead counts
// as 1, so a scan always advances.
size_t Utf8Len(unsigned char lead) {
  return lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
}

// The whole file; false when it is not a regular file or a read fails.
bool ReadRegularFile(const std::string& path, std::string& bytes) {
  std::error_code ec;
  // A directory or a missing path is rejected here, before any open.
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  bytes.clear();
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

}  // namespace

std::string Del_double_spaces(std::string s) {
  size_t j = 0;  // pairs (j, j+1) while j + 2 < length: the last pair is never looked at
  // Example: "a   b" with three blanks becomes "a b": at j = 1 the pair is two blanks, so one is
  // erased and j stays until one blank is left.
  while (j + 2 < s.size()) {
    if (s[j] == ' ' && s[j + 1] == ' ')
      s.erase(j + 1, 1);
    else
      ++j;
  }
  // Only one leading and one trailing blank are cut, and only from texts longer than one
  // character, so " " stays as it is.
  if (s.size() > 1 && s.front() == ' ') s.erase(0, 1);
  if (s.size() >= 2 && s.back() == ' ') s.pop_back();
  return s;
}

// Every four characters must be hex digits and make one 16-bit unit: the value is XORed with
// key_b, key_a is subtracted, and the result is kept to 16 bits. The units are then read as
// UTF-16. A multi-byte character counts as one non-hex character and fails the text.
bool UnscrambleScriptText(int32_t key_a, std::string_view text, int32_t key_b, std::string& out) {
  out.clear();
  std::vector<uint16_t> units;
  units.reserve(text.size() / 4);
  size_t i = 0;
  while (i < text.size()) {
    // Collect the next four characters; a shorter rest is ignored.
    uint32_t c = 0;
    int got = 0;
    bool hex = true;
    size_t k = i;
    while (got < 4 && k < text.size()) {
      const size_t len = std::min(Utf8Len(static_cast<unsigned char>(text[k])), text.size() - k);
      const int d = len == 1 ? HexDigit(static_cast<unsigned char>(text[k])) : -1;
      if (d < 0) hex = false;
      c = (c << 4) | static_cast<uint32_t>(d < 0 ? 0 : d);
      k += len;
      ++got;
    }
    // The length check comes before the hex check, so a tail of fewer than four characters is
    // dropped even when it is not hex.
    if (got < 4) break;
    if (!hex) return false;
    // The subtraction wraps: with key_b = 0x0F and key_a = 1, the group "000F" gives 0 - 1, which
    // masks to 0xFFFF.
    const uint32_t u = ((c ^ static_cast<uint32_t>(key_b)) - static_cast<uint32_t>(key_a)) & 0xFFFFu;
    units.push_back(static_cast<uint16_t>(u));
    i = k;
  }
  AppendUtf16(units, out);
  return true;
}

TGprLoadResult LoadMainGprBytes(CoreContext& core, TProjectConfig& cfg, std::string_view bytes,
                                bool write_log) {
  TGprLoadResult res;
  res.file_found = true;
  // The default folder, which extended 36 replaces only with a non-empty line.
  cfg.OPC_UA_srv_folder = "vexmora";
  // The tag count starts at 0, so a load that fails before section 6 leaves no tags.
  core.Kol_tx = 0;
  if (std::string note = Utf8FileNote(bytes); !note.empty()) res.notes.push_back(std::move(note));
  TGprLines in(Cp1251ToUtf8(bytes));
  Loader ld(core, cfg, in, res);
  try {
    ld.Header();
  } catch (const TGprReadError& e) {
    res.fatal = true;
    res.error = e.error();
  }
  // Runs even after a Header error, with the tag count section 6 declared, or 0 if the error came
  // before it.
  core.EndLoad(ld.kol_tx());
  NoteSharedNames(core, ld.kol_tx(), res);
  // Only a Header error is fatal; an error in Settings or Extended keeps what was read so far.
  if (!res.fatal) {
    try {
      if (ld.Settings()) {
        res.extended_block = true;
        ld.Extended();
      }
    } catch (const TGprReadError& e) {
      res.error = e.error();
    } catch (const std::exception& e) {
      // Any other exception becomes an error at the current step and line, with its text as what
      // was expected.
      res.error = TGprError{in.StepName(), in.LineNo(), e.what()};
    }
  }
  // An error ended the reading already; else the end of the file came too early.
  if (!res.error) res.ended_early = in.RanOut();
  ld.AfterReading();
  // The switches the fan-out reads are copied into the core last, so they reflect whatever part of
  // the file was read.
  core.OPC_UA_srv_enabled = cfg.OPC_UA_srv_enabled;
  core.Iec61850_enabled = cfg.Iec61850_enabled;
  core.IEC104_slave_enabled = cfg.IEC104_slave_enabled;
  core.Kol_iec101_slave = cfg.Kol_iec101_slave;
  core.Use_DB_archive = cfg.Use_DB_archive;
  core.Kol_DB_archive = cfg.Kol_DB_archive;
  core.Cur_change_enabled = cfg.Cur_change_enabled;
  Log(res, write_log);
  return res;
}

TGprLoadResult LoadMainGpr(CoreContext& core, TProjectConfig& cfg, const std::string& path,
                           bool write_log) {
  // The defaults are set here too, since the early returns never reach LoadMainGprBytes.
  cfg.OPC_UA_srv_folder = "vexmora";
  core.Kol_tx = 0;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    TGprLoadResult res;
    res.ended_early = TGprError{"открытие файла", 0, "файл"};
    Log(res, write_log);
    return res;
  }
  std::string bytes;
  if (!ReadRegularFile(path, bytes)) {
    // The file is there but cannot be read: the start cannot go on without its project.
    TGprLoadResult res;
    res.file_found = true;
    res.fatal = true;
    res.error = TGprError{"открытие файла", 0, "читаемый файл"};
    Log(res, write_log);
    return res;
  }
  return LoadMainGprBytes(core, cfg, bytes, write_log);
}

}  // namespace tamrel
