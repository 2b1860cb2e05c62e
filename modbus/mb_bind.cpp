/*
 * Binds the tags of the tag table to the devices and register tags read from the configuration,
 * and lists the polled tags that nothing will feed. BindDeviceTags groups tag numbers by AppName,
 * then walks the devices in number order. It writes each match both into the returned vector,
 * indexed by tag number, and into the fields of the tag and the register tag. CheckPolledTags only
 * reads: it finds each polled tag's device by name, asks DeadTagNote why no register tag feeds it,
 * and merges these notes with one note per missing device name into tag order.
 */
#include "modbus/mb_bind.h"

#include <map>
#include <string_view>
#include <utility>

namespace tamrel {

namespace {

// The TopicName that marks a device's alarm tag, and also the register tag name that stops the
// device from taking such a tag.
constexpr std::string_view kAlarmTopic = "Alarm";

// Copies one binding into the tag record, so the tag and the returned vector hold the same values.
void WriteTagBinding(Tx2& t, const TDeviceTagBinding& b) {
  t.ModBus_dev_Nomer = b.dev;
  t.ModBus_REG_Type_0134 = b.type_reg;
  t.ModBus_Nomer_REG = b.reg;
  t.ModBus_Nomer_group_of_REG = b.group;
  t.ModBus_Type_Reg4XXXX = b.type4;
  t.Nomer_bit_in_5xxx = b.bit;
  t.Data_for_On = b.on;
  t.Data_for_Off = b.off;
}

}  // namespace

TDeviceBindings BindDeviceTags(TModbusCfg& cfg, CoreContext& core) {
  const int kol = core.Kol_tx.load();
  // Index 0 stays an empty binding (dev 0), so the vector is indexed directly by tag numbers
  // 1..kol.
  TDeviceBindings binds(static_cast<size_t>(kol) + 1);
  // AppName -> tag numbers, ascending.
  std::map<std::string_view, std::vector<int>> by_app;
  // The keys are views into the tags' AppName strings and stay valid only while core.Tx_arr is not
  // changed during the call.
  for (int n = 1; n <= kol; ++n) by_app[core.Tx_arr[n].AppName].push_back(n);

  // When two devices share a Name, the same tags are walked again and the later device's bindings
  // replace the earlier ones.
  for (int d = 1; d <= cfg.Kol_Modbus_devs; ++d) {
    TModBus_dev& dev = cfg.Modbus_devs_arr[static_cast<size_t>(d)];
    // No line polls a refused device: its tags take no commands.
    if (dev.Refused) continue;
    const auto it = by_app.find(dev.Name);
    if (it == by_app.end()) continue;
    // Only non-refused register tags count, so a device whose register tags are all refused takes
    // no alarm tag.
    bool has_reg_tags = false, has_alarm_reg_tag = false;
    for (int i = 1; i <= dev.Kol_Groups_REG_MB; ++i) {
      const TREG_MB& g = dev.Group_of_REG[static_cast<size_t>(i)];
      for (int j = 1; j <= g.Kol_TagS; ++j) {
        const TTAG_REG& rt = g.TagS[static_cast<size_t>(j)];
        if (rt.Refused) continue;
        has_reg_tags = true;
        if (rt.Name_Tag == kAlarmTopic) has_alarm_reg_tag = true;
      }
    }
    for (int n : it->second) {
      Tx2& t = core.Tx_arr[n];
      for (int i = 1; i <= dev.Kol_Groups_REG_MB; ++i) {
        TREG_MB& g = dev.Group_of_REG[static_cast<size_t>(i)];
        for (int j = 1; j <= g.Kol_TagS; ++j) {
          TTAG_REG& rt = g.TagS[static_cast<size_t>(j)];
          // Only the first match of each group binds. The break leaves this group only, so later
          // groups bind again: each matching register tag gets Nomer_IN_Tx, and the last group
          // decides the tag's fields.
          if (rt.Refused || rt.Name_Tag != t.TopicName) continue;
          rt.Nomer_IN_Tx = n;
          TDeviceTagBinding& b = binds[static_cast<size_t>(n)];
          b = TDeviceTagBinding{d, i, g.Type_OF_REG, rt.Nomer_Regist, rt.Type_4xxx, rt.Nomer_bita,
                                rt.Rasp_WORDS_r, rt.Data_for_On, rt.Data_for_Off,
                                rt.Bad_command_text};
          WriteTagBinding(t, b);
          break;
        }
      }
      // This is checked for every tag of the device, so among several tags named Alarm the last in
      // tag order becomes Poz_Alarm_tx.
      if (t.TopicName == kAlarmTopic && has_reg_tags && !has_alarm_reg_tag) dev.Poz_Alarm_tx = n;
    }
  }
  return binds;
}

namespace {

// Whether a group's values reach its tags: a kind the polling reads, not refused at load.
bool GroupIsRead(const TREG_MB& g) {
  const int t = g.Type_OF_REG;
  // A group of any other kind feeds nothing, even when its registers match.
  return !g.Refused && (t == 0 || t == 1 || t == 3 || t == 4 || t == 5);
}

bool RegisterInGroup(const TREG_MB& g, const TTAG_REG& rt) {
  // The range is half-open: start 100 with length 10 holds 100..109. int64_t keeps the sum from
  // overflowing 32 bits.
  return rt.Nomer_Regist >= g.NachReg_Xxxx && int64_t{rt.Nomer_Regist} < int64_t{g.NachReg_Xxxx} + g.DlinaZaprosa_Xxxx;
}

std::string Polled(int count, const std::string& first) {
  return "опрашиваемых тэгов " + std::to_string(count) + " (первый " + first + "), они не получают значений";
}

// The note of a polled tag of a device of the file that none of its register tags feeds,
// or "" when one does. A refused register tag or device is noted at load already.
std::string DeadTagNote(const TModBus_dev& dev, const Tx2& t) {
  const std::string where = "тэг " + t.perem + ": ";
  bool named = false, has_reg_tags = false;
  int32_t reg = 0;
  for (int i = 1; i <= dev.Kol_Groups_REG_MB; ++i) {
    const TREG_MB& g = dev.Group_of_REG[static_cast<size_t>(i)];
    for (int j = 1; j <= g.Kol_TagS; ++j) {
      const TTAG_REG& rt = g.TagS[static_cast<size_t>(j)];
      if (rt.Refused) {
        // A matching refused register tag was already noted at load, so its tag gets no second
        // note, even if a later register tag has the same name.
        if (rt.Name_Tag == t.TopicName) return {};
        continue;
      }
      has_reg_tags = true;
      if (rt.Name_Tag != t.TopicName) continue;
      if (GroupIsRead(g) && RegisterInGroup(g, rt)) return {};
      // Only the first match's register number goes into the note; a later match inside a read
      // group still clears it.
      if (!named) reg = rt.Nomer_Regist;
      named = true;
    }
  }
  if (named)
    return where + "тэг регистра " + t.TopicName + " (регистр " + std::to_string(reg) +
           ") вне опрашиваемых групп устройства " + dev.Name + "; тэг не получает значений";
  // A tag named Alarm with no register tag of that name is fed by the device itself, provided the
  // device has any non-refused register tag.
  if (t.TopicName == kAlarmTopic) {
    if (has_reg_tags) return {};  // the device's alarm tag
    return where + "у устройства " + dev.Name + " нет тэгов регистров; тэг Alarm не получает значений";
  }
  return where + "у устройства " + dev.Name + " нет тэга регистра " + t.TopicName + "; тэг не получает значений";
}

}  // namespace

std::vector<std::string> CheckPolledTags(const TModbusCfg& cfg, const CoreContext& core, bool file_found) {
  std::vector<std::string> notes;
  const int kol = core.Kol_tx.load();
  std::map<std::string_view, const TModBus_dev*> devices;
  // Walking down from the last device lets lower numbers overwrite higher ones, so each name maps
  // to its lowest-numbered device.
  for (int d = cfg.Kol_Modbus_devs; d >= 1; --d) {
    const TModBus_dev& dev = cfg.Modbus_devs_arr[static_cast<size_t>(d)];
    devices[dev.Name] = &dev;  // the first device of a name, as the binding's order gives
  }
  // Polled tags of names the file lacks, by name, in the order of their first tag.
  std::vector<std::string_view> missing;
  std::map<std::string_view, std::vector<int>> missing_tags;
  std::vector<std::pair<int, std::string>> dead;  // tag number, note
  int polled = 0, first_polled = 0;
  for (int n = 1; n <= kol; ++n) {
    const Tx2& t = core.Tx_arr[n];
    // Only tags whose slot is kSlotDevice count as polled.
    if (t.slot != kSlotDevice) continue;
    ++polled;
    if (first_polled == 0) first_polled = n;
    const auto it = devices.find(t.AppName);
    if (it == devices.end()) {
      std::vector<int>& tags = missing_tags[t.AppName];
      if (tags.empty()) missing.push_back(t.AppName);
      tags.push_back(n);
    } else if (!it->second->Refused) {
      // A refused device gets no note here; its refusal was noted at load.
      if (std::string note = DeadTagNote(*it->second, t); !note.empty()) dead.emplace_back(n, std::move(note));
    }
  }
  // Without the file, no per-device or per-tag note is made; only the count and the first polled
  // tag are reported.
  if (!file_found) {
    if (polled > 0) notes.push_back("файла нет: " + Polled(polled, core.Tx_arr[first_polled].perem));
    return notes;
  }
  // In tag order: a missing device at its first tag.
  size_t k = 0;
  for (std::string_view name : missing) {
    const std::vector<int>& tags = missing_tags[name];
    while (k < dead.size() && dead[k].first < tags.front()) notes.push_back(std::move(dead[k++].second));
    notes.push_back("устройства " + std::string(name) + " нет в файле: " +
                    Polled(static_cast<int>(tags.size()), core.Tx_arr[tags.front()].perem));
  }
  for (; k < dead.size(); ++k) notes.push_back(std::move(dead[k].second));
  return notes;
}

}  // namespace tamrel
