// The entries of the OPC UA client library "opc_ua_cli4" as the client bridge calls them (C
// calling convention; connections and tags are 0-based there). The bridge calls through
// this table, so the tests can put entries of their own in place of a loaded library.
#pragma once
#include <cstdint>

#include "platform/dynlib.h"

namespace tamrel {

struct UaCliEntries {
  using create_din_arrays_cli_fn = void(int32_t connections);
  using create_din_array_tag_fn = void(int32_t c, int32_t tags);
  using add_tag_fn = void(int32_t c, int32_t t, uint16_t ns, int32_t kind, int32_t numeric,
                          int32_t length, const char* buf, int32_t size);
  using create_new_client_fn = int32_t(int32_t is_pwd, int32_t c, int32_t a250, int32_t user_len,
                                       int32_t pwd_len, int32_t endpoint_len, int32_t one,
                                       int32_t zero, const char* buf, int32_t size);
  using publish_fn = int32_t(int32_t c);
  using is_changed_fn = bool(int32_t c, int32_t t);
  using type_fn = int32_t(int32_t c, int32_t t);
  using status_fn = uint32_t(int32_t c, int32_t t);
  using bool_fn = bool(int32_t c, int32_t t);
  using int32_fn = int32_t(int32_t c, int32_t t);
  using double_fn = double(int32_t c, int32_t t);
  using time_fn = int64_t(int32_t c, int32_t t);
  using write_fn = void(int32_t c, int32_t t, int32_t type, double d, int32_t i, bool b);
  using delete_fn = void(int32_t c);
  using unused_fn = void();

  create_din_arrays_cli_fn* create_din_arrays_cli = nullptr;
  create_din_array_tag_fn* create_din_array_tag = nullptr;
  add_tag_fn* add_tag_to_cli_with_numeric_dll = nullptr;
  // Tested for presence: a library without it fails every connect attempt.
  create_new_client_fn* create_new_client_dll = nullptr;
  // Tested for presence: without it the link state stays 8 (lost).
  publish_fn* Subscriptions_manuallySendPublishRequest_dll = nullptr;
  is_changed_fn* Get_is_changed_tag_dll = nullptr;
  type_fn* Get_type_tag_dll = nullptr;
  status_fn* Get_status_tag_dll = nullptr;
  bool_fn* Get_bool_val_tag_dll = nullptr;
  int32_fn* Get_int32_val_tag_dll = nullptr;
  double_fn* Get_double_val_tag_dll = nullptr;
  time_fn* Get_source_timesamp_tag_dll = nullptr;
  time_fn* Get_server_timesamp_tag_dll = nullptr;
  write_fn* write_tag_dll = nullptr;
  delete_fn* Delete_server_dll = nullptr;
  // Looked up, never called.
  unused_fn* UA_getEndpoints_dll = nullptr;
  unused_fn* UA_connect_and_browse_dll = nullptr;
  unused_fn* UA_get_bresp_resultssize_dll = nullptr;
  unused_fn* UA_get_bresp_results_referencessize_dll = nullptr;
  unused_fn* UA_get_info_ref_dll = nullptr;
  unused_fn* UA_free_breq_dll = nullptr;
  unused_fn* UA_free_client_dll = nullptr;
  unused_fn* add_tag_to_cli_dll = nullptr;
  unused_fn* Get_monitor_id_tag_dll = nullptr;
  unused_fn* write_tag_highlevel_dll = nullptr;
  unused_fn* Delete_UA_subscription_dll = nullptr;
};

// Opens "opc_ua_cli4.dll" and looks up its 26 entries. A missing library or a missing entry
// that the bridge calls unconditionally is logged in one line; the result is then false and
// the table empty.
bool LoadUaCliLibrary(platform::DynLib& lib, UaCliEntries& e);

}  // namespace tamrel
