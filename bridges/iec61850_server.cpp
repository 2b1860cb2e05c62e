/*
 * Builds an IEC 61850 model of logical devices, nodes and data objects from the tags' names. It
 * loads the server library, sends the model's sizes and names to it, and runs the library's
 * blocking start call on a thread the bridge owns. That thread first pushes every qualifying tag's
 * value, then stays in the library until the call returns, then clears Iec61850_enabled and
 * unloads. Pushes hold call_mu_ shared and check loaded_, while Unload takes call_mu_ exclusively,
 * so the library is not closed while a push is inside it. stop_mu_, stop_cv_ and stop_requested_
 * let Stop cut short the pause after a failed start.
 */
#include "bridges/iec61850_server.h"

#include <cfloat>
#include <chrono>
#include <cmath>
#include <random>

#include "bridges/lib_entries.h"
#include "bridges/lib_text.h"
#include "bridges/ua_time.h"
#include "core/config.h"
#include "core/log.h"
#include "core/progdir.h"
#include "core/tag.h"
#include "core/utils.h"
#include "core/value_path.h"
#include "core/value_texts.h"

namespace tamrel {

namespace {

// Finds the first element whose Name matches by a linear search, or appends a default element with
// that name, and returns its index, so equal names share one entry. Example: list {A, B} and name
// "C" appends C and returns 2.
template <class List>
int FindOrAppend(List& list, const std::string& name) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].Name == name) return static_cast<int>(i);
  list.emplace_back();
  list.back().Name = name;
  return static_cast<int>(list.size() - 1);
}

// A double narrowed to 32 bits without leaving the float range.
float NarrowToFloat(double v) {
  // NaN passes through, and values beyond ±FLT_MAX become infinities instead of an out-of-range
  // float conversion. Example: 1e40 gives INFINITY, -1e40 gives -INFINITY.
  if (std::isnan(v)) return NAN;
  if (v > FLT_MAX) return INFINITY;
  if (v < -FLT_MAX) return -INFINITY;
  return static_cast<float>(v);
}

}  // namespace

// Tags 1..Kol_tx are read once. A tag enters at most once per pass, so at most twice: as a data
// object and as a control.
std::vector<TIec61850_Logical_devices> Build_Iec61850_model() {
  std::vector<TIec61850_Logical_devices> devs;
  CoreContext& core = Core();
  const int kol = core.Kol_tx.load();
  // One pass per kind: data objects, then controls; both share devices and nodes by name.
  for (int pass = 0; pass < 2; ++pass) {
    for (int n = 1; n <= kol; ++n) {
      Tx2& t = core.Tx_arr[n];
      // Pass 0 takes the read names and pass 1 the "_w" names. Both passes use the same logical
      // device name.
      const std::string& node_name = pass == 0 ? t.iec61850_logic_node : t.iec61850_logic_node_w;
      const std::string& data_name = pass == 0 ? t.iec61850_data : t.iec61850_data_w;
      // A tag needs all three names to enter the model. The flag is stored even when false, so a
      // tag that lost a name is cleared on a rebuild.
      const bool qualifies = !t.iec61850_logic_dev.empty() && !node_name.empty() && !data_name.empty();
      (pass == 0 ? t.iec61850_tag_is : t.iec61850_TU_is).store(qualifies);
      if (!qualifies) continue;
      const int d = FindOrAppend(devs, t.iec61850_logic_dev);
      TIec61850_Logical_devices& dev = devs[static_cast<size_t>(d)];
      const int l = FindOrAppend(dev.Iec61850_Logical_nodes, node_name);
      // The counts mirror the vector sizes because the library calls are given the counts.
      dev.Kol_Iec61850_Logical_nodes = static_cast<int32_t>(dev.Iec61850_Logical_nodes.size());
      TIec61850_Logical_nodes& node = dev.Iec61850_Logical_nodes[static_cast<size_t>(l)];
      TIec61850_datas data;
      data.Name = data_name;
      data.Nom_tx = n;
      // In pass 1 every entry is a control, whatever diskr_perem says. In pass 0 a discrete tag is
      // kind 0 and any other is kind 1.
      data.Diskr_analog = pass == 1 ? kIecDataControl : t.diskr_perem ? kIecDataDiscrete : kIecDataAnalog;
      node.Iec61850_datas.push_back(std::move(data));
      node.Kol_Iec61850_datas = static_cast<int32_t>(node.Iec61850_datas.size());
      // k is the zero-based index of the entry just appended. Example: the third data object in a
      // node gives k = 2.
      const int k = node.Kol_Iec61850_datas - 1;
      // d is the same in both passes because both look up iec61850_logic_dev. The read and write
      // node/data positions are kept apart because the two names may differ.
      t.iec61850_L_DEV.store(d);
      if (pass == 0) {
        t.iec61850_L_NODE.store(l);
        t.iec61850_L_DATA.store(k);
      } else {
        t.iec61850_L_NODE_Write.store(l);
        t.iec61850_L_DATA_Write.store(k);
      }
    }
  }
  return devs;
}

Iec61850ServerBridge::Iec61850ServerBridge() = default;
Iec61850ServerBridge::~Iec61850ServerBridge() { Stop(); }

void Iec61850ServerBridge::Start_iec61850_server(const std::string& exe_dir) {
  (void)exe_dir;  // the library is found by its name
  CoreContext& core = Core();
  // Nothing happens unless the switch is on. A second call while the thread exists or the library
  // is loaded returns without loading again.
  if (!core.Iec61850_enabled.load()) return;
  if (thread_.joinable() || loaded_.load()) return;
  // Only the last entry is optional. If any other entry is missing, the library is closed and the
  // start fails.
  const bool ok = OpenLibraryWithEntries(
      lib_, "digsubst133.dll",
      {Entry("iec_61850_create_devs_array", e_.create_devs_array),
       Entry("iec_61850_create_nodes_array", e_.create_nodes_array),
       Entry("iec_61850_create_datas_array", e_.create_datas_array),
       Entry("iec_61850_set_name_to_device", e_.set_name_to_device),
       Entry("iec_61850_set_name_to_node", e_.set_name_to_node),
       Entry("iec_61850_set_name_to_data", e_.set_name_to_data),
       Entry("iec_61850_create_and_start_ied_model", e_.create_and_start_ied_model),
       Entry("iec_61850_set_new_value_to_data_with_time", e_.set_new_value_to_data_with_time),
       Entry("iec_61850_stop_server", e_.stop_server),
       Entry("iec_61850_set_new_value_to_data", e_.set_new_value_to_data, false)});
  // With the switch cleared, Enabled() reports work only while NeedsStop is still true.
  if (!ok) {
    core.Iec61850_enabled = false;
    return;
  }
  // Building the model also stores each tag's positions, which PushTag and the fan-out read later,
  // so it must come before the thread starts.
  devices_ = Build_Iec61850_model();
  Send_Iec61850_model_to_dll();
  {
    std::lock_guard<std::mutex> g(stop_mu_);
    // Reset so that a Stop from an earlier run cannot shorten this run's failure pause.
    stop_requested_ = false;
  }
  // loaded_ is set before the consumer registration and the thread start, so pushes from either
  // are accepted.
  loaded_.store(true);
  Consumers().iec61850.Set(this);
  thread_ = std::thread([this] { ServerThreadBody(); });
}

void Iec61850ServerBridge::Send_Iec61850_model_to_dll() {
  const int32_t nd = static_cast<int32_t>(devices_.size());
  // Every size first, then every name, device by device, depth first.
  e_.create_devs_array(nd);
  // The indices sent are zero-based positions in devices_, matching the L_DEV/L_NODE/L_DATA values
  // the build stored in the tags.
  for (int32_t d = 0; d < nd; ++d) {
    const TIec61850_Logical_devices& dev = devices_[static_cast<size_t>(d)];
    e_.create_nodes_array(d, dev.Kol_Iec61850_Logical_nodes);
    for (int32_t l = 0; l < dev.Kol_Iec61850_Logical_nodes; ++l)
      e_.create_datas_array(d, l, dev.Iec61850_Logical_nodes[static_cast<size_t>(l)].Kol_Iec61850_datas);
  }
  NonAsciiNames non_ascii("digsubst133.dll", kIec61850TextSize);
  // The IED name is checked here too, though the server thread sends it later.
  non_ascii.Note(Config().Iec61850_ied_name);
  for (int32_t d = 0; d < nd; ++d) {
    const TIec61850_Logical_devices& dev = devices_[static_cast<size_t>(d)];
    non_ascii.Note(dev.Name);
    LibText dn(dev.Name, kIec61850TextSize);
    // The library gets the full length in 16-bit units and a buffer of kIec61850TextSize bytes
    // holding at most 249 characters.
    e_.set_name_to_device(d, 0, dn.Length(), dn.data(), dn.size());
    for (int32_t l = 0; l < dev.Kol_Iec61850_Logical_nodes; ++l) {
      const TIec61850_Logical_nodes& node = dev.Iec61850_Logical_nodes[static_cast<size_t>(l)];
      non_ascii.Note(node.Name);
      LibText ln(node.Name, kIec61850TextSize);
      e_.set_name_to_node(d, l, 0, ln.Length(), ln.data(), ln.size());
      for (int32_t k = 0; k < node.Kol_Iec61850_datas; ++k) {
        const TIec61850_datas& data = node.Iec61850_datas[static_cast<size_t>(k)];
        non_ascii.Note(data.Name);
        LibText an(data.Name, kIec61850TextSize);
        // Nom_tx hands the tag number to the library; the control callback later receives it as n.
        e_.set_name_to_data(d, l, k, data.Diskr_analog, data.Nom_tx, 0, an.Length(), an.data(), an.size());
      }
    }
  }
}

// Reads the tag's current value and sends it to the tag's read position. The number comes from the
// text, or 0.0 if the text is not numeric. The bool is true only for the text "1". The quality is
// 0 for a valid value text and 2 otherwise.
void Iec61850ServerBridge::PushTag(int n) {
  const Tx2& t = Core().Tx_arr[n];
  const TagValue v = t.Value();
  iec_61850_set_new_value_to_data_with_time(
      t.iec61850_L_DEV.load(), t.iec61850_L_NODE.load(), t.iec61850_L_DATA.load(),
      NarrowToFloat(NumberOr(v.Text, 0.0)), v.Text == "1", IsValidValueText(v.Text) ? 0 : 2,
      Time_or_Now(v.Source_timestamp1));
}

void Iec61850ServerBridge::ServerThreadBody() {
  CoreContext& core = Core();
  const TProjectConfig& cfg = Config();
  bool pushed = true;
  try {
    const int kol = core.Kol_tx.load();
    for (int n = 1; n <= kol; ++n)
      if (core.Tx_arr[n].iec61850_tag_is.load()) PushTag(n);
  } catch (...) {
    // An exception during the initial push skips the server start; the thread still clears the
    // switch and unloads.
    pushed = false;
  }
  int32_t result = 0;
  if (pushed) {
    LibText ied(cfg.Iec61850_ied_name, kIec61850TextSize);
    // Blocks while the server runs. A nonzero result is treated as a failed start.
    result = e_.create_and_start_ied_model(&Iec61850_control_callback, cfg.Iec61850_port,
                                           cfg.Iec61850_param2, cfg.Iec61850_param3, 0, 0,
                                           ied.Length(), ied.data(), ied.size());
  }
  // The fan-out stops pushing; the library is unloaded once no push is inside it.
  core.Iec61850_enabled = false;
  // After this, pushes return at the loaded_ check, and NeedsStop stays true only until the thread
  // is joined.
  Unload();
  if (pushed && result != 0) {
    static thread_local std::mt19937 rng(std::random_device{}());
    // Waits a random 0 to 6999 ms before logging the failure; Stop wakes the wait early through
    // stop_cv_.
    const int pause_ms = std::uniform_int_distribution<int>(0, 6999)(rng);
    std::unique_lock<std::mutex> lk(stop_mu_);
    // stop_requested_ is set under the same mutex, so a notify sent before this wait began is not
    // lost, and spurious wakes are ignored.
    stop_cv_.wait_for(lk, std::chrono::milliseconds(pause_ms), [this] { return stop_requested_; });
    lk.unlock();
    AppendLogLine(ProgPath("log_service.txt"), "Can not run iec61850 mms server ");
  }
}

void Iec61850ServerBridge::Unload() {
  // The exclusive lock waits for every push inside the library to leave. loaded_ makes a second
  // call a no-op, for example from Stop after the thread has already unloaded.
  std::unique_lock<std::shared_mutex> lock(call_mu_);
  if (!loaded_.load()) return;
  loaded_.store(false);
  // Clears the consumer slot only if it still points at this bridge, leaving any other
  // registration in place.
  if (Consumers().iec61850.IsSet() && &Consumers().iec61850.Get() == this)
    Consumers().iec61850.Set(nullptr);
  lib_.Close();
  // Clearing the entries leaves no pointer into the closed library.
  e_ = Entries{};
}

// True while the library is loaded or the thread is not yet joined, including after the thread
// ended by itself.
bool Iec61850ServerBridge::NeedsStop() const { return loaded_.load() || thread_.joinable(); }

// The order matters. Setting the flag and notifying cuts the failure pause short. stop_server
// makes the blocking start call return. The join waits for the thread. Unload covers the case
// where the thread never ran.
void Iec61850ServerBridge::Stop() {
  {
    std::lock_guard<std::mutex> g(stop_mu_);
    stop_requested_ = true;
  }
  stop_cv_.notify_all();
  {
    std::shared_lock<std::shared_mutex> lock(call_mu_);
    // Skipped once the server thread has cleared the switch, since the server is no longer
    // running.
    if (loaded_.load() && Core().Iec61850_enabled.load()) e_.stop_server(0);
  }
  if (thread_.joinable()) thread_.join();
  Unload();
}

// Fan-out entry, called from any value-storing thread.
void Iec61850ServerBridge::iec_61850_set_new_value_to_data_with_time(int l_dev, int l_node,
                                                                     int l_data, float value,
                                                                     bool bool_value, int quality,
                                                                     TDateTime time) {
  std::shared_lock<std::shared_mutex> lock(call_mu_);
  // A push that arrives before the start or after the unload is dropped without a trace.
  if (!loaded_.load(std::memory_order_acquire)) return;
  e_.set_new_value_to_data_with_time(l_dev, l_node, l_data, value, bool_value, quality,
                                     Get_iec61850_time(time));
}

// Static, and run on the library's thread. n is the tag number sent with set_name_to_data.
void Iec61850ServerBridge::Iec61850_control_callback(int32_t n, int32_t v) {
  try {
    CoreContext& core = Core();
    // Invalid tag numbers and non-discrete tags are ignored. Any nonzero v writes "1".
    if (!core.ValidTag(n)) return;
    const Tx2& t = core.Tx_arr[n];
    if (!t.diskr_perem) return;
    SetNewValueToPerem(t.perem, v != 0 ? "1" : "0");
  } catch (...) {
  }
}

}  // namespace tamrel
