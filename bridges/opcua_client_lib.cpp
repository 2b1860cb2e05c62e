/*
 * Fills the table of client-library entries by opening "opc_ua_cli4.dll" and looking up each entry
 * by its exported name. Entries passed with kOptional are the ones the table marks as tested for
 * presence or never called. Every other entry is one the bridge calls without checking.
 */
#include "bridges/opcua_client_lib.h"

#include "bridges/lib_entries.h"

namespace tamrel {

bool LoadUaCliLibrary(platform::DynLib& lib, UaCliEntries& e) {
  // The table is reset before the lookup, so no pointer from an earlier load survives into this
  // one.
  e = UaCliEntries{};
  // Passed as the third argument of Entry, this marks an entry whose absence does not by itself
  // fail the load.
  constexpr bool kOptional = false;
  return OpenLibraryWithEntries(
      lib, "opc_ua_cli4.dll",
      {Entry("create_din_arrays_cli", e.create_din_arrays_cli),
       Entry("create_din_array_tag", e.create_din_array_tag),
       Entry("add_tag_to_cli_with_numeric_dll", e.add_tag_to_cli_with_numeric_dll),
       Entry("create_new_client_dll", e.create_new_client_dll, kOptional),
       Entry("Subscriptions_manuallySendPublishRequest_dll", e.Subscriptions_manuallySendPublishRequest_dll,
             kOptional),
       Entry("Get_is_changed_tag_dll", e.Get_is_changed_tag_dll),
       Entry("Get_type_tag_dll", e.Get_type_tag_dll),
       Entry("Get_status_tag_dll", e.Get_status_tag_dll),
       Entry("Get_bool_val_tag_dll", e.Get_bool_val_tag_dll),
       Entry("Get_int32_val_tag_dll", e.Get_int32_val_tag_dll),
       Entry("Get_double_val_tag_dll", e.Get_double_val_tag_dll),
       Entry("Get_source_timesamp_tag_dll", e.Get_source_timesamp_tag_dll),
       Entry("Get_server_timesamp_tag_dll", e.Get_server_timesamp_tag_dll),
       Entry("write_tag_dll", e.write_tag_dll),
       Entry("Delete_server_dll", e.Delete_server_dll),
       Entry("UA_getEndpoints_dll", e.UA_getEndpoints_dll, kOptional),
       Entry("UA_connect_and_browse_dll", e.UA_connect_and_browse_dll, kOptional),
       Entry("UA_get_bresp_resultssize_dll", e.UA_get_bresp_resultssize_dll, kOptional),
       Entry("UA_get_bresp_results_referencessize_dll", e.UA_get_bresp_results_referencessize_dll, kOptional),
       Entry("UA_get_info_ref_dll", e.UA_get_info_ref_dll, kOptional),
       Entry("UA_free_breq_dll", e.UA_free_breq_dll, kOptional),
       Entry("UA_free_client_dll", e.UA_free_client_dll, kOptional),
       Entry("add_tag_to_cli_dll", e.add_tag_to_cli_dll, kOptional),
       Entry("Get_monitor_id_tag_dll", e.Get_monitor_id_tag_dll, kOptional),
       Entry("write_tag_highlevel_dll", e.write_tag_highlevel_dll, kOptional),
       Entry("Delete_UA_subscription_dll", e.Delete_UA_subscription_dll, kOptional)});
}

}  // namespace tamrel
