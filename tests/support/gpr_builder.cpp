/*
 * Produces a project file for the gateway from a GprBuilder's tag list and TProjectConfig, and
 * supplies ready-made projects for tests. Lines writes every section in the order the reader
 * expects, one value per line, and records the line index where each named step begins. Encode
 * joins those lines with CRLF and converts them to CP1251; Build and WriteTo chain the two. Arrays
 * are written from their Kol_* counts, not their vector sizes, so SetCounts must run after the
 * last entry is added. SampleProject sets every field to a distinct value, DemoProject builds a
 * working demo plant, and AddMeasurements appends plain measurement tags to any builder.
 */
#include "tests/support/gpr_builder.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "core/codepage.h"
#include "core/commatext.h"
#include "core/ini.h"
#include "core/numfmt.h"

namespace tamrel::test {

// Builds a minimal analog tag for a plug-in. The file slot is 200 plus the plug-in's slot, so slot
// 4 becomes 204, the slot DemoProject's plug-in tags use. The Russian name repeats perem.
GprTag PluginTag(const std::string& perem, int slot, const std::string& device, const std::string& name) {
  GprTag t;
  t.perem = perem;
  t.Rus_name = perem;
  t.slot = 200 + slot;
  t.AppName = device;
  t.TopicName = name;
  t.analog_perem = true;
  return t;
}

// Copies a runtime tag record into a GprTag field by field. The nested font is flattened into four
// font_* fields. The debounce settings come from a drebezg call made under a TagGuard.
GprTag TagFromTable(const Tx2& t) {
  GprTag g;
  g.x1 = t.x1;
  g.Addr_TU_for_iec101sl = t.Addr_TU_for_iec101sl;
  g.y1 = t.y1;
  g.y2 = t.y2;
  g.maxLength = t.maxLength;
  g.Index = t.Index;
  g.min = t.min;
  g.max = t.max;
  g.Napravl_retrans_IEC_or_ModBus = t.Napravl_retrans_IEC_or_ModBus;
  g.Rezerv2 = t.Rezerv2;
  g.Rezerv3 = t.Rezerv3;
  g.Rezerv4 = t.Rezerv4;
  g.Rezerv5 = t.Rezerv5;
  g.Rezerv6 = t.Rezerv6;
  g.Rezervfloat1 = t.Rezervfloat1;
  g.Rezervfloat2 = t.Rezervfloat2;
  g.Rezervfloat3 = t.Rezervfloat3;
  g.here = t.here;
  g.font_color = t.font.color;
  g.font_size = t.font.size;
  g.font_name = t.font.Name;
  g.font_style = t.font.styleV;
  g.AppName = t.AppName;
  g.TopicName = t.TopicName;
  g.ItemName = t.ItemName;
  g.StrINFILE = t.StrINFILE;
  g.slot = t.slot;
  g.Path = t.Path;
  g.perem = t.perem;
  g.StrRezerv1 = t.StrRezerv1;
  g.StrRezerv2 = t.StrRezerv2;
  g.StrRezerv3 = t.StrRezerv3;
  g.Script = t.Script;
  g.Rus_name = t.Rus_name;
  g.Obj_Rus_Name = t.Obj_Rus_Name;
  g.Reg_Name = t.Reg_Name;
  g.diskr_perem = t.diskr_perem;
  g.Arch_Ghurnal = t.Arch_Ghurnal;
  g.Arch_Izmen = t.Arch_Izmen;
  g.Arch_Interval = t.Arch_Interval;
  g.Ar_Zn_period = t.Ar_Zn_period;
  g.Ar_Ed_Perid = t.Ar_Ed_Perid;
  g.MB_NomerReg = t.MB_NomerReg;
  g.MB_TypeReg = t.MB_TypeReg;
  g.IEC_Type_Invers = t.IEC_Type_Invers;
  g.MB_Type4xxxx = t.MB_Type4xxxx;
  g.IEC_Type_TS = t.IEC_Type_TS;
  g.Upravlenie = t.Upravlenie;
  g.analog_perem = t.analog_perem;
  g.HiHiLevel = t.HiHiLevel;
  g.HiLevel = t.HiLevel;
  g.LoLoLevel = t.LoLoLevel;
  g.LoLevel = t.LoLevel;
  g.importance = t.importance;
  g.iec61850_logic_dev = t.iec61850_logic_dev;
  g.iec61850_logic_node = t.iec61850_logic_node;
  g.iec61850_data = t.iec61850_data;
  g.iec61850_logic_node_w = t.iec61850_logic_node_w;
  g.iec61850_data_w = t.iec61850_data_w;
  g.mqtt_pub = t.mqtt_pub;
  g.mqtt_topic_pub = t.mqtt_topic_pub;
  g.mqtt_payload_false = t.mqtt_payload_false;
  g.mqtt_payload_true = t.mqtt_payload_true;
  g.unit_of_measure = t.unit_of_measure;
  g.Apertura = t.Apertura;
  g.Kvitir0 = t.Kvitir0;
  g.Kvitir1 = t.Kvitir1;
  g.Text0 = t.Text0;
  g.Text1 = t.Text1;
  g.Pod_Group = t.Pod_Group;
  g.archiv_to_bd = t.archiv_to_bd;
  g.archiv_to_bd_on_changing = t.archiv_to_bd_on_changing;
  {
    // The guard exists only for this block, so it covers the drebezg read and is released before
    // the remaining plain copies.
    TagGuard guard(t);
    const Tdrebezg d = t.drebezg(guard);
    g.drebezg_Second = d.Second;
    g.drebezg_permiss_Count_of_operation = d.permiss_Count_of_operation;
  }
  g.name_in_group = t.name_in_group;
  g.format_v = t.format_v;
  g.Tag_for_TU = t.Tag_for_TU;
  g.archiv_to_bd_TS = t.archiv_to_bd_TS;
  g.Arhivir_not_often = t.Arhivir_not_often;
  return g;
}

namespace {

// Decodes UTF-8 into UTF-16 code units. The lead byte selects a 1-, 2-, 3- or 4-byte form, and
// continuation bytes contribute only their low six bits without being checked. A stray
// continuation byte, or a lead byte whose sequence would run past the end, becomes '?' and
// consumes one byte. Example: the bytes D0 9F decode to ((0x10)<<6)|0x1F = U+041F.
std::vector<uint16_t> ToUtf16(std::string_view s) {
  std::vector<uint16_t> out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c >> 5) == 0x6 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      len = 2;
    } else if ((c >> 4) == 0xE && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      len = 3;
    } else if ((c >> 3) == 0x1E && i + 3 < s.size()) {
      cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
      len = 4;
    } else {
      cp = '?';
      len = 1;
    }
    // Code points above the BMP are split into a surrogate pair. Example: U+1F600 minus 0x10000 is
    // 0xF600, giving 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<uint16_t>(cp));
    }
    // len is always at least 1, so the loop always advances.
    i += len;
  }
  return out;
}

// Writes lines in the reader's order.
class Writer {
 public:
  // Holds references to the caller's line vector and mark map. Both must outlive the Writer. Each
  // of T, I, F, B and Comma appends exactly one line, which keeps the line count equal to the
  // number of values written.
  Writer(std::vector<std::string>& out, std::map<std::string, int>& marks)
      : out_(out), marks_(marks) {}
  // Stores the index the next line will receive. Writing the same step twice keeps only the later
  // index.
  void Mark(const std::string& step) { marks_[step] = static_cast<int>(out_.size()); }
  void T(std::string_view s) { out_.emplace_back(s); }
  void I(int64_t v) { out_.push_back(std::to_string(v)); }
  // Floating-point values go through FormatNumber, so they appear in the same text form the rest
  // of the program uses for numbers.
  void F(double v) { out_.push_back(FormatNumber(v)); }
  void B(bool v) { out_.push_back(v ? "1" : "0"); }
  // A whole string list becomes a single comma-text line, so the list never changes how many lines
  // follow.
  void Comma(const std::vector<std::string>& items) { out_.push_back(ToCommaText(items)); }
  std::vector<std::string>& out() { return out_; }

 private:
  std::vector<std::string>& out_;
  std::map<std::string, int>& marks_;
};

// Bounds-checked element access. An index outside the vector returns a shared default-constructed
// T instead of failing, so a Kol_* count larger than its vector writes default entries.
template <class T>
const T& At(const std::vector<T>& v, int64_t i) {
  static const T empty{};
  return (i >= 0 && i < static_cast<int64_t>(v.size())) ? v[static_cast<size_t>(i)] : empty;
}

}  // namespace

// Turns text into four uppercase hex digits per UTF-16 unit u: ((u + key_a) mod 65536) XOR (key_b
// mod 65536). Example: 'A' (0x41) with key_a 1 and key_b 0 gives 0x42, written as "0042". Only the
// low 16 bits of either key matter.
std::string ScrambleScriptText(int32_t key_a, std::string_view text, int32_t key_b) {
  std::string out;
  for (uint16_t u : ToUtf16(text)) {
    const uint32_t c =
        ((static_cast<uint32_t>(u) + static_cast<uint32_t>(key_a)) & 0xFFFFu) ^
        (static_cast<uint32_t>(key_b) & 0xFFFFu);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

// Builds the file as lines: the fixed sections, then the settings block, then the extended block
// if extended is set. Marks are cleared first, so LineOf always refers to the most recent call.
// Per-tag blocks recur throughout, each walking the same tags in the same order, so a reader pairs
// them by index with section 6.
std::vector<std::string> GprBuilder::Lines() {
  marks_.clear();
  std::vector<std::string> lines;
  Writer w(lines, marks_);
  const TProjectConfig& c = cfg;
  // When tag_count holds a value, that number is written as the tag count. The records written are
  // capped at the tags actually present, so a larger count declares more tags than follow, and a
  // smaller one cuts every per-tag block short.
  const int64_t ntags = tag_count ? *tag_count : static_cast<int64_t>(tags.size());
  const int64_t nrec = std::min<int64_t>(ntags, static_cast<int64_t>(tags.size()));
  // Applies f to tags 0..nrec-1 in order. Every per-tag block after section 6 goes through this,
  // keeping each block the same length as the tag records.
  auto each_tag = [&](auto&& f) {
    for (int64_t n = 0; n < nrec; ++n) f(tags[static_cast<size_t>(n)]);
  };

  // ---- sections up to the alarm types ----
  w.Mark("section 1");
  // filler sets how many padding entries several fixed sections carry. Their contents come from
  // loop indices, not from cfg.
  w.I(filler);
  for (int i = 0; i < filler; ++i) w.T("Заголовок проекта " + std::to_string(i + 1));
  w.Mark("section 2");
  // The count includes the empty entry written after the loop. With filler 2 the lines are 3, two
  // three-line entries, then one empty line.
  w.I(filler + 1);
  for (int i = 0; i < filler; ++i) {
    w.T("header entry " + std::to_string(i + 1));
    w.I(i + 10);
    w.T("header value");
  }
  w.T("");  // an empty entry has no further lines
  w.Mark("section 3");
  // Always exactly four reserve lines, with no count before them.
  for (int i = 0; i < 4; ++i) w.T("reserve " + std::to_string(i + 1));
  w.Mark("section 4");
  w.I(filler);
  for (int i = 0; i < filler; ++i) {
    w.T("Legacy" + std::to_string(i + 1));
    w.T("COM" + std::to_string(i + 1));
    w.T("EON");
    w.T("9600 8 1 " + std::to_string(i + 1) + " 0 10 0 10 0 10 1 0 1");
    w.I(1000);
  }
  w.Mark("section 5");
  w.I(filler);
  for (int i = 0; i < filler; ++i) {
    w.T("IED" + std::to_string(i + 1));
    w.T("102");
    w.T("9600");
    w.T("1");
    w.T("1000");
  }
  w.Mark("section 6");
  // Writes ntags, which may differ from nrec; the loop below writes nrec records of 18 lines each.
  w.I(ntags);
  for (int64_t n = 0; n < nrec; ++n) {
    const GprTag& t = tags[static_cast<size_t>(n)];
    // All 17 numeric fields share one space-separated line. The three reserve floats use
    // FormatNumber, the rest use std::to_string.
    w.T(std::to_string(t.x1) + " " + std::to_string(t.Addr_TU_for_iec101sl) + " " +
        std::to_string(t.y1) + " " + std::to_string(t.y2) + " " + std::to_string(t.maxLength) +
        " " + std::to_string(t.Index) + " " + std::to_string(t.min) + " " +
        std::to_string(t.max) + " " + std::to_string(t.Napravl_retrans_IEC_or_ModBus) + " " +
        std::to_string(t.Rezerv2) + " " + std::to_string(t.Rezerv3) + " " +
        std::to_string(t.Rezerv4) + " " + std::to_string(t.Rezerv5) + " " +
        std::to_string(t.Rezerv6) + " " + FormatNumber(t.Rezervfloat1) + " " +
        FormatNumber(t.Rezervfloat2) + " " + FormatNumber(t.Rezervfloat3));
    w.T("0");  // the stored value text, never used
    w.B(t.here);
    w.I(static_cast<int32_t>(t.font_color));  // a colour is a signed number in the file
    w.I(t.font_size);
    w.T(t.font_name);
    w.T(t.AppName);
    w.T(t.TopicName);
    w.T(t.ItemName);
    // Font style, StrINFILE and slot share one line in that order.
    w.T(std::to_string(t.font_style) + " " + std::to_string(t.StrINFILE) + " " +
        std::to_string(t.slot));
    w.T(t.Path);
    w.T(t.perem);
    w.T(t.StrRezerv1);
    w.T(t.StrRezerv2);
    w.T(t.StrRezerv3);
    w.T(t.Script);
  }
  w.Mark("section 7");
  // The section header carries filler followed by three zeros on a single line.
  w.T(std::to_string(filler) + " 0 0 0");
  w.T("unused");
  for (int i = 0; i < filler; ++i) {
    w.T("entry " + std::to_string(i + 1));
    w.I(i);
    w.F(0.5 + i);
  }
  w.T("unused");
  w.Mark("section 8");
  // This and the following arrays are read from index 1 up to their Kol_* count through At, so
  // index 0 of each vector is never written.
  w.I(c.Kol_OPC_servers_cfg);
  for (int64_t i = 1; i <= c.Kol_OPC_servers_cfg; ++i) {
    const auto& s = At(c.OPC_servers_cfg_arr, i);
    w.T(s.ServerName);
    w.T(s.ComputerName);
    w.I(s.Interval);
    w.T(s.OBJ_OPC_Name);
  }
  w.Mark("section 9");
  w.I(c.Kol_alarm_types);
  for (int64_t i = 1; i <= c.Kol_alarm_types; ++i) {
    const auto& a = At(c.Alarm_types, i);
    w.T(a.Name);
    w.T(a.Message_alarm);
    w.T(a.Uslove_if_Logic);
    w.I(a.Logical_Numeric);
    w.I(a.Priority);
    w.T(a.Wave);
    w.I(a.Color_background);
    w.I(a.Color_font);
    w.I(a.Font_Style);
    w.I(a.Use_This_Style_font);
  }

  // ---- settings block ----
  w.Mark("settings 1");
  w.T(c.MB_slave_com1_port);
  w.T(c.MB_slave_com1_baud);
  // A fixed "8" sits between baud and parity; cfg does not supply it.
  w.T("8");
  w.T(c.MB_slave_com1_parity);
  w.Mark("settings 2");
  w.I(c.StationAddress);
  w.Mark("settings 3");
  w.B(false);
  w.B(c.MB_slave_com1_on);
  w.Mark("settings 4");
  // All three counts come before any of the three lists, so each list below has no count line of
  // its own and its length must match the count written here.
  w.I(c.Kol_MB_connections_1);
  w.I(c.Kol_MB_connections_TS);
  w.I(c.Kol_MB_connections_TIT);
  w.Mark("settings 6");
  for (int64_t i = 1; i <= c.Kol_MB_connections_1; ++i) {
    w.T(At(c.MB_connections_1, i).Name_Perem);
    w.I(At(c.MB_connections_1, i).Nomer_Reg);
  }
  w.Mark("settings 7");
  for (int64_t i = 1; i <= c.Kol_MB_connections_TS; ++i) {
    w.T(At(c.MB_connections_TS, i).Name_Perem);
    w.I(At(c.MB_connections_TS, i).Nomer_Reg);
  }
  w.Mark("settings 8");
  for (int64_t i = 1; i <= c.Kol_MB_connections_TIT; ++i) {
    w.T(At(c.MB_connections_TIT, i).Name_Perem);
    w.I(At(c.MB_connections_TIT, i).Nomer_Reg);
    w.I(At(c.MB_connections_TIT, i).Type4xxx);
  }
  w.Mark("settings 9");
  // One Russian name per tag, in the same order as section 6.
  each_tag([&](const GprTag& t) { w.T(t.Rus_name); });
  w.Mark("settings 10");
  w.B(c.MB_slave_tcp1_on);
  w.I(c.MB_slave_tcp1_port);
  w.Mark("settings 11");
  w.I(filler);
  for (int i = 0; i < filler; ++i) {
    w.T("param" + std::to_string(i + 1));
    w.T("scheme" + std::to_string(i + 1));
  }
  w.Mark("settings 12");
  w.I(1000);
  w.T("unused");
  w.Mark("settings 13");
  w.B(c.IEC104_slave_enabled);
  w.I(c.IEC104_port);
  w.Mark("settings 14");
  each_tag([&](const GprTag& t) {
    w.T(t.Obj_Rus_Name);
    w.T("object");  // the transliterated name, derived at start instead
    w.T(t.Reg_Name);
  });
  w.Mark("settings 15");
  w.I(filler);
  for (int i = 0; i < filler; ++i) {
    w.T("operator" + std::to_string(i + 1));
    w.T("secret" + std::to_string(i + 1));
    w.T("Оператор");
    w.T("инженер");
    w.I(1);
  }
  w.Mark("settings 16");
  w.B(false);
  for (int i = 0; i < 4; ++i) w.I(i);
  w.B(false);
  w.B(false);
  w.I(0);
  w.I(0);
  w.T("unused");
  w.I(0);
  w.I(0);
  w.Mark("settings 17");
  w.I(c.Modbus_retry_count);
  w.Mark("settings 18");
  each_tag([&](const GprTag& t) {
    w.B(t.diskr_perem);
    w.B(t.Arch_Ghurnal);
    w.B(t.Arch_Izmen);
    w.B(t.Arch_Interval);
    w.I(t.Ar_Zn_period);
    w.I(t.Ar_Ed_Perid);
  });
  w.Mark("settings 19");
  w.B(c.Cur_change_enabled);
  w.Mark("settings 20");
  // Second part of each alarm type: one message and one flag per type, in section 9's order and
  // count. It has no count line, so Kol_alarm_types must not change between the two places.
  for (int64_t i = 1; i <= c.Kol_alarm_types; ++i) {
    w.T(At(c.Alarm_types, i).Message_Snyatie);
    w.B(At(c.Alarm_types, i).Arch_To_Gh);
  }
  w.Mark("settings 21");
  w.B(c.Web_enabled);
  w.I(c.Web_port);
  w.I(c.Csv_archive_mode);
  w.I(c.Csv_archive_period);
  w.Mark("settings 22");
  w.I(c.IEC104_w);
  w.I(c.IEC104_k);
  w.Mark("settings 23");
  w.T("unused");
  w.T("unused");
  w.Mark("settings 24");
  // TS connections again, reusing the count from settings 4: one IEC 104 command address per
  // entry.
  for (int64_t i = 1; i <= c.Kol_MB_connections_TS; ++i) w.I(At(c.MB_connections_TS, i).ADDR_TU_IEC104);
  w.Mark("settings 25");
  w.B(false);
  w.Mark("settings 26");
  w.B(c.IP_white_list_enabled);
  // IP_white_list_count also drives the loop below, so the entries written always match the count
  // line.
  w.I(c.IP_white_list_count);
  for (int64_t i = 1; i <= c.IP_white_list_count; ++i) {
    w.T(At(c.IP_white_list, i).IP_);
    w.T(At(c.IP_white_list, i).comment);
  }
  w.Mark("settings 27");
  // Third pass over the TS connections: their information type and the name of the paired inverse
  // signal.
  for (int64_t i = 1; i <= c.Kol_MB_connections_TS; ++i) {
    w.I(At(c.MB_connections_TS, i).Type_Inf_TS);
    w.T(At(c.MB_connections_TS, i).Name_Perem_Invers);
  }
  w.Mark("settings 28");
  w.B(c.IEC104_TS_without_time);
  w.Mark("settings 29");
  w.I(filler);
  for (int i = 0; i < filler; ++i) {
    w.T("a");
    w.T("b");
    w.I(i);
  }
  w.Mark("settings 30");
  w.I(filler);
  for (int i = 0; i < filler; ++i) {
    // Each table is followed by 2*(i+1) cell lines, so the table written with i = 0 has 2 cells
    // and the one with i = 1 has 4.
    w.T("table" + std::to_string(i + 1));
    w.T("comment");
    w.I(2);
    w.I(i + 1);
    w.T("unused");
    for (int k = 0; k < 2 * (i + 1); ++k) w.T("cell " + std::to_string(k));
  }
  // Without the extended block the file ends here. Neither "settings 31" nor "end" is then marked,
  // and LineOf returns -1 for both.
  if (!extended) return lines;
  w.Mark("settings 31");
  // A fixed marker line between the settings block and the extended block.
  w.T("Mirvex");

  // ---- extended block ----
  w.Mark("extended 1");
  // Five Modbus and IEC 104 type numbers per tag.
  each_tag([&](const GprTag& t) {
    w.I(t.MB_NomerReg);
    w.I(t.MB_TypeReg);
    w.I(t.IEC_Type_Invers);
    w.I(t.MB_Type4xxxx);
    w.I(t.IEC_Type_TS);
  });
  w.Mark("extended 2");
  w.B(c.MB_slave_com2_on);
  w.T(c.MB_slave_com2_port);
  w.I(c.MB_slave_com2_baud);
  w.T(c.MB_slave_com2_parity);
  w.B(c.MB_slave_tcp2_on);
  w.B(c.MB_slave_tcp1_rtu);
  w.B(c.MB_slave_tcp2_rtu);
  w.I(c.MB_slave_tcp2_port);
  w.B(c.ClientMB1_on);
  w.B(c.ClientMB2_on);
  w.T(c.ClientMB1_host);
  w.T(c.ClientMB2_host);
  w.I(c.ClientMB1_port);
  w.I(c.ClientMB2_port);
  w.B(c.Client_iec_104_on);
  w.T(c.Client_iec_104_host);
  w.I(c.Client_iec_104_port);
  w.Mark("extended 3");
  // Scheme headers. Their count is reused by extended 5, 13, 14, 21 and 46, which write no count
  // of their own.
  w.I(c.Kol_schemes);
  for (int64_t i = 1; i <= c.Kol_schemes; ++i) {
    const auto& s = At(c.Schemes_arr, i);
    w.T(s.Name_sh);
    w.T(s.comment);
    w.T(s.Name_svg);
    w.I(s.Type_of);
  }
  w.Mark("extended 4");
  w.B(c.Web_main_enabled);
  w.I(0);
  w.Mark("extended 5");
  for (int64_t i = 1; i <= c.Kol_schemes; ++i) {
    const auto& s = At(c.Schemes_arr, i);
    // The raw comma text of the SVG is written, not the parsed SVG lines, so callers must keep
    // SVG_string_raw current.
    w.T(s.SVG_string_raw);
    w.I(s.x);
    w.I(s.y);
  }
  w.Mark("extended 6");
  // Two separate passes over the tags: all control values first, then all analog flags.
  each_tag([&](const GprTag& t) { w.I(t.Upravlenie); });
  each_tag([&](const GprTag& t) { w.B(t.analog_perem); });
  w.Mark("extended 7");
  w.I(c.Kol_users_schemes);
  for (int64_t i = 1; i <= c.Kol_users_schemes; ++i) {
    const auto& s = At(c.Users_schemes_arr, i);
    w.T(s.Name_sh);
    w.T("first comment");  // replaced by the second comment line
    w.I(s.Type_of);
    w.T(s.comment);
    w.I(s.x);
    w.I(s.y);
  }
  w.Mark("extended 8");
  w.I(c.Kol_user_scripts);
  for (int64_t i = 1; i <= c.Kol_user_scripts; ++i) {
    const auto& s = At(c.User_scripts_arr, i);
    w.T(s.Name_s);
    w.T(s.comment);
    // The script's lines become a single comma-text line.
    w.Comma(s.str_sc);
    w.I(s.Enable_s);
    w.I(s.Sposob_zapusk);
  }
  w.Mark("extended 9");
  w.I(c.Kol_db_connections);
  for (int64_t i = 1; i <= c.Kol_db_connections; ++i) {
    const auto& d = At(c.Db_connections_arr, i);
    w.T(d.Name_c);
    w.T(d.comment);
    w.Comma(d.Parameters);
    w.I(d.Type_of);
    w.I(d.Type_str);
    w.T(d.DB_driver);
  }
  w.Mark("extended 10");
  // Scripts and user schemes again, without count lines, matching extended 8 and 7.
  for (int64_t i = 1; i <= c.Kol_user_scripts; ++i) w.T(At(c.User_scripts_arr, i).Name_json);
  for (int64_t i = 1; i <= c.Kol_users_schemes; ++i) w.B(At(c.Users_schemes_arr, i).DonNtShowLink);
  w.Mark("extended 11");
  w.I(c.Kol_users_prof);
  for (int64_t i = 1; i <= c.Kol_users_prof; ++i) {
    const auto& p = At(c.Users_prof_arr, i);
    w.T(p.Name);
    // The password line is built from the index, not taken from the profile, so every profile gets
    // a different text.
    w.T("profile-password-" + std::to_string(i));
    w.T(p.comment);
    w.Comma(p.Sheme_permission);
    w.B(p.Use_TU);
  }
  w.Mark("extended 12");
  each_tag([&](const GprTag& t) {
    // Four alarm levels as numbers via FormatNumber, followed by the importance.
    w.F(t.HiHiLevel);
    w.F(t.HiLevel);
    w.F(t.LoLoLevel);
    w.F(t.LoLevel);
    w.I(t.importance);
  });
  w.Mark("extended 13");
  // Two flag lists in a row, one per profile and then one per scheme; each reuses an earlier
  // count.
  for (int64_t i = 1; i <= c.Kol_users_prof; ++i) w.B(At(c.Users_prof_arr, i).Can_Kvitirov);
  for (int64_t i = 1; i <= c.Kol_schemes; ++i) w.B(At(c.Schemes_arr, i).DonNtShowLink);
  w.Mark("extended 14");
  for (int64_t i = 1; i <= c.Kol_schemes; ++i) {
    const auto& s = At(c.Schemes_arr, i);
    // A per-scheme count of its rows, read from index 1. SetCounts clamps it to at least 0, so a
    // scheme without rows writes 0 and no rows.
    w.I(s.Kol_change_gr_prim);
    for (int64_t r = 1; r <= s.Kol_change_gr_prim; ++r) {
      const auto& g = At(s.change_gr_prim, r);
      w.T(g.id);
      w.T(g.prop);
      w.T(g.attr_css);
      w.T(g.reshetka);
      w.T(g.eval_d);
      w.I(g.dec_hex);
    }
  }
  w.Mark("extended 15");
  w.B(c.OPC_UA_srv_enabled);
  w.B(c.OPC_UA_srv_var_flag);
  w.B(c.OPC_UA_srv_run_flag);
  w.I(c.OPC_UA_srv_port);
  w.T(c.OPC_UA_srv_str1);
  w.T(c.OPC_UA_srv_str2);
  w.B(false);
  w.I(0);
  w.Mark("extended 16");
  w.I(c.Kol_lua_scripts);
  for (int64_t i = 1; i <= c.Kol_lua_scripts; ++i) {
    const auto& s = At(c.Lua_scripts_arr, i);
    w.T(s.Name_s);
    w.T(s.comment);
    w.Comma(s.str_sc);
    w.I(s.Enable_s);
    w.I(s.Sposob_zapusk);
    w.T(s.Name_json);
  }
  w.Mark("extended 17");
  w.I(c.Kol_opc_ua_clients);
  for (int64_t i = 1; i <= c.Kol_opc_ua_clients; ++i) {
    const auto& d = At(c.OPCUA_clienst_drivers, i);
    w.T(d.Name);
    w.T(d.ConnectionString1);
    w.T(d.user1);
    w.T(d.pwd1);
    w.B(d.IS_PWD);
    w.I(d.Interval);
  }
  w.Mark("extended 18");
  // TIT connections again: one IEC 104 command address per entry, using the count from settings 4.
  for (int64_t i = 1; i <= c.Kol_MB_connections_TIT; ++i)
    w.I(At(c.MB_connections_TIT, i).ADDR_TU_IEC104);
  w.Mark("extended 19");
  w.I(c.IEC104_t0);
  w.I(c.IEC104_t1);
  w.I(c.IEC104_t2);
  w.I(c.IEC104_t3);
  w.Mark("extended 20");
  w.B(c.IEC104_connection_log);
  w.B(c.IEC104_exchange_log);
  w.B(c.IEC104_TIT_without_time);
  w.Mark("extended 21");
  // One background colour per scheme.
  for (int64_t i = 1; i <= c.Kol_schemes; ++i) w.T(At(c.Schemes_arr, i).BackGroundColor);
  w.Mark("extended 22");
  w.T("unused");
  w.Mark("extended 23");
  // Not_USE_104 flags: all TS entries first, then all TIT entries.
  for (int64_t i = 1; i <= c.Kol_MB_connections_TS; ++i) w.B(At(c.MB_connections_TS, i).Not_USE_104);
  for (int64_t i = 1; i <= c.Kol_MB_connections_TIT; ++i)
    w.B(At(c.MB_connections_TIT, i).Not_USE_104);
  w.Mark("extended 24");
  for (int64_t i = 1; i <= c.Kol_opc_ua_clients; ++i)
    w.I(At(c.OPCUA_clienst_drivers, i).Type_of_server_insat_or_not);
  w.Mark("extended 25");
  each_tag([&](const GprTag& t) {
    w.T(t.iec61850_logic_dev);
    w.T(t.iec61850_logic_node);
    w.T(t.iec61850_data);
    w.T(t.iec61850_logic_node_w);
    w.T(t.iec61850_data_w);
  });
  w.Mark("extended 26");
  w.B(c.Iec61850_enabled);
  w.T(c.Iec61850_ied_name);
  w.Mark("extended 27");
  w.I(c.Kol_mqtt_brokers);
  for (int64_t i = 1; i <= c.Kol_mqtt_brokers; ++i) {
    const auto& b = At(c.Mqtt_brokers, i);
    w.T(b.Name);
    w.T(b.IP_addr);
    w.T(b.User1);
    w.T(b.Password1);
    w.T(b.ClientID1);
    w.I(b.Keep_alive);
    w.I(b.Port);
  }
  w.Mark("extended 28");
  each_tag([&](const GprTag& t) {
    w.T(t.mqtt_pub);
    w.T(t.mqtt_topic_pub);
    w.T(t.mqtt_payload_false);
    w.T(t.mqtt_payload_true);
  });
  w.Mark("extended 29");
  w.I(c.Iec61850_port);
  w.Mark("extended 30");
  w.I(4);  // slots 1..4; slot 5 follows at step 35
  // Plugins_conf_str is read from index 1, so index 0 is never written here.
  for (int i = 1; i <= 4; ++i) w.T(c.Plugins_conf_str[static_cast<size_t>(i)]);
  w.Mark("extended 31");
  w.B(c.Db_executor_on);
  w.T("unused");
  w.I(0);
  w.I(0);
  w.B(false);
  w.T("unused");
  w.Mark("extended 32");
  each_tag([&](const GprTag& t) { w.T(t.unit_of_measure); });
  w.Mark("extended 33");
  // A fixed 1234 comes before the four DCOM values.
  w.I(1234);
  w.I(c.DCOM_authn_level);
  w.I(c.DCOM_imp_level);
  w.I(c.DCOM_third);
  w.I(c.DCOM_capabilities);
  w.Mark("extended 34");
  w.I(c.Kol_iec101_slave);
  for (int64_t i = 1; i <= c.Kol_iec101_slave; ++i) {
    const auto& s = At(c.iec101_slave_cfg, i);
    w.T(s.Name1);
    w.T(s.Com_port);
    w.I(s.Baud_r);
    w.I(s.only_class_1);
    w.T(s.Parity1);
    w.I(s.LinkAddress);
    w.I(s.sz_LinkAddress);
    w.I(s.sz_ASDUAddress);
    w.I(s.sz_InfObjAddress);
    w.I(s.sz_COT);
  }
  w.Mark("extended 35");
  // The fifth plug-in's configuration, apart from the first four.
  w.T(c.Plugins_conf_str[5]);
  w.Mark("extended 36");
  // One particular folder name is written as an empty line; any other name is written unchanged.
  w.T(c.OPC_UA_srv_folder == "vexmora" ? "" : c.OPC_UA_srv_folder);
  w.Mark("extended 37");
  each_tag([&](const GprTag& t) { w.F(t.Apertura); });
  w.Mark("extended 38");
  for (int64_t i = 1; i <= c.Kol_iec101_slave; ++i) {
    // Two values per IEC 101 slave, in the order and count of extended 34.
    w.B(At(c.iec101_slave_cfg, i).Without_Timestamp1);
    w.I(At(c.iec101_slave_cfg, i).Max_kol_signals_in_packet);
  }
  w.Mark("extended 39");
  each_tag([&](const GprTag& t) {
    w.B(t.Kvitir0);
    w.B(t.Kvitir1);
    w.T(t.Text0);
    w.T(t.Text1);
  });
  w.Mark("extended 40");
  each_tag([&](const GprTag& t) { w.T(t.Pod_Group); });
  w.Mark("extended 41");
  w.B(c.Use_DB_archive);
  w.I(c.Kol_DB_archive);
  // Unlike the other arrays, the database archive list is read from index 0, and its count is the
  // full vector size (see SetCounts). Extended 48 and 57 follow the same rule.
  for (int64_t i = 0; i < c.Kol_DB_archive; ++i) {
    const auto& d = At(c.DB_archive_cfg, i);
    w.T(d.HostName);
    w.I(d.Port);
    w.T(d.Database);
    w.T(d.User);
    w.T(d.Password);
    w.T(d.Protocol);
    w.T(d.date_time_format_user);
  }
  w.Mark("extended 42");
  w.I(filler);
  // filler rows of the four numbers 0 to 3, then one false flag; nothing comes from cfg.
  for (int i = 0; i < filler; ++i)
    for (int k = 0; k < 4; ++k) w.I(k);
  w.B(false);
  w.Mark("extended 43");
  each_tag([&](const GprTag& t) {
    w.B(t.archiv_to_bd);
    w.B(t.archiv_to_bd_on_changing);
    // Debounce seconds and permitted operation count, as TagFromTable reads them through drebezg.
    w.I(t.drebezg_Second);
    w.I(t.drebezg_permiss_Count_of_operation);
  });
  w.Mark("extended 44");
  for (int64_t i = 1; i <= c.Kol_opc_ua_clients; ++i)
    w.I(At(c.OPCUA_clienst_drivers, i).Timeout_nedostovern);
  w.Mark("extended 45");
  each_tag([&](const GprTag& t) { w.T(t.name_in_group); });
  w.Mark("extended 46");
  for (int64_t i = 1; i <= c.Kol_users_schemes; ++i) {
    const auto& s = At(c.Users_schemes_arr, i);
    w.B(s.common_sheme);
    w.T(s.name_common_sheme);
    w.T(s.Name_group);
    w.T(s.Name_podgroup);
  }
  // The schemes' group flags follow the user-scheme lines directly, with no marker between them.
  for (int64_t i = 1; i <= c.Kol_schemes; ++i) w.B(At(c.Schemes_arr, i).Show_by_group);
  w.Mark("extended 47");
  each_tag([&](const GprTag& t) { w.T(t.format_v); });
  w.Mark("extended 48");
  for (int64_t i = 0; i < c.Kol_DB_archive; ++i) {
    w.I(At(c.DB_archive_cfg, i).Time_storage_chg_tables);
    w.I(At(c.DB_archive_cfg, i).Time_prinudit_arch);
  }
  for (int64_t i = 0; i < c.Kol_DB_archive; ++i) w.B(At(c.DB_archive_cfg, i).Log_out_settings);
  w.Mark("extended 49");
  w.B(c.OPC_UA_srv_groups);
  for (int64_t i = 1; i <= c.Kol_user_scripts; ++i)
    w.B(At(c.User_scripts_arr, i).Do_not_include_variables);
  for (int64_t i = 1; i <= c.Kol_users_schemes; ++i) w.T(At(c.Users_schemes_arr, i).text_of_group);
  w.Mark("extended 50");
  w.I(c.Kol_read_only_scripts);
  // Both keys come before the scripts. Each script's string_sc_original is written exactly as
  // stored, which in SampleProject is already scrambled by ScrambleScriptText with these keys.
  w.I(c.Read_only_key_A);
  w.I(c.Read_only_key_B);
  for (int64_t i = 1; i <= c.Kol_read_only_scripts; ++i) {
    const auto& s = At(c.Read_only_scripts_arr, i);
    w.T(s.Name_s);
    w.T(s.comment);
    w.T(s.string_sc_original);
    w.I(s.Enable_s);
    w.I(s.Sposob_zapusk);
    w.T(s.Name_json);
    w.B(s.Do_not_include_variables);
  }
  w.Mark("extended 51");
  each_tag([&](const GprTag& t) { w.T(t.Tag_for_TU); });
  w.Mark("extended 52");
  w.I(0);
  w.T("unused");
  w.Mark("extended 53");
  w.I(c.Iec61850_param2);
  w.I(c.Iec61850_param3);
  w.Mark("extended 54");
  w.T("unused");
  w.Mark("extended 55");
  for (int64_t i = 1; i <= c.Kol_users_prof; ++i) w.B(At(c.Users_prof_arr, i).Can_set_new_parametr);
  w.Mark("extended 56");
  each_tag([&](const GprTag& t) { w.B(t.archiv_to_bd_TS); });
  w.Mark("extended 57");
  for (int64_t i = 0; i < c.Kol_DB_archive; ++i) w.B(At(c.DB_archive_cfg, i).Log_kvitir);
  w.Mark("extended 58");
  // History alarm settings run from index 1 to kHistoryAlarmKinds, with no count line.
  for (int k = 1; k <= kHistoryAlarmKinds; ++k) {
    w.I(c.History_alarms_cfg[static_cast<size_t>(k)].timeOut);
    w.B(c.History_alarms_cfg[static_cast<size_t>(k)].enable);
  }
  w.Mark("extended 59");
  w.T("unused");
  w.Mark("extended 60");
  each_tag([&](const GprTag& t) { w.F(t.Arhivir_not_often); });
  // "end" marks the index one past the last line, which equals the number of lines.
  w.Mark("end");
  return lines;
}

// Terminates every line with CRLF, the last one included, and converts the joined UTF-8 text to
// CP1251. reserve is sized as line lengths plus two per line.
std::string GprBuilder::Encode(const std::vector<std::string>& lines) {
  std::string utf8;
  size_t total = 0;
  for (const auto& l : lines) total += l.size() + 2;
  utf8.reserve(total);
  for (const auto& l : lines) {
    utf8 += l;
    utf8 += "\r\n";
  }
  return Utf8ToCp1251(utf8);
}

// Each Build also rebuilds the marks, since Lines clears them first.
std::string GprBuilder::Build() { return Encode(Lines()); }

void GprBuilder::WriteTo(const std::string& path) {
  // A failed write becomes a runtime_error naming the path, so a test cannot carry on with a stale
  // file.
  if (!WriteFileAtomic(path, Build())) throw std::runtime_error("cannot write " + path);
}

// Returns the zero-based line index where step begins in the last Lines output, or -1 when that
// step was not written or Lines has not run. "section 1" is always 0.
int GprBuilder::LineOf(const std::string& step) const {
  auto it = marks_.find(step);
  return it == marks_.end() ? -1 : it->second;
}

}  // namespace tamrel::test

namespace tamrel::test {

namespace {

// A tag whose every field carries a value of its own, derived from n.
GprTag FullTag(int n, int slot) {
  // Each field is derived from n with different multipliers, offsets and moduli, so two tags
  // rarely share a value. With n = 3: ItemName is empty because 3 % 3 == 0, min is -3, max is
  // 1003, and here is true.
  GprTag t;
  const std::string s = std::to_string(n);
  t.x1 = n;
  t.Addr_TU_for_iec101sl = 100 + n;
  t.y1 = 2 * n;
  t.y2 = 3 * n;
  t.maxLength = 4 * n;
  t.Index = 5 * n;
  t.min = -n;
  t.max = 1000 + n;
  t.Napravl_retrans_IEC_or_ModBus = n % 4;
  t.Rezerv2 = 20 + n;
  t.Rezerv3 = 30 + n;
  t.Rezerv4 = 40 + n;
  t.Rezerv5 = 50 + n;
  t.Rezerv6 = 60 + n;
  t.Rezervfloat1 = 0.25 * n;
  t.Rezervfloat2 = -1.5 * n;
  t.Rezervfloat3 = 1e-7 * n;
  t.here = n % 2 == 1;
  // A high bit is set in every tag's colour, which Lines writes through an int32 cast.
  t.font_color = 0xFF0000u + static_cast<uint32_t>(n);
  t.font_size = 8 + n;
  t.font_name = "Tahoma";
  t.font_style = n % 3;
  t.AppName = "App" + s;
  t.TopicName = "Topic " + s;
  // Every third tag has an empty ItemName, so both empty and non-empty texts appear in one file.
  t.ItemName = n % 3 == 0 ? "" : "x*" + s;
  t.StrINFILE = 7 * n;
  t.slot = slot;
  t.Path = "path" + s;
  t.perem = "Tag_" + s;
  t.StrRezerv1 = "r1 " + s;
  t.StrRezerv2 = "r2 " + s;
  t.StrRezerv3 = "r3 " + s;
  t.Script = "script " + s;
  t.Rus_name = "Параметр " + s;
  t.Obj_Rus_Name = "Объект " + std::to_string(n % 2);
  t.Reg_Name = "Регистр " + s;
  t.diskr_perem = n % 2 == 0;
  t.Arch_Ghurnal = n % 2 == 0;
  t.Arch_Izmen = true;
  t.Arch_Interval = n % 3 == 1;
  t.Ar_Zn_period = n;
  t.Ar_Ed_Perid = n % 4;
  t.MB_NomerReg = 200 + n;
  t.MB_TypeReg = n % 2 == 0 ? 1 : 4;
  t.IEC_Type_Invers = 0;
  t.MB_Type4xxxx = n % 7;
  t.IEC_Type_TS = 1 + n % 2;
  t.Upravlenie = 9 * n;
  t.analog_perem = n % 2 == 1;
  t.HiHiLevel = 100.5 + n;
  t.HiLevel = 90.25 + n;
  t.LoLoLevel = -10.5 - n;
  t.LoLevel = 0.125 * n;
  t.importance = n % 5;
  t.iec61850_logic_dev = "LD" + s;
  t.iec61850_logic_node = "MMXU" + s;
  t.iec61850_data = "TotW";
  t.iec61850_logic_node_w = "CSWI" + s;
  t.iec61850_data_w = "Pos";
  // mqtt_pub and format_v alternate between set and empty on odd and even n.
  t.mqtt_pub = n % 2 ? "1" : "";
  t.mqtt_topic_pub = "plant/tag" + s;
  t.mqtt_payload_false = "OFF";
  t.mqtt_payload_true = "ON";
  t.unit_of_measure = "кВ";
  t.Apertura = 0.5 * n;
  t.Kvitir0 = n % 2 == 0;
  t.Kvitir1 = n % 2 == 1;
  t.Text0 = "Отключено";
  t.Text1 = "Включено";
  t.Pod_Group = "Подгруппа " + s;
  t.archiv_to_bd = n % 2 == 1;
  t.archiv_to_bd_on_changing = n % 2 == 0;
  t.drebezg_Second = n;
  t.drebezg_permiss_Count_of_operation = 2 * n;
  t.name_in_group = "name " + s;
  t.format_v = n % 2 ? "0.00" : "";
  t.Tag_for_TU = n % 4 == 0 ? "Tag_1" : "";
  t.archiv_to_bd_TS = n % 3 == 0;
  t.Arhivir_not_often = 1.5 * n;
  return t;
}

// Sets each Kol_* to its vector size minus one, matching Lines, which reads indices 1 to the
// count. An empty vector gives -1; Lines writes -1 and no entries. Must run after the last
// push_back, because Lines writes only the stored counts.
void SetCounts(TProjectConfig& c) {
  auto kol = [](const auto& v) { return static_cast<int32_t>(v.size()) - 1; };
  c.Kol_OPC_servers_cfg = kol(c.OPC_servers_cfg_arr);
  c.Kol_alarm_types = kol(c.Alarm_types);
  c.Kol_MB_connections_1 = kol(c.MB_connections_1);
  c.Kol_MB_connections_TS = kol(c.MB_connections_TS);
  c.Kol_MB_connections_TIT = kol(c.MB_connections_TIT);
  c.IP_white_list_count = kol(c.IP_white_list);
  c.Kol_schemes = kol(c.Schemes_arr);
  // Clamped at 0 so that a scheme with an empty row vector writes 0 and not -1.
  for (auto& s : c.Schemes_arr) s.Kol_change_gr_prim = std::max(kol(s.change_gr_prim), 0);
  c.Kol_users_schemes = kol(c.Users_schemes_arr);
  c.Kol_user_scripts = kol(c.User_scripts_arr);
  c.Kol_users_prof = kol(c.Users_prof_arr);
  c.Kol_db_connections = kol(c.Db_connections_arr);
  c.Kol_opc_ua_clients = kol(c.OPCUA_clienst_drivers);
  c.Kol_lua_scripts = kol(c.Lua_scripts_arr);
  c.Kol_mqtt_brokers = kol(c.Mqtt_brokers);
  c.Kol_iec101_slave = kol(c.iec101_slave_cfg);
  // The database archive list is counted in full, since Lines reads it from index 0.
  c.Kol_DB_archive = static_cast<int32_t>(c.DB_archive_cfg.size());
  c.Kol_read_only_scripts = kol(c.Read_only_scripts_arr);
}

// Builds one Modbus connection entry; parameters left out get zero, empty or false.
TMBConnections Conn(std::string name, int reg, int type4 = 0, int tu = 0, int type_ts = 0,
                    std::string invers = "", bool not_use = false) {
  TMBConnections e;
  e.Name_Perem = std::move(name);
  e.Nomer_Reg = reg;
  e.Type4xxx = type4;
  e.ADDR_TU_IEC104 = tu;
  e.Type_Inf_TS = type_ts;
  e.Name_Perem_Invers = std::move(invers);
  e.Not_USE_104 = not_use;
  return e;
}

// Settings every generated project shares (IEC 104 timers and window, history).
void CommonSettings(TProjectConfig& c) {
  // Defaults that the sample and demo projects partly override after this call.
  c.IEC104_w = 8;
  c.IEC104_k = 12;
  c.IEC104_t0 = 30;
  c.IEC104_t1 = 15;
  c.IEC104_t2 = 10;
  c.IEC104_t3 = 20;
  c.Iec61850_port = 102;
  c.Iec61850_param2 = 1;
  c.Iec61850_param3 = 1;
  // History kinds run from index 1 to kHistoryAlarmKinds, the same range Lines writes.
  for (int k = 1; k <= kHistoryAlarmKinds; ++k) {
    c.History_alarms_cfg[static_cast<size_t>(k)].timeOut = 10000;
    c.History_alarms_cfg[static_cast<size_t>(k)].enable = true;
  }
}

}  // namespace

// A project in which almost every field the writer handles holds a non-default value, with one
// entry in each array. tags[k] receives n = k + 1, so it is Tag_{k+1} until renamed.
GprBuilder SampleProject() {
  GprBuilder b;
  // Twelve tags take these slots in order: Tag_1 slot 1, Tag_2 slot 14, up to Tag_12 slot 7.
  const int slots[] = {1, 14, 20, 123, 124, 126, 201, 202, 203, 204, 205, 7};
  int n = 0;
  for (int slot : slots) b.tags.push_back(FullTag(++n, slot));
  // Cyrillic text in the first tag passes through the CP1251 conversion in Encode.
  b.tags[0].perem = "Давление_1";
  b.tags[0].Rus_name = "Давление на входе насоса №1";
  b.tags[1].IEC_Type_TS = 3;  // a double point of two tags: Tag_2 direct, Tag_4 inverse
  b.tags[3].IEC_Type_TS = 3;
  b.tags[3].IEC_Type_Invers = 1;
  b.tags[2].font_color = 0xFF00000Fu;  // a system colour: negative in the file

  TProjectConfig& c = b.cfg;
  CommonSettings(c);
  c.OPC_servers_cfg_arr.push_back({"Matrikon.OPC.Simulation.1", "", 500, "Sim"});
  TAlarm_Type at;
  at.Name = "Авария";
  at.Message_alarm = "Сработала защита";
  at.Uslove_if_Logic = "=1";
  at.Logical_Numeric = 1;
  at.Priority = 3;
  at.Wave = "alarm.wav";
  at.Color_background = 255;
  at.Color_font = 16777215;
  at.Font_Style = 1;
  at.Use_This_Style_font = 1;
  at.Message_Snyatie = "Защита снята";
  at.Arch_To_Gh = true;
  c.Alarm_types.push_back(at);
  c.MB_slave_com1_port = "COM3";
  c.MB_slave_com1_baud = "19200";
  c.MB_slave_com1_parity = "Even";
  c.StationAddress = 7;
  c.MB_slave_com1_on = true;
  c.MB_connections_1.push_back(Conn("Tag_1", 1));
  // Tag_2 is a TS with IEC 104 command address 2202, type 3 and Tag_4 as its inverse, which
  // matches the double point set up on tags[1] and tags[3].
  c.MB_connections_TS.push_back(Conn("Tag_2", 202, 0, 2202, 3, "Tag_4"));
  // Tag_6 carries the Not_USE_104 flag, so extended 23 has a true entry.
  c.MB_connections_TS.push_back(Conn("Tag_6", 206, 0, 0, 1, "", true));
  c.MB_connections_TIT.push_back(Conn("Tag_3", 203, 5, 3203));
  c.MB_slave_tcp1_on = true;
  c.MB_slave_tcp1_port = 1502;
  c.IEC104_slave_enabled = true;
  c.IEC104_port = 2404;
  c.Modbus_retry_count = 3;
  c.Cur_change_enabled = true;
  c.Web_enabled = true;
  c.Web_port = 8080;
  c.Csv_archive_mode = 1;
  c.Csv_archive_period = 60;
  // Overrides the window values CommonSettings set.
  c.IEC104_w = 4;
  c.IEC104_k = 6;
  c.IP_white_list_enabled = true;
  c.IP_white_list.push_back({"127.0.0.1", "локальный"});
  c.IP_white_list.push_back({"10.0.0.5", "SCADA"});
  c.IEC104_TS_without_time = true;

  c.MB_slave_com2_on = true;
  c.MB_slave_com2_port = "COM4";
  c.MB_slave_com2_baud = 9600;
  c.MB_slave_com2_parity = "None";
  c.MB_slave_tcp2_on = true;
  c.MB_slave_tcp1_rtu = true;
  c.MB_slave_tcp2_rtu = false;
  c.MB_slave_tcp2_port = 1503;
  c.ClientMB1_on = true;
  c.ClientMB2_on = false;
  c.ClientMB1_host = "192.168.1.10";
  c.ClientMB2_host = "192.168.1.11";
  c.ClientMB1_port = 5001;
  c.ClientMB2_port = 5002;
  c.Client_iec_104_on = true;
  c.Client_iec_104_host = "192.168.1.20";
  c.Client_iec_104_port = 2405;
  TList_schemes sc;
  sc.Name_sh = "main";
  sc.comment = "Главная схема";
  sc.comment_original = sc.comment;
  sc.Name_svg = "main.svg";
  sc.Type_of = 1;
  sc.SVG_string_raw = "<svg>,\"<rect x=1 />\",</svg>";
  // SVG is parsed from the raw comma text, keeping it consistent with SVG_string_raw, which is
  // what Lines writes.
  sc.SVG = ParseCommaText(sc.SVG_string_raw);
  sc.x = 10;
  sc.y = 20;
  sc.DonNtShowLink = true;
  Tchange_gr_prim g;
  g.id = "rect1";
  g.prop = "fill";
  g.attr_css = "css";
  g.reshetka = "#";
  g.eval_d = "Tag_1*2";
  g.dec_hex = 2;
  // The empty first row occupies index 0, so SetCounts gives this scheme a Kol_change_gr_prim of 1
  // and only g is written.
  sc.change_gr_prim = {Tchange_gr_prim{}, g};
  sc.BackGroundColor = "#202020";
  sc.Show_by_group = true;
  c.Schemes_arr.push_back(sc);
  c.Web_main_enabled = true;
  TList_users_schemes us;
  us.Name_sh = "user1";
  us.comment = "Схема оператора";
  us.comment_original = us.comment;
  us.Type_of = 2;
  us.x = 3;
  us.y = 4;
  us.DonNtShowLink = true;
  us.name_common_sheme = "main";
  us.Name_group = "Объект 1";
  us.Name_podgroup = "Подгруппа 1";
  us.text_of_group = "группа";
  us.common_sheme = true;
  c.Users_schemes_arr.push_back(us);
  TUser_scripts usc;
  usc.Name_s = "calc";
  usc.comment = "расчёт";
  usc.str_sc = {"a = 1", "b = a + 1"};
  usc.Enable_s = 1;
  usc.Sposob_zapusk = 2;
  usc.Name_json = "calc.json";
  usc.Do_not_include_variables = true;
  c.User_scripts_arr.push_back(usc);
  TDatabase_connections db;
  db.Name_c = "local";
  db.comment = "архив";
  db.DB_driver = "SQLite";
  db.Type_of = 1;
  db.Type_str = 2;
  db.Parameters = {"Database=arch.db", "LockingMode=Normal"};
  c.Db_connections_arr.push_back(db);
  TUsers_prof p;
  p.Name = "Инженер";
  p.comment = "полные права";
  p.Sheme_permission = {"main", "user1"};
  p.Use_TU = true;
  p.Can_Kvitirov = true;
  p.Can_set_new_parametr = true;
  c.Users_prof_arr.push_back(p);
  c.OPC_UA_srv_enabled = true;
  c.OPC_UA_srv_var_flag = true;
  c.OPC_UA_srv_run_flag = false;
  c.OPC_UA_srv_port = 4840;
  c.OPC_UA_srv_str1 = "urn:tamrel";
  c.OPC_UA_srv_str2 = "Tamrel";
  TLUA_scripts lua;
  lua.Name_s = "hook";
  lua.comment = "скрипт";
  lua.str_sc = {"local v = 1", "print(v)"};
  lua.Enable_s = 1;
  lua.Sposob_zapusk = 0;
  lua.Name_json = "hook.json";
  c.Lua_scripts_arr.push_back(lua);
  TOPCUA_clienst_drivers ua;
  ua.Name = "UA1";
  ua.ConnectionString1 = "opc.tcp://127.0.0.1:4841";
  ua.user1 = "ua-user";
  ua.pwd1 = "ua-secret";
  ua.IS_PWD = true;
  ua.Interval = 1000;
  ua.Type_of_server_insat_or_not = 1;
  ua.Timeout_nedostovern = 30;
  c.OPCUA_clienst_drivers.push_back(ua);
  // Overrides CommonSettings' timers of 30, 15, 10 and 20.
  c.IEC104_t0 = 31;
  c.IEC104_t1 = 16;
  c.IEC104_t2 = 11;
  c.IEC104_t3 = 21;
  c.IEC104_connection_log = true;
  c.IEC104_exchange_log = false;
  c.IEC104_TIT_without_time = true;
  c.Iec61850_enabled = true;
  c.Iec61850_ied_name = "IED1";
  Tmqtt_poll mq;
  mq.Name = "broker1";
  mq.IP_addr = "127.0.0.1";
  mq.User1 = "mq-user";
  mq.Password1 = "mq-secret";
  mq.ClientID1 = "tamrel1";
  mq.Keep_alive = 60;
  mq.Port = 1883;
  c.Mqtt_brokers.push_back(mq);
  c.Iec61850_port = 10102;
  // Fills every plug-in slot from 1 to kMaxPlugins, covering the four written at extended 30 and
  // the one at extended 35.
  for (int k = 1; k <= kMaxPlugins; ++k)
    c.Plugins_conf_str[static_cast<size_t>(k)] = "conf slot " + std::to_string(k);
  c.Db_executor_on = true;
  c.DCOM_authn_level = 2;
  c.DCOM_imp_level = 4;
  c.DCOM_third = 0;
  c.DCOM_capabilities = 5;
  TIEC101_slave_cfg s101;
  s101.Without_Timestamp1 = true;
  s101.Max_kol_signals_in_packet = 20;
  s101.Name1 = "K1";
  s101.Com_port = "/dev/ttyS1";
  s101.Baud_r = 9600;
  s101.only_class_1 = 1;
  s101.Parity1 = "E";
  s101.LinkAddress = 3;
  s101.sz_LinkAddress = 1;
  s101.sz_ASDUAddress = 2;
  s101.sz_InfObjAddress = 3;
  s101.sz_COT = 1;
  c.iec101_slave_cfg.push_back(s101);
  c.OPC_UA_srv_folder = "Подстанция";
  c.Use_DB_archive = true;
  Tdatabase_connection_zeos z;
  z.HostName = "127.0.0.1";
  z.Port = 3306;
  z.Database = "arch";
  z.User = "db-user";
  z.Password = "db-secret";
  z.Protocol = "mysql";
  z.date_time_format_user = "yyyy-mm-dd hh:nn:ss";
  z.Time_storage_chg_tables = 30;
  z.Time_prinudit_arch = 5;
  z.Log_out_settings = true;
  z.Log_kvitir = true;
  c.DB_archive_cfg.push_back(z);
  c.OPC_UA_srv_groups = true;
  c.Read_only_key_A = 12345;
  c.Read_only_key_B = 0x5A5A;
  TRead_only_scripts ro;
  ro.Name_s = "protected";
  ro.comment = "только чтение";
  ro.str_sc = {"x = 1", "сигнал"};
  // The stored original text is the comma text of str_sc, scrambled with the two keys written at
  // extended 50.
  ro.string_sc_original = ScrambleScriptText(c.Read_only_key_A, ToCommaText(ro.str_sc),
                                             c.Read_only_key_B);
  ro.Enable_s = 1;
  ro.Sposob_zapusk = 3;
  ro.Name_json = "protected.json";
  ro.Do_not_include_variables = true;
  c.Read_only_scripts_arr.push_back(ro);
  c.Iec61850_param2 = 4;
  c.Iec61850_param3 = 6;
  for (int k = 1; k <= kHistoryAlarmKinds; ++k) {
    // Kind k waits 1000*k and is enabled only when k is odd, so kinds differ from one another and
    // from CommonSettings' 10000.
    c.History_alarms_cfg[static_cast<size_t>(k)].timeOut = 1000 * k;
    c.History_alarms_cfg[static_cast<size_t>(k)].enable = k % 2 == 1;
  }
  // Runs last, after every array is filled; anything added later would not be counted.
  SetCounts(c);
  return b;
}

// A demo plant of internal, polled, MQTT, plug-in and OPC UA client tags, with an IEC 104 signal
// list, servers on fixed ports and one mimic scheme.
GprBuilder DemoProject() {
  GprBuilder b;
  TProjectConfig& c = b.cfg;
  CommonSettings(c);
  // Appends an internal tag and returns a reference to it. The reference is only good until the
  // next call, because push_back may reallocate.
  auto tag = [&](std::string perem, std::string rus, std::string obj) -> GprTag& {
    GprTag t;
    t.perem = std::move(perem);
    t.Rus_name = std::move(rus);
    t.Obj_Rus_Name = std::move(obj);
    t.Pod_Group = "Основное";
    t.font_size = 10;
    t.slot = kSlotInternal;
    b.tags.push_back(std::move(t));
    return b.tags.back();
  };
  // Marks a tag discrete with journal archiving and switch texts, and sets its Modbus register
  // type, address and IEC 104 TS type.
  auto discrete = [](GprTag& t, int type_reg, int addr, int iec_ts) {
    t.diskr_perem = true;
    t.Arch_Ghurnal = true;
    t.Text0 = "Отключено";
    t.Text1 = "Включено";
    t.MB_TypeReg = type_reg;
    t.MB_NomerReg = addr;
    t.IEC_Type_TS = iec_ts;
  };
  // Marks a tag analog with change archiving and makes it a holding register (type 4) at addr.
  // code is its encoding, the same number later given to its TIT connection; it also sets the four
  // alarm limits, importance 2 and a two-decimal format.
  auto analog = [](GprTag& t, int addr, int code, std::string unit, double lolo, double lo,
                   double hi, double hihi) {
    t.analog_perem = true;
    t.Arch_Izmen = true;
    t.MB_TypeReg = 4;
    t.MB_NomerReg = addr;
    t.MB_Type4xxxx = code;
    t.unit_of_measure = std::move(unit);
    t.LoLoLevel = lolo;
    t.LoLevel = lo;
    t.HiLevel = hi;
    t.HiHiLevel = hihi;
    t.importance = 2;
    t.format_v = "0.00";
  };

  // Every tag is internal: a signal takes its value from a command or a Modbus write.
  // Switchgear: a circuit breaker as a double point, two single points.
  discrete(tag("Q1", "Выключатель Q1", "Ячейка 1"), 1, 1001, 2);
  // IEC 61850: the breaker's position, and a control object that commands it.
  b.tags[0].iec61850_logic_dev = "CTRL";
  // tags[0] is Q1, the first tag appended.
  b.tags[0].iec61850_logic_node = "XCBR1";
  b.tags[0].iec61850_data = "Pos";
  b.tags[0].iec61850_logic_node_w = "CSWI1";
  b.tags[0].iec61850_data_w = "Pos";
  discrete(tag("Door_open", "Дверь шкафа открыта", "Ячейка 1"), 1, 1002, 1);
  // The door signal needs acknowledgement on 1 and has higher importance and its own texts.
  b.tags.back().Kvitir1 = true;
  b.tags.back().importance = 3;
  b.tags.back().Text1 = "Открыта";
  b.tags.back().Text0 = "Закрыта";
  discrete(tag("Heartbeat", "Признак связи", "Шкаф связи"), 1, 1003, 1);
  // Pump control: the pump's state is a discrete input, commanded over IEC 104 and through
  // the coil of Pump_cmd; two coils for Modbus only.
  discrete(tag("Pump_run", "Насос в работе", "Насосная"), 1, 10, 1);
  // Register type 0 for this tag and Station_ok, where the others use 1.
  discrete(tag("Fan_run", "Вентилятор в работе", "Насосная"), 0, 11, 1);
  b.tags.back().Napravl_retrans_IEC_or_ModBus = 2;  // Modbus only
  discrete(tag("Station_ok", "Станция исправна", "Шкаф связи"), 0, 12, 1);
  b.tags.back().Napravl_retrans_IEC_or_ModBus = 2;

  // Measurements in holding registers with several encodings.
  analog(tag("P_in", "Давление на входе", "Насосная"), 100, 0, "кПа", 50, 100, 600, 800);
  // Aperture 1 for P_in only.
  b.tags.back().Apertura = 1;
  b.tags.back().iec61850_logic_dev = "MEAS";
  b.tags.back().iec61850_logic_node = "MMXU1";
  b.tags.back().iec61850_data = "Press";
  analog(tag("T_oil", "Температура масла", "Трансформатор"), 101, 1, "°C", -30, -20, 85, 95);
  analog(tag("Energy", "Счётчик энергии", "Трансформатор"), 102, 2, "кВт·ч", 0, 0, 0, 0);
  b.tags.back().importance = 0;
  analog(tag("Level", "Уровень в резервуаре", "Насосная"), 104, 4, "см", 20, 40, 250, 280);
  analog(tag("Flow", "Расход воды", "Насосная"), 106, 5, "м³/ч", 0, 1, 90, 100);
  analog(tag("I_a", "Ток фазы A", "Трансформатор"), 108, 6, "А", 0, 0, 400, 450);
  analog(tag("Counter", "Число пусков", "Насосная"), 110, 3, "", 0, 0, 0, 0);
  b.tags.back().importance = 0;
  // A formula tag: a Celsius value written to it is kept as Fahrenheit.
  analog(tag("T_oil_F", "Температура масла, °F", "Трансформатор"), 112, 1, "°F", 0, 0, 0, 0);
  // With the formula x*1.8+32, a written 20 is kept as 68.
  b.tags.back().ItemName = "x*1.8+32";
  b.tags.back().importance = 0;
  // Internal constants (set-points): IEC 104 set-point commands and Modbus writes land here.
  analog(tag("P_set", "Уставка давления", "Насосная"), 113, 0, "кПа", 0, 0, 0, 0);
  b.tags.back().importance = 0;
  analog(tag("Mode", "Режим работы", "Насосная"), 114, 0, "", 0, 0, 0, 0);
  b.tags.back().importance = 0;
  // Turned back into a non-analog tag after analog() set the flag.
  b.tags.back().analog_perem = false;
  b.tags.back().Napravl_retrans_IEC_or_ModBus = 2;
  // An INI-file tag: commands are kept in "setpoints.ini", [Setpoints] T_max. It takes
  // commands only (its value goes out nowhere), so it is a Modbus register and no IEC 104
  // point.
  {
    GprTag& t = tag("T_max", "Уставка температуры масла", "Трансформатор");
    analog(t, 115, 0, "°C", 0, 0, 0, 0);
    t.importance = 0;
    t.slot = kSlotIniFile;
    t.AppName = "setpoints.ini";
    t.TopicName = "Setpoints";
    t.ItemName = "T_max";
    t.Napravl_retrans_IEC_or_ModBus = 2;
  }
  // A tag whose commands go to another tag.
  discrete(tag("Pump_cmd", "Команда насосу", "Насосная"), 0, 13, 1);
  b.tags.back().Tag_for_TU = "Pump_run";
  b.tags.back().Napravl_retrans_IEC_or_ModBus = 2;
  // A polled device (Modbus.cfg): the gateway's own Modbus TCP slave, read back into device
  // tags that are IEC 104 points only (their IOA is their address), and its link alarm as a
  // Modbus discrete input.
  auto polled = [&](GprTag& t, const char* topic) {
    t.slot = kSlotDevice;
    t.AppName = "Gateway_self";
    t.TopicName = topic;
    t.Napravl_retrans_IEC_or_ModBus = 1;  // IEC 104 only
  };
  analog(tag("P_set_poll", "Уставка давления, опрос", "Опрос"), 213, 0, "кПа", 0, 0, 0, 0);
  polled(b.tags.back(), "P_set");
  discrete(tag("Pump_run_poll", "Насос в работе, опрос", "Опрос"), 1, 20, 1);
  polled(b.tags.back(), "Pump_run");
  discrete(tag("Poll_alarm", "Нет связи с опрашиваемым устройством", "Опрос"), 1, 1004, 1);
  // Gets the device's name and the Alarm topic, but keeps the internal slot because polled() is
  // not applied.
  b.tags.back().AppName = "Gateway_self";
  b.tags.back().TopicName = "Alarm";
  b.tags.back().Napravl_retrans_IEC_or_ModBus = 2;

  // MQTT: a broker on this computer (127.0.0.1:1883). Three tags are published on change,
  // one is fed by a topic. Without a broker the client retries quietly; nothing else depends
  // on it.
  {
    Tmqtt_poll m;
    m.Name = "local";
    m.IP_addr = "127.0.0.1";
    m.Port = 1883;
    m.ClientID1 = "tamrel-demo";
    m.Keep_alive = 60;
    c.Mqtt_brokers.push_back(m);
    // Walks only the tags that exist at this point, so T_outdoor, added below, is not published.
    // Only Pump_run is discrete, so only it gets ON and OFF payloads.
    for (GprTag& t : b.tags) {
      if (t.perem != "P_in" && t.perem != "T_oil" && t.perem != "Pump_run") continue;
      t.mqtt_pub = "local";
      t.mqtt_topic_pub = "tamrel/demo/" + t.perem;
      if (t.diskr_perem) {
        t.mqtt_payload_true = "ON";
        t.mqtt_payload_false = "OFF";
      }
    }
    GprTag& t = tag("T_outdoor", "Температура наружного воздуха", "Насосная");
    analog(t, 116, 1, "°C", 0, 0, 0, 0);
    t.importance = 0;
    t.Napravl_retrans_IEC_or_ModBus = 2;
    // An MQTT-fed tag: the broker name goes in AppName and the topic in TopicName, with Path set
    // as well.
    t.slot = kSlotMqtt;
    t.AppName = "local";
    t.TopicName = "tamrel/demo/weather";
    t.Path = "t";
  }

  // Tags of the scripted plug-in built in the tree (plg/plg_universal.so beside the
  // executable): a vibration it reports every second, a speed set-point it echoes back.
  {
    GprTag& t = tag("Vibration", "Вибрация насоса", "Насосная");
    analog(t, 120, 5, "мм/с", 0, 0, 7, 11);
    // Slot 204 is plug-in slot 4 by PluginTag's rule, the slot whose configuration is set below.
    t.slot = 204;
    t.AppName = "Насос";
    t.TopicName = "Вибрация";
  }
  {
    GprTag& t = tag("Speed_set", "Задание скорости насоса", "Насосная");
    analog(t, 122, 0, "об/мин", 0, 0, 0, 0);
    t.importance = 0;
    t.slot = 204;
    t.AppName = "Насос";
    t.TopicName = "Скорость";
  }
  // The configuration of plug-in slot 4 refers to both tags above by their AppName and TopicName.
  c.Plugins_conf_str[4] = "period 1000; tag Насос Вибрация 10 2.5; live Вибрация 0.1; tag Насос Скорость 10 1450";
  // The OPC UA client reads the set-point P_set (ns=1;i=15, its tag number) back from the gateway's own
  // OPC UA server.
  {
    GprTag& t = tag("P_set_ua", "Уставка давления через OPC UA", "Насосная");
    analog(t, 124, 0, "кПа", 0, 0, 0, 0);
    t.importance = 0;
    // AppName must match the client driver's Name below. "n=15" relies on P_set being the
    // fifteenth tag appended; inserting a tag before it changes that number.
    t.slot = kSlotOpcUaClient;
    t.AppName = "self";
    t.TopicName = "n=15";
    t.Path = "1";
  }
  {
    TOPCUA_clienst_drivers ua;
    ua.Name = "self";
    ua.ConnectionString1 = "opc.tcp://127.0.0.1:4840";
    ua.Timeout_nedostovern = 10;
    c.OPCUA_clienst_drivers.push_back(ua);
  }

  // IEC 104 signal list: discrete signals, then measurements.
  c.MB_connections_TS.push_back(Conn("Q1", 1001, 0, 2001, 2));
  c.MB_connections_TS.push_back(Conn("Door_open", 1002, 0, 2002, 1));
  c.MB_connections_TS.push_back(Conn("Heartbeat", 1003, 0, 2003, 1));
  c.MB_connections_TS.push_back(Conn("Pump_run", 10, 0, 2010, 1));
  c.MB_connections_TS.push_back(Conn("Pump_run_poll", 20, 0, 0, 1));
  // Each TIT entry's third argument repeats its tag's MB_Type4xxxx, for example T_oil 1 and Level
  // 4. The set-points also carry an IEC 104 command address.
  c.MB_connections_TIT.push_back(Conn("P_in", 100, 0));
  c.MB_connections_TIT.push_back(Conn("T_oil", 101, 1));
  c.MB_connections_TIT.push_back(Conn("Energy", 102, 2));
  c.MB_connections_TIT.push_back(Conn("Level", 104, 4));
  c.MB_connections_TIT.push_back(Conn("Flow", 106, 5));
  c.MB_connections_TIT.push_back(Conn("I_a", 108, 6));
  c.MB_connections_TIT.push_back(Conn("Counter", 110, 3));
  c.MB_connections_TIT.push_back(Conn("T_oil_F", 112, 1));
  c.MB_connections_TIT.push_back(Conn("P_set", 113, 0, 3113));
  c.MB_connections_TIT.push_back(Conn("P_set_poll", 213, 0));
  c.MB_connections_TIT.push_back(Conn("Vibration", 120, 5));
  c.MB_connections_TIT.push_back(Conn("Speed_set", 122, 0, 3122));
  c.MB_connections_TIT.push_back(Conn("P_set_ua", 124, 0, 3124));

  c.StationAddress = 1;
  c.IEC104_slave_enabled = true;
  c.IEC104_port = 2404;
  c.MB_slave_tcp1_on = true;
  c.MB_slave_tcp1_port = 1502;
  c.MB_slave_com1_port = "COM1";
  c.MB_slave_com1_baud = "9600";
  c.MB_slave_com1_parity = "None";
  c.MB_slave_com2_port = "COM2";
  c.MB_slave_com2_baud = 9600;
  c.MB_slave_com2_parity = "None";
  c.Web_enabled = true;
  c.Web_port = 8080;
  // OPC UA server on 4840, one folder per object; IEC 61850 on 10102 (the stand-in's line
  // protocol).
  c.OPC_UA_srv_enabled = true;
  c.OPC_UA_srv_port = 4840;
  c.OPC_UA_srv_groups = true;
  c.Iec61850_enabled = true;
  c.Iec61850_port = 10102;
  c.Iec61850_ied_name = "Demo";
  c.Iec61850_param3 = 1;
  c.Modbus_retry_count = 2;
  // A mimic scheme of the pump room and the transformer, prepared at start as
  // "svg_tmp/demo.svg2": value markers, switch states (the door blinks until acknowledged),
  // pump control, the oil temperature limit as a set-point, a range colour, the alarm grid.
  auto named = [&](std::string_view perem) -> GprTag& {
    // The name must exist: find_if's result is dereferenced without a check.
    return *std::find_if(b.tags.begin(), b.tags.end(), [&](const GprTag& t) { return t.perem == perem; });
  };
  // Control values: 1 for the pump and 2 for the oil temperature limit.
  named("Pump_run").Upravlenie = 1;
  named("T_oil").format_v = "0.0 N";
  named("T_max").Upravlenie = 2;
  TList_schemes demo;
  demo.Name_sh = "demo";
  demo.comment = "Насосная и трансформатор";
  demo.comment_original = demo.comment;
  demo.Name_svg = "demo.svg";
  demo.BackGroundColor = "#FFFFFF";
  demo.SVG = {
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"640\" height=\"320\" viewBox=\"0 0 640 320\">",
      "  <rect x=\"0\" y=\"0\" width=\"640\" height=\"320\" style=\"fill:#f4f4f4;\"/>",
      "  <text x=\"20\" y=\"30\" style=\"font-size:18px;\">Насосная</text>",
      "  <text x=\"20\" y=\"60\">Давление на входе, кПа: {{val.P_in}}</text>",
      "  <text x=\"20\" y=\"85\">Уровень в резервуаре, см: {{val.Level}}</text>",
      "  <rect id=\"Pump_run_on\" x=\"20\" y=\"100\" width=\"40\" height=\"40\" style=\"fill:#00a000;opacity:1;\"/>",
      "  <rect id=\"Pump_run_off\" x=\"70\" y=\"100\" width=\"40\" height=\"40\" style=\"fill:#a00000;opacity:1;\"/>",
      "  <rect id=\"Door_open_on\" x=\"120\" y=\"100\" width=\"40\" height=\"40\" style=\"fill:#ff8000;opacity:1;\"/>",
      "  <text x=\"340\" y=\"30\" style=\"font-size:18px;\">Трансформатор</text>",
      "  <text x=\"340\" y=\"60\">Температура масла: {{val.T_oil}}</text>",
      "  <text id=\"T_max\" x=\"340\" y=\"85\">Предел: {{val.T_max}}</text>",
      "  <g id=\"range_out_T_oil\">",
      "    <rect x=\"340\" y=\"100\" width=\"120\" height=\"10\" style=\"fill: #00a000;\"/>",
      "  </g>",
      "  <rect id=\"alarms_foreignobject\" x=\"10\" y=\"80\" width=\"300\" height=\"60\" transform=\"translate(10 100)\"/>",
      "</svg>",
  };
  // The raw text written at extended 5 is derived from the SVG lines here, the reverse of
  // SampleProject.
  demo.SVG_string_raw = ToCommaText(demo.SVG);
  c.Schemes_arr.push_back(demo);
  c.ClientMB1_host = "127.0.0.1";
  c.ClientMB2_host = "127.0.0.1";
  c.Client_iec_104_host = "127.0.0.1";
  // Counts are taken only now, after all schemes, brokers, clients and signal lists have been
  // added.
  SetCounts(c);
  return b;
}

// Appends internal analog tags Tag_first to Tag_last and enables the web server, Modbus TCP slave
// and IEC 104 slave on the given ports. Counts are left untouched and no signal lists are added.
// The returned text has one CRLF line per tag holding n*1.2345 via FormatNumber; n = 2 gives Tag_2
// with FormatNumber(2.469).
std::string AddMeasurements(GprBuilder& b, int first, int last, int web_port, int mb_port, int iec_port) {
  TProjectConfig& c = b.cfg;
  c.StationAddress = 1;
  c.Web_enabled = true;
  c.Web_port = web_port;
  c.MB_slave_tcp1_on = true;
  c.MB_slave_tcp1_port = mb_port;
  c.IEC104_slave_enabled = true;
  c.IEC104_port = iec_port;
  std::string saved;
  for (int n = first; n <= last; ++n) {
    GprTag t;
    t.perem = "Tag_" + std::to_string(n);
    t.Rus_name = "Измерение номер " + std::to_string(n);
    // Objects cycle through 100 names: n = 99 gives object 100 and n = 100 gives object 1.
    t.Obj_Rus_Name = "Подстанция " + std::to_string(1 + n % 100);
    t.slot = kSlotInternal;
    t.analog_perem = true;
    b.tags.push_back(t);
    saved += t.perem + "=" + FormatNumber(n * 1.2345) + ";time=45000\r\n";
  }
  return saved;
}

}  // namespace tamrel::test
