// The logging switches page, the life counters page and the watchdog document. The switches
// are the exchange-log flags of other subsystems: the page writes them, their owners read
// them at their next use.
#include <sys/stat.h>

#include <cerrno>

#include "core/config.h"
#include "core/consumers.h"
#include "core/find_val.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/progdir.h"
#include "core/status_views.h"
#include "core/tag.h"
#include "web_interface/page_frame.h"
#include "web_interface/pages.h"

namespace tamrel {

namespace {

constexpr const char* kEmptyParagraph = "    <p>  </p>";

// Applies "<key>=1" / "<key>=0" (the whole query) to a switch.
template <class Set>
void ApplySwitch(const std::string& query, const std::string& key, Set set) {
  if (query == key + "=1") set(true);
  else if (query == key + "=0") set(false);
}

// The button that flips a switch: it links to the query of the other state.
std::string Button(const std::string& key, bool on, const std::string& off_label,
                   const std::string& on_label) {
  return "    <a href=\"log.php?" + HtmlEscape(key) + (on ? "=0" : "=1") + "\" class=\"button\">" +
         HtmlEscape(on ? off_label : on_label) + "</a>";
}

void Line(TPage& page, const std::string& text) { page.push_back("  <p>  " + text + "</p>"); }

// Creates the plug-in's log folder and starts its log; a name that cannot be a folder name
// is refused with a log line.
void StartPluginLog(const PluginSlotView& p) {
  if (!IsSafeNameComponent(p.Name)) {
    Write_log("Ошибка: имя плагина \"" + p.Name + "\" не годится для папки журнала", "log_service.txt");
    return;
  }
  const std::string folder = ProgramDir() + "/log_" + p.Name;
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    Write_log("Ошибка: нет папки " + folder, "log_service.txt");
    return;
  }
  StatusViews().plugins->StartSaveLog(p.slot, folder + "/");
}

}  // namespace

void WebPageLog(const std::string& kind, const std::string& query, TPage& page) {
  (void)kind;
  StatusViewRegistry& views = StatusViews();
  CoreContext& core = Core();
  WebPageBannerToRow(page);
  page.push_back(kEmptyParagraph);

  ApplySwitch(query, "save_obmen_101", [](bool on) { Save_obmen_101_flag = on; });
  ApplySwitch(query, "save_obmen_v_file_mm_slave_1",
              [&](bool on) { views.modbus_slave->Set_Save_obmen_MB_slave(on); });
  if (core.Kol_iec101_slave.load() > 0)
    page.push_back(Button("save_obmen_101", Save_obmen_101_flag.load(),
                          "Отключить лог МЭК-101 slave", "Включить лог МЭК-101 slave"));
  if (Config().MB_slave_tcp1_on)
    page.push_back(Button("save_obmen_v_file_mm_slave_1", views.modbus_slave->Save_obmen_MB_slave(),
                          "Отключить лог Modbus-TCP slave", "Включить лог Modbus-TCP slave"));

  page.push_back(kEmptyParagraph);
  IOpcUaClientsView& ua = views.opcua_clients.Get();
  ApplySwitch(query, "save_obmen_opc_ua_cli", [&](bool on) { ua.Set_save_log_to_file(on); });
  if (ua.Kol_opc_ua_clients() > 0)
    page.push_back(Button("save_obmen_opc_ua_cli", ua.Save_log_to_file(),
                          "Отключить лог OPC UA клиент", "Включить лог OPC UA клиент"));
  ApplySwitch(query, "read_OPCUA_prinudit", [&](bool on) { ua.Set_read_OPCUA_prinudit(on); });
  if (ua.Kol_opc_ua_clients() > 0)
    page.push_back(Button("read_OPCUA_prinudit", ua.Read_OPCUA_prinudit(),
                          "Отключить Принудительное чтение OPC UA клиентом",
                          "Включить Принудительное чтение OPC UA клиентом"));

  page.push_back("    <p>Драйверы  </p>");
  page.push_back(kEmptyParagraph);
  IPluginsView& plg = views.plugins.Get();
  for (const PluginSlotView& slot : plg.Slots()) {
    const std::string key = "save_plg" + std::to_string(slot.slot);
    if (query == key + "=1") StartPluginLog(slot);
    else if (query == key + "=0") plg.StopSaveLog(slot.slot);
  }
  // The buttons show the switches as the actions left them.
  for (const PluginSlotView& slot : plg.Slots()) {
    page.push_back(kEmptyParagraph);
    page.push_back(Button("save_plg" + std::to_string(slot.slot), slot.save_plg_start,
                          "Отключить лог " + slot.Name, "Включить лог " + slot.Name));
    page.push_back(kEmptyParagraph);
  }
  if (query == "read_plg_man=1") plg.ManualRead();
  page.push_back("    <a href=\"log.php?read_plg_man=1\" class=\"button\">Вручную считать данные с плагинов</a>");

  ApplySwitch(query, "write_to_tags", [&](bool on) { core.Write_to_tags_flag = on; });

  ApplySwitch(query, "Save_Obmen_v_File", [](bool on) { Save_Obmen_v_File_flag = on; });
  if (views.polling->Kol_Modbus_devs() > 0)
    page.push_back(Button("Save_Obmen_v_File", Save_Obmen_v_File_flag.load(),
                          "Отключить Лог ModBus-Master", "Включить Лог ModBus-Master"));

  page.push_back(kEmptyParagraph);
  page.push_back(Button("write_to_tags", core.Write_to_tags_flag.load(),
                        "Отключить Лог записи в тэги", "Включить Лог записи в тэги"));

  IArchiveServices& arch = Consumers().archive.Get();
  page.push_back("    <p>Время таймера: " + DateTimeToStr(arch.Timer1_time()) + " шаг " +
                 std::to_string(arch.Timer1_step()) + "</p>");
  // Nothing in the system marks the passes of the command timer: its time, count and
  // running mark stay at their start values.
  page.push_back("    <p>Время таймера: " + DateTimeToStr(0) + " i 0 104= " +
                 std::to_string(views.iec104->IEC104_TU_step()) + "</p>");
  page.push_back("    <p>Таймер не работает</p>");
}

void WebPageLife(const std::string& kind, const std::string& query, TPage& page) {
  (void)kind, (void)query;
  WebPageBannerToRow(page);
  // Nothing in the system writes these three counters.
  Line(page, "script_thread_main_lifebit =  0");
  Line(page, "CurrentNumScript_thread_main =  0");
  Line(page, "main_zint_lifebit =  0");
  CoreContext& c = Core();
  const int kol = c.Kol_tx.load();
  for (int n = 1; n <= kol; ++n) {
    const Tx2& t = c.Tx_arr[n];
    if (t.section_tx_is_entered.load(std::memory_order_relaxed))
      Line(page, std::to_string(n) + "  " + HtmlEscape(t.perem) + " is locked");
  }
  const std::vector<DbLockView> db = StatusViews().db_locks->Connections();
  for (const DbLockView& d : db)
    if (d.section_t_is_entered)
      Line(page, std::to_string(d.index) + " section_t " + HtmlEscape(d.Name_c) + " is locked");
  for (const DbLockView& d : db)
    if (d.section_t_for_SQLScrpts_list_is_entered)
      Line(page, std::to_string(d.index) + " SQLScrpts_list " + HtmlEscape(d.Name_c) + " is locked");
  const MqttStateView m = StatusViews().mqtt->State();
  Line(page, "mqtt_lifebit =  " + std::to_string(m.mqtt_lifebit));
  Line(page, std::string("MQTT_FisConnected =  ") + (m.MQTT_FisConnected ? "true" : "false"));
  Line(page, "Last_time_Try_connect_mqtt =  " + DateTimeToStr(m.Last_time_Try_connect_mqtt));
  Line(page, "Last_time_connect_mqtt =  " + DateTimeToStr(m.Last_time_connect_mqtt));
  Line(page, "mqtt_last_step =  " + std::to_string(m.mqtt_last_step));
}

void FindRequestName(const std::string& query, TFind_Val& result) {
  Find_Val(query, result);
  // A name not found leaves no tag number and the mark of a value that is no number; a
  // fixed word of the lookup leaves the mark as the caller set it.
  if (result.Nomer_Perem > 0 || result.flag == 0) return;
  const std::string decoded = WebNameDecode(query, false);
  if (decoded == query) return;
  result = TFind_Val{};
  Find_Val(decoded, result);
}

void WebPageWd(const std::string& document, const std::string& query, TPage& page) {
  (void)document;
  auto array = [](const std::vector<int64_t>& v, const char* sep) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) s += sep;
      s += "\"" + std::to_string(v[i]) + "\"";
    }
    return s;
  };
  std::vector<int64_t> plugins;
  for (const PluginSlotView& p : StatusViews().plugins->Slots()) plugins.push_back(p.WatchDog);
  TFind_Val f;
  FindRequestName(query, f);
  page.push_back("{");
  page.push_back("\"opc_ua_clients\":[" + array(StatusViews().opcua_clients->Watch_dogs(), ", ") + "],");
  page.push_back("\"plugins\":[" + array(plugins, ",") + "],");
  page.push_back("\"tag\":\"" + JsonEscape(f.value) + "\"");
  page.push_back("}");
}

}  // namespace tamrel
