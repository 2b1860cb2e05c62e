// GprBuilder: writes a project file "main.gpr" from structured values (windows-1251, CR LF),
// with every line that the reader skips filled, so test files and the demo project are
// generated rather than counted by hand. It writes the sections in the order the reader
// reads them and remembers the line where each step starts (same step names as the
// reader's error messages), so a test can cut the file or spoil a line at a chosen step.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/tag.h"

namespace tamrel::test {

// The configuration fields of one tag that the project file carries.
struct GprTag {
  // Tag section.
  int32_t x1 = 0, Addr_TU_for_iec101sl = 0, y1 = 0, y2 = 0, maxLength = 0, Index = 0;
  int32_t min = 0, max = 0, Napravl_retrans_IEC_or_ModBus = 0;
  int32_t Rezerv2 = 0, Rezerv3 = 0, Rezerv4 = 0, Rezerv5 = 0, Rezerv6 = 0;
  double Rezervfloat1 = 0, Rezervfloat2 = 0, Rezervfloat3 = 0;
  bool here = false;
  uint32_t font_color = 0;
  int32_t font_size = 10;
  std::string font_name = "Arial";
  int32_t font_style = 0;
  std::string AppName, TopicName, ItemName;
  int32_t StrINFILE = 0;
  int32_t slot = 1;
  std::string Path, perem, StrRezerv1, StrRezerv2, StrRezerv3, Script;
  // Settings block.
  std::string Rus_name, Obj_Rus_Name, Reg_Name;
  bool diskr_perem = false, Arch_Ghurnal = false, Arch_Izmen = false, Arch_Interval = false;
  int32_t Ar_Zn_period = 0, Ar_Ed_Perid = 0;
  // Extended block.
  int32_t MB_NomerReg = -1, MB_TypeReg = -1, IEC_Type_Invers = 0, MB_Type4xxxx = 0,
          IEC_Type_TS = 0;
  int32_t Upravlenie = 0;
  bool analog_perem = false;
  double HiHiLevel = 0, HiLevel = 0, LoLoLevel = 0, LoLevel = 0;
  int32_t importance = 0;
  std::string iec61850_logic_dev, iec61850_logic_node, iec61850_data, iec61850_logic_node_w,
      iec61850_data_w;
  std::string mqtt_pub, mqtt_topic_pub, mqtt_payload_false, mqtt_payload_true;
  std::string unit_of_measure;
  double Apertura = 0;
  bool Kvitir0 = false, Kvitir1 = false;
  std::string Text0, Text1, Pod_Group;
  bool archiv_to_bd = false, archiv_to_bd_on_changing = false;
  int32_t drebezg_Second = 0, drebezg_permiss_Count_of_operation = 0;
  std::string name_in_group, format_v, Tag_for_TU;
  bool archiv_to_bd_TS = false;
  double Arhivir_not_often = 0;

  bool operator==(const GprTag&) const = default;
};

// The same fields as read into a tag of the table.
GprTag TagFromTable(const Tx2& t);

// Scrambles a text (UTF-8) the way read-only scripts are stored: each UTF-16 unit u becomes
// the four upper-case hexadecimal digits of ((u + key_a) mod 65536) xor key_b.
std::string ScrambleScriptText(int32_t key_a, std::string_view text, int32_t key_b);

class GprBuilder {
 public:
  TProjectConfig cfg;              // settings and tables; the Kol_* counts are what is written
  std::vector<GprTag> tags;        // tag 1 first
  std::optional<int64_t> tag_count;  // written instead of tags.size() when set
  bool extended = true;            // the keyword line "Mirvex" and the extended block
  int filler = 2;                  // entries of every list the reader skips

  // The file as UTF-8 lines (remembers where each step starts).
  std::vector<std::string> Lines();
  // The file's bytes: windows-1251, CR LF after every line.
  std::string Build();
  void WriteTo(const std::string& path);

  // 0-based index of the first line of a step ("section 6", "settings 13", "extended 19")
  // in the last Lines()/Build(); -1 when that step was not written.
  int LineOf(const std::string& step) const;

  static std::string Encode(const std::vector<std::string>& lines);

 private:
  std::map<std::string, int> marks_;
};

// An analog tag of plug-in slot `slot` (1..5) that takes plug-in tag `name` of `device`, named
// `perem` in the project.
GprTag PluginTag(const std::string& perem, int slot, const std::string& device, const std::string& name);

// A project with tags of every source kind and one entry of every configuration table,
// every field set (values already as the reader leaves them).
GprBuilder SampleProject();
// The demo project that `make run` serves (examples/demo/main.gpr).
GprBuilder DemoProject();

// A large project of internal measurements "Tag_<n>" for n = first..last ("Измерение номер
// <n>", objects "Подстанция 1" to "Подстанция 100"), appended to `b`, with its web, Modbus
// TCP slave and IEC 104 servers on the ports given (station address 1). Returns the text of
// "tmp.val2" that gives each measurement the value n × 1.2345 at start (UTF-8).
std::string AddMeasurements(GprBuilder& b, int first, int last, int web_port, int mb_port, int iec_port);

}  // namespace tamrel::test
