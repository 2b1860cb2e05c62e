/*
 * Loads the OPC UA server library, declares its folders and variables from the tag table, and runs
 * the library's blocking server call on a thread of its own. It forwards value and quality pushes
 * into the library and turns client writes into tag commands. Start_OPC_UA_server must run first:
 * it fills the entry table and the folder table, sets loaded_, and publishes the bridge through
 * g_active and the consumer registry. Pushes take call_mu_ shared and check loaded_. Stop joins
 * the server thread, clears loaded_ under the exclusive lock, and only then may unload the
 * library.
 */
#include "bridges/opcua_server.h"

#include <cmath>
#include <mutex>

#include "bridges/lib_entries.h"
#include "bridges/lib_text.h"
#include "bridges/ua_time.h"
#include "core/config.h"
#include "core/log.h"
#include "core/numfmt.h"
#include "core/tag.h"
#include "core/value_path.h"
#include "web_interface/tx_groups.h"

namespace tamrel {

namespace {

// Kind codes handed to Add_new_perem: discrete tags are declared with the first, every other tag
// with the second.
constexpr int32_t kKindDiscrete = 0;
constexpr int32_t kKindDouble = 10;

// The bridge whose library runs; the library's write callback is a plain function.
std::atomic<OpcUaServerBridge*> g_active{nullptr};

// Returns the tag's Step_izm counter for the time conversion, or null for an index that ValidTag
// rejects; Get_UA_DateTime receives that null as it stands.
std::atomic<int32_t>* StepOf(int n) {
  return Core().ValidTag(n) ? &Core().Tx_arr[n].Step_izm : nullptr;
}

}  // namespace

OpcUaServerBridge::OpcUaServerBridge() = default;

OpcUaServerBridge::~OpcUaServerBridge() { Stop(); }

void OpcUaServerBridge::Start_OPC_UA_server() {
  CoreContext& core = Core();
  if (!core.OPC_UA_srv_enabled.load()) return;
  // Either sign of an earlier start, a joinable thread or a set loaded_, makes this call return
  // without touching the library.
  if (thread_.joinable() || loaded_.load()) return;  // one start per service start
  // 1. The library and its entries.
  const bool ok = OpenLibraryWithEntries(
      lib_, "opc_ua4.dll",
      {Entry("create_din_arrays", e_.create_din_arrays), Entry("add_new_group", e_.add_new_group),
       Entry("Add_new_perem", e_.Add_new_perem),
       Entry("UA_ServerNetworkLayerTCP_dll", e_.UA_ServerNetworkLayerTCP_dll),
       Entry("get_int32_valwrite_by_index", e_.get_int32_valwrite_by_index),
       Entry("get_double_valwrite_by_index", e_.get_double_valwrite_by_index),
       Entry("get_bool_valwrite_by_index", e_.get_bool_valwrite_by_index),
       Entry("Set_new_val_to_perem", e_.Set_new_val_to_perem),
       Entry("Set_new_quality_to_perem", e_.Set_new_quality_to_perem),
       Entry("getrunning_bool", e_.getrunning_bool), Entry("setrunning_bool", e_.setrunning_bool),
       Entry("DLL_add", e_.DLL_add, false),
       Entry("Add_All_perem_to_serv", e_.Add_All_perem_to_serv, false)});
  // A failed open clears the enable switch, so later starts skip the bridge until the switch is
  // set again.
  if (!ok) {
    core.OPC_UA_srv_enabled = false;
    return;
  }
  const TProjectConfig& cfg = Config();
  const int kol = core.Kol_tx.load();
  const TTxGroupTable& groups = TxGroups();
  // The group count is zero unless grouping is configured, so the flat branch below creates no
  // group folders.
  const int g_count = cfg.OPC_UA_srv_groups ? groups.Kol_tx_groups : 0;

  // 2. Capacities and the folder table.
  folders_.assign(1, TAll_groups_OPC_UA{});
  // Element 0 of folders_ is a placeholder, so folder f sits at index f; the single flat folder
  // takes kOpcUaFolderBase itself, and group g takes kOpcUaFolderBase + g.
  if (!cfg.OPC_UA_srv_groups) {
    // Flat capacities: one variable slot per tag plus three, and three folder slots.
    e_.create_din_arrays(kol + 3, 3);
    folders_.push_back({cfg.OPC_UA_srv_folder, {}, kOpcUaFolderBase});
  } else {
    // Each group adds ten variable slots and one folder slot; for example, 50 tags in 4 groups
    // give 50+3+40 = 93 variables and 4+4 = 8 folders.
    e_.create_din_arrays(kol + 3 + 10 * g_count, g_count + 4);
    for (int g = 1; g <= g_count; ++g)
      folders_.push_back({groups.Tx_groups_arr[static_cast<size_t>(g)].Name_gr_En, {},
                          kOpcUaFolderBase + g});
  }
  // 3. Folders.
  NonAsciiNames non_ascii("opc_ua4.dll", kOpcUaTextSize);
  // Starts at 1 to skip the placeholder; each name is recorded in non_ascii and passed as a text
  // of kOpcUaTextSize together with its measured length.
  for (size_t f = 1; f < folders_.size(); ++f) {
    non_ascii.Note(folders_[f].Name);
    LibText name(folders_[f].Name, kOpcUaTextSize);
    e_.add_new_group(name.Length(), folders_[f].index1, name.data(), name.size());
  }
  // 4. Variables.
  const int32_t var_flag = cfg.OPC_UA_srv_var_flag ? 1 : 0;
  // Declares tag n with n itself as the variable's index, so library indices equal tag numbers;
  // this lets the write callback pass its index straight to Set_tag_from_opc_ua_write.
  auto declare = [&](int n, int32_t folder) {
    const Tx2& t = core.Tx_arr[n];
    non_ascii.Note(t.perem);
    LibText name(t.perem, kOpcUaTextSize);
    e_.Add_new_perem(name.Length(), n, t.diskr_perem ? kKindDiscrete : kKindDouble, folder, 1,
                     var_flag, name.data(), name.size());
  };
  if (!cfg.OPC_UA_srv_groups) {
    for (int n = 1; n <= kol; ++n) declare(n, kOpcUaFolderBase);
  } else {
    // Only tags listed in a group are declared, once per listing, under that group's folder; both
    // the groups and their tag lists are 1-based.
    for (int g = 1; g <= g_count; ++g) {
      const TTx_groups& gr = groups.Tx_groups_arr[static_cast<size_t>(g)];
      for (int j = 1; j <= gr.Kol_tags_in_group; ++j)
        declare(gr.Numbers_tags_in_group[static_cast<size_t>(j)], kOpcUaFolderBase + g);
    }
  }
  // The two texts later handed to the server call go through the same check as the node names.
  non_ascii.Note(cfg.OPC_UA_srv_str1);
  non_ascii.Note(cfg.OPC_UA_srv_str2);
  // 5. The server thread; pushes may arrive from now on.
  g_active.store(this);
  loaded_.store(true);
  Consumers().opc_ua_server.Set(this);
  // Stop asks for this thread's end through setrunning_bool and then joins it.
  thread_ = std::thread([this] { ServerThreadBody(); });
}

void OpcUaServerBridge::ServerThreadBody() {
  const TProjectConfig& cfg = Config();
  // Both configured texts are packed into one buffer with separate lengths; the buffer lives here,
  // so it lasts for the whole blocking call.
  LibText text(cfg.OPC_UA_srv_str1, cfg.OPC_UA_srv_str2, kOpcUaTextSize);
  // Exceptions from the library call are swallowed, so the thread ends normally and stays
  // joinable.
  try {
    e_.UA_ServerNetworkLayerTCP_dll(cfg.OPC_UA_srv_port, cfg.OPC_UA_srv_run_flag ? 1 : 0,
                                    text.Length(), text.Length2(), &OPC_UA_write_callback,
                                    text.data(), text.size());
  } catch (...) {
  }
}

bool OpcUaServerBridge::NeedsStop() const { return loaded_.load() || thread_.joinable(); }

void OpcUaServerBridge::Stop() {
  bool running = false;
  // The library is asked to stop only if it reports running; the same flag decides further down
  // whether the library is unloaded.
  if (loaded_.load()) {
    running = e_.getrunning_bool(1);
    if (running) e_.setrunning_bool(0);
  }
  // The library's thread may still be inside the command entry; no lock is held here.
  if (thread_.joinable()) thread_.join();
  // A start that never loaded the library leaves nothing more to undo.
  if (!loaded_.load()) return;
  // The exclusive lock waits for every push in progress, so no push is inside an entry when
  // loaded_ clears and e_ is reset.
  std::unique_lock<std::shared_mutex> lock(call_mu_);
  loaded_.store(false);
  // Unregisters only if the registry still points at this bridge, leaving any other bridge
  // registered in its place.
  if (Consumers().opc_ua_server.IsSet() && &Consumers().opc_ua_server.Get() == this)
    Consumers().opc_ua_server.Set(nullptr);
  OpcUaServerBridge* self = this;
  // Clears the callback target only if it is still this bridge.
  g_active.compare_exchange_strong(self, nullptr);
  // Unloaded only when the library said it ran, and only now that its thread came back.
  if (running) {
    lib_.Close();
    e_ = Entries{};
  }
}

void OpcUaServerBridge::Set_new_val_to_perem(int kind, int n, int32_t ival, double dval,
                                             uint32_t status, TDateTime source_time,
                                             TDateTime server_time) {
  // Both local times are converted to the library's 64-bit form using the tag's Step_izm counter;
  // once Stop has cleared loaded_, a push returns without touching e_.
  std::shared_lock<std::shared_mutex> lock(call_mu_);
  if (!loaded_.load(std::memory_order_acquire)) return;
  std::atomic<int32_t>* step = StepOf(n);
  const int64_t src = Get_UA_DateTime(step, source_time);
  const int64_t srv = Get_UA_DateTime(step, server_time);
  e_.Set_new_val_to_perem(kind, n, ival, dval, status, src, srv);
}

void OpcUaServerBridge::Set_new_quality_to_perem(int n, uint32_t status, TDateTime source_time,
                                                 TDateTime server_time) {
  std::shared_lock<std::shared_mutex> lock(call_mu_);
  if (!loaded_.load(std::memory_order_acquire)) return;
  std::atomic<int32_t>* step = StepOf(n);
  const int64_t src = Get_UA_DateTime(step, source_time);
  const int64_t srv = Get_UA_DateTime(step, server_time);
  e_.Set_new_quality_to_perem(n, status, src, srv);
}

void OpcUaServerBridge::OPC_UA_write_callback(int32_t index) {
  // Called on the library's thread while it runs; nothing may leave towards the library.
  try {
    // The static callback finds the bridge only through g_active; before a start or after Stop it
    // returns at once.
    OpcUaServerBridge* b = g_active.load();
    if (!b) return;
    // All three typed readings are fetched for the index; Set_tag_from_opc_ua_write uses the one
    // that matches the tag's kind.
    const int32_t i = b->e_.get_int32_valwrite_by_index(index);
    const double d = b->e_.get_double_valwrite_by_index(index);
    const bool v = b->e_.get_bool_valwrite_by_index(index);
    Set_tag_from_opc_ua_write(index, i, v, d);
  } catch (...) {
  }
}

void OpcUaServerBridge::Set_tag_from_opc_ua_write(int n, int32_t ival, bool bval, double dval) {
  (void)ival;
  // Any exception ends the write silently, because this runs on the library's thread.
  try {
    CoreContext& core = Core();
    if (!core.ValidTag(n)) return;  // a folder, or no tag
    const Tx2& t = core.Tx_arr[n];
    // A discrete tag gets the text 1 or 0, a numeric tag its formatted value. NaN or infinity is
    // logged and never reaches SetNewValueToPerem.
    if (t.diskr_perem) {
      SetNewValueToPerem(t.perem, bval ? "1" : "0");
    } else if (!std::isfinite(dval)) {
      Write_log("Запись OPC UA в " + t.perem + " отклонена: значение " + FormatNumber(dval) + " не число",
                "log_service.txt");
    } else {
      SetNewValueToPerem(t.perem, FormatNumber(dval));
    }
  } catch (...) {
  }
}

}  // namespace tamrel
