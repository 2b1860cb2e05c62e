// The IEC 61850 server bridge: derives a model of logical devices, logical nodes and data
// objects from the tags' 61850 names, hands it to the server library "digsubst133", pushes
// every tag's value, runs the library's blocking server call on a thread of its own and turns
// controls into commands. The change fan-out pushes each later change.
//
// Threads: start and stop on the service thread; the server thread makes the initial push
// and then lives inside the library, whose control callback enters the command entry on the
// library's thread; pushes come from every value-storing thread under the library's shared
// guard, which the unload takes exclusively.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/consumers.h"
#include "platform/dynlib.h"

namespace tamrel {

constexpr int kIec61850TextSize = 250;

// Kinds of a data object.
enum : int32_t { kIecDataDiscrete = 0, kIecDataAnalog = 1, kIecDataControl = 2 };

struct TIec61850_datas {
  std::string Name;
  int32_t Nom_tx = 0;
  int32_t Nom_tx_TU = 0;  // never set
  int32_t Diskr_analog = 0;
};
struct TIec61850_Logical_nodes {
  std::string Name;
  int32_t Kol_Iec61850_datas = 0;
  std::vector<TIec61850_datas> Iec61850_datas;
};
struct TIec61850_Logical_devices {
  std::string Name;
  int32_t Kol_Iec61850_Logical_nodes = 0;
  std::vector<TIec61850_Logical_nodes> Iec61850_Logical_nodes;
};

// Builds the model from tags 1..Kol_tx and stores each tag's position (and its
// iec61850_tag_is / iec61850_TU_is) in the tag: data objects first, then controls.
std::vector<TIec61850_Logical_devices> Build_Iec61850_model();

class Iec61850ServerBridge final : public IIec61850Server {
 public:
  Iec61850ServerBridge();
  ~Iec61850ServerBridge() override;
  Iec61850ServerBridge(const Iec61850ServerBridge&) = delete;
  Iec61850ServerBridge& operator=(const Iec61850ServerBridge&) = delete;

  // Start step: only when Iec61850_enabled; a library that cannot be loaded clears it.
  void Start_iec61850_server(const std::string& exe_dir);
  // Asks a running server to stop and joins the server thread. Safe in every state.
  void Stop();
  bool NeedsStop() const;

  const std::vector<TIec61850_Logical_devices>& Model() const { return devices_; }

  // The fan-out push (time: local date-time).
  void iec_61850_set_new_value_to_data_with_time(int l_dev, int l_node, int l_data, float value,
                                                 bool bool_value, int quality,
                                                 TDateTime time) override;

  // A control from the library: tag n, value v.
  static void Iec61850_control_callback(int32_t n, int32_t v);

 private:
  using control_cb_fn = void(int32_t, int32_t);
  struct Entries {
    void (*create_devs_array)(int32_t) = nullptr;
    void (*create_nodes_array)(int32_t, int32_t) = nullptr;
    void (*create_datas_array)(int32_t, int32_t, int32_t) = nullptr;
    void (*set_name_to_device)(int32_t, int32_t, int32_t, const char*, int32_t) = nullptr;
    void (*set_name_to_node)(int32_t, int32_t, int32_t, int32_t, const char*, int32_t) = nullptr;
    void (*set_name_to_data)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                             const char*, int32_t) = nullptr;
    int32_t (*create_and_start_ied_model)(control_cb_fn*, int32_t, int32_t, int32_t, int32_t,
                                          int32_t, int32_t, const char*, int32_t) = nullptr;
    void (*set_new_value_to_data_with_time)(int32_t, int32_t, int32_t, float, bool, int32_t,
                                            int64_t) = nullptr;
    void (*stop_server)(int32_t) = nullptr;
    void (*set_new_value_to_data)() = nullptr;  // looked up, never called
  };

  void Send_Iec61850_model_to_dll();
  void ServerThreadBody();
  void PushTag(int n);
  void Unload();

  platform::DynLib lib_;
  Entries e_;
  mutable std::shared_mutex call_mu_;
  std::atomic<bool> loaded_{false};
  std::vector<TIec61850_Logical_devices> devices_;
  std::thread thread_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_requested_ = false;
};

}  // namespace tamrel
