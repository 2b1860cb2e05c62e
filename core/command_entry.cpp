// The command entry: every control direction writes a command or set-point into a tag by
// name here; the value is stored at once for tags without an outside owner and handed to
// the owner for every other kind.
#include <exception>
#include <string>

#include "core/consumers.h"
#include "core/ini.h"
#include "core/log.h"
#include "core/numfmt.h"
#include "core/progdir.h"
#include "core/tag.h"
#include "core/value_path.h"
#include "core/value_path_internal.h"
#include "core/value_texts.h"

namespace tamrel {

namespace {

bool HasOutsideWriter(uint8_t slot) {
  return slot == kSlotOpcDa || slot == kSlotDevice || slot == kSlotOpcUaClient ||
         slot == kSlotMqtt || slot >= 200;
}

void LogCommandError(const std::string& name, const std::string& value, const char* what) {
  Write_log("Ошибка SetNewValueToPerem " + name + " Val=" + value + " " + what,
            "log_service.txt");
}

// Takes an internal tag's lock for the local store and releases it on every way out; a lock
// held by another past the wait's bound is not taken (taken() false).
struct LocalStoreLock {
  Tx2& t;
  bool take;
  bool took;
  LocalStoreLock(Tx2& tag, bool take_it) : t(tag), take(take_it), took(take_it && tag.EnterSectionTx()) {}
  ~LocalStoreLock() {
    if (take && !took) return;  // the mark is the holder's
    t.section_tx_is_entered.store(false, std::memory_order_relaxed);
    if (took) t.section_tx.Leave();
  }
  bool failed() const { return take && !took; }
};

}  // namespace

bool SetNewValueToPerem(const std::string& name, const std::string& value) {
  std::string target_name = name;
  TagLockWaitScope wait_bound;
  try {
    CoreContext& c = Core();
    // 1. Command log. The command is executed even when its line cannot be written.
    if (c.Write_to_tags_flag.load(std::memory_order_relaxed)) {
      try {
        Log_to_file_cs("Запись в тэг " + name + " Val=" + value, "write_to_tags.txt");
      } catch (const std::exception& e) {
        LogCommandError(name, value, e.what());
      }
    }
    // 2. The first tag of that name.
    const int found = c.FindTag(name);
    if (found <= 0 || !c.ValidTag(found)) return false;
    // 3. One step of redirection.
    int n = found;
    const int redirect = c.Tx_arr[found].Nomer_Tag_for_TU.load(std::memory_order_relaxed);
    if (redirect > 0 && c.ValidTag(redirect)) n = redirect;
    Tx2& t = c.Tx_arr[n];
    target_name = t.perem;
    const uint8_t slot = t.slot;

    // 4. Local store. For an internal tag with a formula the old text stays the last result
    // (which the fan-out compares the new result with) and the value is its last raw text.
    if (!HasOutsideWriter(slot)) {
      const bool formula = slot == kSlotInternal && HasFormulaStep(t);
      std::string old_text;
      {
        LocalStoreLock lock(t, slot == kSlotInternal);
        if (lock.failed()) {
          LogCommandError(target_name, value,
                          ("критическая секция тэга занята дольше " + std::to_string(kTagLockWaitMs / 1000) +
                           " с, команда не выполнена")
                              .c_str());
          return false;
        }
        TagGuard g(t);
        t.Text(g) = value;
        double number = 0;
        t.AsFloat(g) = BoolOrNumber(value, number) ? number : 0.0;
        t.Quality(g) = value.find('?') != std::string::npos ? 0 : 192;
        const TDateTime now = Now();
        t.Server_timestamp1(g) = now;
        t.Source_timestamp1(g) = now;
        if (slot == kSlotInternal) {
          std::string& old = c.Old_val_arr(n, g);
          old_text = old;
          if (formula)
            t.Raw_text(g) = value;
          else
            old = value;
        }
      }
      if (slot == kSlotInternal) {
        Izmen_perem_m(t.perem, n, value, old_text, t.Script);
        if (formula) {
          TagGuard g(t);
          c.Old_val_arr(n, g) = t.Text(g);
        }
      }
    }

    // 5. Dispatch by source kind. A plug-in tag is written through its slot's entry only:
    // without one (or beyond the plug-in slots) the command goes nowhere.
    ConsumerRegistry& cons = Consumers();
    bool done = true;
    if (slot == kSlotOpcDa) cons.opc_da->Set_New_Value(t.perem, value, false);
    if (slot == kSlotIniFile) Write_ini_tag(t.perem, t.TextNow());
    if (slot == kSlotDevice) cons.device_commands->QueueWriteTU(n, value);
    if (slot == kSlotOpcUaClient) cons.opc_ua_client->Add_to_write_to_tag_buff(n, value);
    if (slot >= 200) {
      const int plugin_slot = slot - 200;
      const int nom = t.plg_nomer_tag_in_plugin.load(std::memory_order_relaxed);
      done = slot >= kSlotPluginFirst && slot <= kSlotPluginLast && nom >= 0 &&
             cons.plugins->SlotLoaded(plugin_slot);
      if (done) cons.plugins->WriteToTag(plugin_slot, nom, Int32Or(value, 0), NumberOr(value, 0.0), 0);
    }
    if (slot == kSlotMqtt) cons.mqtt->Publish_mqtt_value(n, value, false);
    return done;
  } catch (const std::exception& e) {
    LogCommandError(target_name, value, e.what());
  } catch (...) {
    LogCommandError(target_name, value, "");
  }
  return false;
}

void Write_ini_tag(const std::string& name, const std::string& value) {
  if (name.empty()) return;
  double v = 0;
  if (!BoolOrNumber(value, v)) return;
  CoreContext& c = Core();
  for (int n : c.FindTags(name)) {
    if (!c.ValidTag(n)) continue;
    const Tx2& t = c.Tx_arr[n];
    if (t.slot != kSlotIniFile) continue;
    // The file lies in the program folder or a folder below it ('\' and '/' separate
    // folders); a name that climbs out of it is refused.
    if (!IsInsideProgramDir(t.AppName)) {
      Write_log("Ошибка Write_ini_tag " + name + ": недопустимое имя файла " + t.AppName,
                "log_service.txt");
      continue;
    }
    const std::string path = ProgPath(t.AppName);
    if (!IniWriteString(path, t.TopicName, t.ItemName, FormatNumber(v)))
      Write_log("Ошибка Write_ini_tag " + name + ": не удалось записать " + path,
                "log_service.txt");
  }
}

void Resolve_Tag_for_TU() {
  CoreContext& c = Core();
  const int kol = c.Kol_tx.load();
  for (int i = 1; i <= kol; ++i) c.Tx_arr[i].Nomer_Tag_for_TU.store(0);
  for (int i = 1; i <= kol; ++i) {
    const std::string& target = c.Tx_arr[i].Tag_for_TU;
    if (target.empty()) continue;
    c.Tx_arr[i].Nomer_Tag_for_TU.store(c.FindOtherTag(target, i));
  }
}

}  // namespace tamrel
