// The OPC UA server bridge: loads the server library "opc_ua4", builds its address space from
// the tag table (one folder holding every tag, or one folder per tag group), runs the
// library's blocking server call on a thread of its own, turns values that clients write
// into commands, and converts the tags' time stamps for the pushes the change fan-out makes.
//
// Threads: start and stop run on the service thread; the server thread lives inside the
// library; the write callback arrives on the library's thread and enters the command entry
// there; pushes come from every thread that stores values. Each push takes the library's
// shared guard, which the unload takes exclusively after the server thread was joined.
#pragma once
#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/consumers.h"
#include "platform/dynlib.h"

namespace tamrel {

// One folder of the address space.
struct TAll_groups_OPC_UA {
  std::string Name;
  std::string comment;
  int32_t index1 = 0;  // the folder's node identifier
};

constexpr int kOpcUaTextSize = 100;
constexpr int32_t kOpcUaFolderBase = 80000;

class OpcUaServerBridge final : public IOpcUaServer {
 public:
  OpcUaServerBridge();
  ~OpcUaServerBridge() override;
  OpcUaServerBridge(const OpcUaServerBridge&) = delete;
  OpcUaServerBridge& operator=(const OpcUaServerBridge&) = delete;

  // Start step of the service start-up: only when OPC_UA_srv_enabled; a library that cannot
  // be loaded clears the switch.
  void Start_OPC_UA_server();
  // Asks the library to stop when it runs, joins the server thread and unloads the library.
  // Safe whether the start ran, failed or never ran.
  void Stop();
  // True while there is something for Stop to do.
  bool NeedsStop() const;

  // The folder table of the last start (1-based).
  const std::vector<TAll_groups_OPC_UA>& All_groups_OPC_UA() const { return folders_; }

  // Fan-out pushes (times are local date-times).
  void Set_new_val_to_perem(int kind, int n, int32_t ival, double dval, uint32_t status,
                            TDateTime source_time, TDateTime server_time) override;
  void Set_new_quality_to_perem(int n, uint32_t status, TDateTime source_time,
                                TDateTime server_time) override;

  // One value a client wrote, as a command for tag n.
  static void Set_tag_from_opc_ua_write(int n, int32_t ival, bool bval, double dval);

 private:
  using create_din_arrays_fn = void(int32_t, int32_t);
  using add_new_group_fn = void(int32_t, int32_t, const char*, int32_t);
  using Add_new_perem_fn = void(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, const char*,
                                int32_t);
  using write_callback_fn = void(int32_t);
  using run_fn = void(int32_t, int32_t, int32_t, int32_t, write_callback_fn*, const char*, int32_t);
  using get_int32_fn = int32_t(int32_t);
  using get_double_fn = double(int32_t);
  using get_bool_fn = bool(int32_t);
  using set_val_fn = void(int32_t, int32_t, int32_t, double, uint32_t, int64_t, int64_t);
  using set_quality_fn = void(int32_t, uint32_t, int64_t, int64_t);
  using getrunning_fn = bool(int32_t);
  using setrunning_fn = void(int32_t);
  using unused_fn = void();

  struct Entries {
    create_din_arrays_fn* create_din_arrays = nullptr;
    add_new_group_fn* add_new_group = nullptr;
    Add_new_perem_fn* Add_new_perem = nullptr;
    run_fn* UA_ServerNetworkLayerTCP_dll = nullptr;
    get_int32_fn* get_int32_valwrite_by_index = nullptr;
    get_double_fn* get_double_valwrite_by_index = nullptr;
    get_bool_fn* get_bool_valwrite_by_index = nullptr;
    set_val_fn* Set_new_val_to_perem = nullptr;
    set_quality_fn* Set_new_quality_to_perem = nullptr;
    getrunning_fn* getrunning_bool = nullptr;
    setrunning_fn* setrunning_bool = nullptr;
    unused_fn* DLL_add = nullptr;
    unused_fn* Add_All_perem_to_serv = nullptr;
  };

  static void OPC_UA_write_callback(int32_t index);
  void ServerThreadBody();

  platform::DynLib lib_;
  Entries e_;
  // Shared by every call from the fan-out and the write callback, exclusive for the unload.
  mutable std::shared_mutex call_mu_;
  std::atomic<bool> loaded_{false};
  std::vector<TAll_groups_OPC_UA> folders_;
  std::thread thread_;
};

}  // namespace tamrel
