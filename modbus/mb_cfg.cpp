/*
 * Reads the positional text of the configuration into TModbusCfg, then checks what was read.
 * CfgReader converts the bytes with Cp1251ToUtf8 and takes values in one fixed order, steps 1 to
 * 14. Each step loops over the devices, groups or tags created in steps 2 and 8, so the counts
 * read there size every later loop. Reading may stop early at a capacity, at the end of the file
 * or on a read error; each count always matches the entries created so far. CheckTables then
 * refuses, with a note each, what cannot be polled or sent. LoadModbusCfg adds the file access and
 * writes the notes to the service log.
 */
#include "modbus/mb_cfg.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <span>

#include "core/codepage.h"
#include "core/gpr_lines.h"
#include "core/ini.h"
#include "core/log.h"
#include "modbus/mb_master_frame.h"

namespace tamrel {

namespace {

// Ends the reading at a capacity; what was read stays.
struct StopReading {};

class CfgReader {
 public:
  CfgReader(std::string_view bytes, TModbusCfg& cfg, TModbusCfgLoadResult& res)
      : in_(Cp1251ToUtf8(bytes)), cfg_(cfg), res_(res) {}

  // The order of these reads is the file's layout: reading any value earlier or later shifts every
  // value after it. The value of step 5 is read and dropped.
  void Read() {
    Devices();
    Connections();
    for (TModBus_dev& d : Devs()) d.Timeout_Vosstan_Svyaz = Int("4", d);
    Step("5");
    in_.Int();
    Step("6");
    for (TModBus_dev& d : Devs())
      for (int i = 1; i <= d.Kol_Groups_REG_MB; ++i) d.Takt_Oprosa[static_cast<size_t>(i)] = in_.Int();
    Step("7");
    for (TModBus_dev& d : Devs())
      for (TREG_MB& g : Groups(d)) g.Rasp_WORDS = in_.Int();
    Tags();
    // Only the value 1 sets these flags; any other number reads as false.
    for (TModBus_dev& d : Devs()) d.tcp_client_mode_c = Int("9", d) == 1;
    for (TModBus_dev& d : Devs()) {
      d.Download_oscill = Int("10", d) == 1;
      // The device type follows the same device's oscillogram flag, under step 10.
      d.Type_device = in_.Int();
    }
    Step("11");
    cfg_.Oscill_folder = Text();
    Step("12");
    for (TModBus_dev& d : Devs())
      for (TREG_MB& g : Groups(d))
        for (int j = 1; j <= g.Kol_TagS; ++j) {
          TTAG_REG& t = g.TagS[static_cast<size_t>(j)];
          // Two lines per tag, for every tag read in step 8, in the same device, group and tag
          // order.
          t.Data_for_On = Text();
          t.Data_for_Off = Text();
        }
    Step("13");
    for (TModBus_dev& d : Devs()) d.pwd_bzp = Text();
    Channels();
  }

 private:
  // label_ prefixes the notes, while SetStep lets a read error name the step, the item kind and
  // its number.
  void Step(const char* label, const char* what = nullptr, int64_t index = 0) {
    label_ = label;
    in_.SetStep(label, what, index);
  }
  int32_t Int(const char* label, const TModBus_dev& d) {
    Step(label, "устройство", d.NomerPC);
    return in_.Int();
  }
  std::string Text() { return std::string(in_.Line()); }

  std::span<TModBus_dev> Devs() {
    // Slot 0 is skipped; devices are numbered from 1, so NomerPC equals the index.
    return std::span<TModBus_dev>(cfg_.Modbus_devs_arr).subspan(1);
  }
  static std::span<TREG_MB> Groups(TModBus_dev& d) {
    return std::span<TREG_MB>(d.Group_of_REG).subspan(1);
  }

  // A count before its list: a negative one reads as 0 (noted); above the capacity the list
  // is read up to the capacity and then the reading stops.
  struct Count {
    int32_t n = 0;
    int line = 0;
    bool over = false;
  };
  // A capacity of 0 means no upper limit. Example: a count of 5 with capacity 3 gives n 3 and over
  // set; the caller reads three entries and then throws StopReading, because in a positional file
  // the unread entries would otherwise be taken as the next step's values.
  Count ReadCount(const char* what, int capacity) {
    Count c;
    c.n = in_.Int();
    c.line = in_.TokenLine();
    if (c.n < 0) {
      Note(c.line, std::string(what) + ": " + std::to_string(c.n) + ", принято 0");
      c.n = 0;
    } else if (capacity > 0 && c.n > capacity) {
      Note(c.line, std::string(what) + ": " + std::to_string(c.n) + ", больше допустимых " +
                       std::to_string(capacity) + "; чтение остановлено после " +
                       std::to_string(capacity));
      c.n = capacity;
      c.over = true;
    }
    return c;
  }
  // True when entry i of a list (from 1) still starts inside the file: a list whose count
  // runs past the end of the file ends there, so no count makes up entries the file lacks.
  bool EntryInFile(const Count& c, int i, const char* what) {
    if (!in_.AtEnd()) return true;
    Note(in_.LineNo(), std::string("конец файла: ") + what + " прочитано " + std::to_string(i - 1) +
                           " из " + std::to_string(c.n));
    return false;
  }
  void Note(int line, const std::string& text) {
    res_.notes.push_back(std::string("шаг ") + label_ + ", строка " + std::to_string(line) + ": " +
                         text);
  }

  void Devices() {
    Step("1");
    const Count c = ReadCount("устройств", kMaxModbusDevs);
    for (int i = 1; i <= c.n; ++i) {
      Step("2", "устройство", i);
      if (!EntryInFile(c, i, "устройств")) break;
      // The device and its phone entry are added together, so Modbus_dev_phones_arr[NomerPC]
      // exists in step 3.
      cfg_.Modbus_devs_arr.emplace_back();
      cfg_.Modbus_dev_phones_arr.emplace_back();
      // The count is raised as soon as the entry exists, so an exception part-way still leaves the
      // count matching the array.
      cfg_.Kol_Modbus_devs = i;
      TModBus_dev& d = cfg_.Modbus_devs_arr.back();
      d.NomerPC = i;
      d.Name = Text();
      in_.Int();  // overwritten by the group count below
      d.Port = MapModbusCfgPort(in_.Line());
      d.Nomer_dev = in_.Int();
      d.Adress = in_.Int();
      // This one value serves the whole file: each device overwrites it, and the last device's
      // value stays.
      cfg_.Modbus_timeout = in_.Int();
      d.skorost = in_.Int();
      d.KolBit = in_.Int();
      d.OneOrTwo = in_.Int();
      d.EON = Text();
      d.AdressOfUstr = in_.Int();
      // Groups have no capacity; only a negative count is corrected.
      const Count g = ReadCount("групп", 0);
      for (int k = 1; k <= g.n; ++k) {
        if (!EntryInFile(g, k, "групп")) break;
        // The group's entries exist together, whatever ends the reading.
        TREG_MB& r = d.Group_of_REG.emplace_back();
        d.Takt_Oprosa.push_back(0);
        d.Kol_Groups_REG_MB = k;
        r.Name = Text();
        r.NachReg_Xxxx = in_.Int();
        r.DlinaZaprosa_Xxxx = in_.Int();
        r.Type_OF_REG = in_.Int();
        r.Type_of4XXX = in_.Int();
      }
    }
    // Thrown only after every device up to the capacity has been read in full, with its groups.
    if (c.over) throw StopReading{};
  }

  void Connections() {
    for (TModBus_dev& d : Devs()) {
      Step("3", "устройство", d.NomerPC);
      cfg_.Modbus_dev_phones_arr[static_cast<size_t>(d.NomerPC)].NomerTelefona = Text();
      d.ValueREG5_TRUE = in_.Int();
      d.ValueREG5_FALSE = in_.Int();
      d.RTU_TCP = in_.Int();
      d.PortTCP = in_.Int();
      d.IP_adress = Text();
    }
  }

  void Tags() {
    for (TModBus_dev& d : Devs())
      for (TREG_MB& g : Groups(d)) {
        Step("8", "устройство", d.NomerPC);
        // The step is set before the count, so a read error in the count names the device.
        const Count c = ReadCount("тэгов в группе", kMaxTagsPerGroup);
        for (int j = 1; j <= c.n; ++j) {
          if (!EntryInFile(c, j, "тэгов")) break;
          TTAG_REG& t = g.TagS.emplace_back();
          g.Kol_TagS = j;
          t.Name_Tag = Text();
          t.Comment_Tag = Text();
          t.Nomer_Regist = in_.Int();
          t.Mnogitel = in_.Float();
          t.Smeshenie = in_.Float();
          t.Nomer_bita = in_.Int();
          t.Type_4xxx = in_.Int();
          t.Rasp_WORDS_r = in_.Int();
          t.Invers = in_.Int();
        }
        // This stops the whole reading, so fields of steps 9 onward keep the values they were
        // created with.
        if (c.over) throw StopReading{};
      }
  }

  void Channels() {
    Step("14");
    const Count c = ReadCount("прозрачных каналов", kMaxProzrChannels);
    for (int i = 1; i <= c.n; ++i) {
      Step("14", "канал", i);
      if (!EntryInFile(c, i, "каналов")) break;
      TList_Of_Sootv& ch = cfg_.Prozr_channels_arr.emplace_back();
      cfg_.Kol_prozr_channels = i;
      ch.TimeOut = kMinProzrTimeout;  // also for a channel whose reading stops half-way
      ch.Name = Text();
      ch.TCPPort_OUT = in_.Int();
      // A timeout below kMinProzrTimeout is raised to it.
      ch.TimeOut = std::max(in_.Int(), kMinProzrTimeout);
      ch.Comment = Text();
    }
    if (c.over) throw StopReading{};
  }

  TGprLines in_;
  TModbusCfg& cfg_;
  TModbusCfgLoadResult& res_;
  const char* label_ = "1";
};

std::string GroupWhere(const TModBus_dev& d, int i, const TREG_MB& g) {
  return "устройство " + d.Name + ", группа " + std::to_string(i) + " " + g.Name;
}

// Register (and bit) numbers run 1..65536: the address of a request is the number - 1 in
// 16 bits.
constexpr int64_t kMaxRegisterNumber = 65536;
constexpr int kMaxTcpPort = 65535;

bool RegisterInRange(int64_t r) { return r >= 1 && r <= kMaxRegisterNumber; }
bool TcpPortInRange(int port) { return port >= 1 && port <= kMaxTcpPort; }

// The note of a group that is never polled, or "" when it may be: a length below 1 or above
// what one read covers, registers outside 1..65536.
std::string GroupProblem(const TREG_MB& g) {
  // Groups of kinds 0 and 1 are limited by kMbMaxGroupBits and kinds 3 to 5 by
  // kMbMaxGroupRegisters; a group of any other kind is not checked.
  const bool bits = g.Type_OF_REG == 0 || g.Type_OF_REG == 1;
  const bool regs = g.Type_OF_REG == 3 || g.Type_OF_REG == 4 || g.Type_OF_REG == 5;
  if (!bits && !regs) return {};
  const int limit = bits ? kMbMaxGroupBits : kMbMaxGroupRegisters;
  if (g.DlinaZaprosa_Xxxx < 1) return "длина " + std::to_string(g.DlinaZaprosa_Xxxx) + " меньше 1";
  if (g.DlinaZaprosa_Xxxx > limit)
    return "длина " + std::to_string(g.DlinaZaprosa_Xxxx) + " больше " + std::to_string(limit);
  // Example: start 65530 with length 10 gives last 65539, outside 1..65536, so the group is
  // refused.
  const int64_t last = int64_t{g.NachReg_Xxxx} + g.DlinaZaprosa_Xxxx - 1;
  if (!RegisterInRange(g.NachReg_Xxxx) || !RegisterInRange(last))
    return "регистры " + std::to_string(g.NachReg_Xxxx) + ".." + std::to_string(last) + " вне 1.." +
           std::to_string(kMaxRegisterNumber);
  return {};
}

// A device of a TCP line, or one that connects to the gateway, needs a TCP port.
bool UsesTcpPort(const TModBus_dev& d) { return d.tcp_client_mode_c || d.RTU_TCP == kLineTcp || d.RTU_TCP == kLineRtuOverTcp; }

// Groups that cannot be polled, register tags outside the register numbers, whose second word
// lies outside their group or whose value type is unknown, command strings that cannot be
// sent, and TCP ports outside 1..65535 (of a device or a channel) are refused, each with a
// note.
void CheckTables(TModbusCfg& cfg, TModbusCfgLoadResult& res) {
  for (int d = 1; d <= cfg.Kol_Modbus_devs; ++d) {
    TModBus_dev& dev = cfg.Modbus_devs_arr[static_cast<size_t>(d)];
    // A refused device still has its groups and tags checked below, so their notes appear as well.
    if (UsesTcpPort(dev) && !TcpPortInRange(dev.PortTCP)) {
      dev.Refused = true;
      res.notes.push_back("устройство " + dev.Name + ": порт TCP " + std::to_string(dev.PortTCP) + " вне 1.." +
                          std::to_string(kMaxTcpPort) + "; устройство не опрашивается");
    }
    for (int i = 1; i <= dev.Kol_Groups_REG_MB; ++i) {
      TREG_MB& g = dev.Group_of_REG[static_cast<size_t>(i)];
      const std::string problem = GroupProblem(g);
      if (!problem.empty()) {
        g.Refused = true;
        res.notes.push_back(GroupWhere(dev, i, g) + ": " + problem + "; группа не опрашивается");
      }
      // Also computed for a refused group; the tag checks do not depend on the group's refusal.
      const int64_t last = int64_t{g.NachReg_Xxxx} + g.DlinaZaprosa_Xxxx - 1;
      for (int j = 1; j <= g.Kol_TagS; ++j) {
        TTAG_REG& t = g.TagS[static_cast<size_t>(j)];
        const std::string where = GroupWhere(dev, i, g) + ", тэг " + t.Name_Tag + ": ";
        if (!RegisterInRange(t.Nomer_Regist)) {
          t.Refused = true;
          res.notes.push_back(where + "регистр " + std::to_string(t.Nomer_Regist) + " вне 1.." +
                              std::to_string(kMaxRegisterNumber) + "; тэг отклонён");
        } else if (g.Type_OF_REG == 3 || g.Type_OF_REG == 4) {
          const int width = ValueTypeWidth(t.Type_4xxx);
          const bool inside = t.Nomer_Regist >= g.NachReg_Xxxx && int64_t{t.Nomer_Regist} <= last;
          if (width == 0) {
            t.Refused = true;
            res.notes.push_back(where + "тип значения " + std::to_string(t.Type_4xxx) +
                                " не поддерживается; тэг отклонён");
          } else if (width == 2 && inside && int64_t{t.Nomer_Regist} + 1 > last) {
            t.Refused = true;
            res.notes.push_back(where + "второй регистр " + std::to_string(t.Nomer_Regist + 1) +
                                " вне группы; тэг отклонён");
          }
        }
        // Each bad text adds its own note. The tag is only flagged, not refused, so it still binds
        // and is polled.
        for (const std::string* text : {&t.Data_for_On, &t.Data_for_Off}) {
          const std::string problem = CommandTextProblem(*text);
          if (problem.empty()) continue;
          t.Bad_command_text = true;
          res.notes.push_back(where + problem + "; команды тэга отклоняются");
        }
      }
    }
  }
  for (int n = 1; n <= cfg.Kol_prozr_channels; ++n) {
    TList_Of_Sootv& ch = cfg.Prozr_channels_arr[static_cast<size_t>(n)];
    if (TcpPortInRange(ch.TCPPort_OUT)) continue;
    ch.Refused = true;
    res.notes.push_back("прозрачный канал " + std::to_string(n) + " (" + ch.Name + "): порт " +
                        std::to_string(ch.TCPPort_OUT) + " вне 1.." + std::to_string(kMaxTcpPort) +
                        "; канал не открывается");
  }
}

}  // namespace

// Example: "Com3:" becomes the Windows device path \\.\COM3, while "Com10:" or any other text
// passes through unchanged.
std::string MapModbusCfgPort(std::string_view text) {
  if (text.size() == 5 && text.substr(0, 3) == "Com" && text[3] >= '1' && text[3] <= '9' &&
      text[4] == ':')
    return std::string("\\\\.\\COM") + text[3];
  return std::string(text);
}

TModbusCfgLoadResult LoadModbusCfgBytes(std::string_view bytes, TModbusCfg& cfg) {
  TModbusCfgLoadResult res;
  res.file_found = true;
  // cfg is reset first, so nothing of an earlier load survives.
  cfg = TModbusCfg{};
  if (std::string note = Utf8FileNote(bytes); !note.empty()) res.notes.push_back(std::move(note));
  try {
    CfgReader(bytes, cfg, res).Read();
  } catch (const StopReading&) {
  } catch (const TGprReadError& e) {
    res.notes.push_back("чтение остановлено: " + e.error().Describe());
  } catch (const std::exception& e) {
    res.notes.push_back(std::string("чтение остановлено: ") + e.what());
  }
  // Runs on whatever was read, even after the reading stopped early.
  CheckTables(cfg, res);
  return res;
}

TModbusCfgLoadResult LoadModbusCfg(const std::string& path, TModbusCfg& cfg) {
  TModbusCfgLoadResult res;
  try {
    std::string bytes;
    // On failure cfg is reset to empty. file_found tells a missing file, which is not logged, from
    // one that exists but cannot be read; the error_code overload of exists reports failure
    // without throwing.
    if (!ReadWholeFile(path, bytes)) {
      cfg = TModbusCfg{};
      std::error_code ec;
      res.file_found = std::filesystem::exists(path, ec);
      if (res.file_found) Write_log("Modbus.cfg: файл не читается: " + path, "log_service.txt");
      return res;
    }
    res = LoadModbusCfgBytes(bytes, cfg);
    for (const std::string& n : res.notes) Write_log("Modbus.cfg: " + n, "log_service.txt");
  } catch (...) {
  }
  return res;
}

void Numerate_modbus_values(TModbusCfg& cfg) {
  // Numbers the value slots from 100 on: each device skips one number and takes the next for its
  // alarm, each group takes one, and its tags follow. Example: a first device with one group of 3
  // tags gets Poz_Alarm 101, the group 102 and tags 103..105 (Nachal 103, Konec 105); the next
  // device's alarm is 107. A group with no tags gets Konec one below Nachal.
  int32_t i = 99;
  for (int d = 1; d <= cfg.Kol_Modbus_devs; ++d) {
    TModBus_dev& dev = cfg.Modbus_devs_arr[static_cast<size_t>(d)];
    i += 2;
    dev.Poz_Alarm = i;
    for (int k = 1; k <= dev.Kol_Groups_REG_MB; ++k) {
      TREG_MB& g = dev.Group_of_REG[static_cast<size_t>(k)];
      ++i;
      g.Nachal_NOMER_REG = i + 1;
      g.Konec_NOMER_REG = i + g.Kol_TagS;
      for (int j = 1; j <= g.Kol_TagS; ++j) g.TagS[static_cast<size_t>(j)].Nomer_IN_Values = ++i;
    }
  }
}

}  // namespace tamrel
