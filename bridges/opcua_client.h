// The OPC UA client bridge: the tags of source kind 124 take their values from remote OPC UA
// servers through the client library "opc_ua_cli4". Each configured connection gets the tags
// whose AppName is its Name and one thread (Topc_ua_cli_th) that connects, polls the library
// for changed values and stores them through the value entry, turns the tags bad
// Timeout_nedostovern seconds after the link was lost, and writes the queued commands (at
// most 11 a pass). Commands are queued by the command entry on the commanding thread.
//
// Threads: binding, start and stop on the service thread; one thread per connection, joined
// by the stop, after which the library is unloaded; commands from any thread. The queue of a
// connection has its own lock; library calls are made outside it.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridges/opcua_client_lib.h"
#include "bridges/opcua_client_tags.h"
#include "core/config.h"
#include "core/consumers.h"
#include "core/datetime.h"
#include "core/log_rate.h"
#include "core/status_views.h"
#include "platform/dynlib.h"
#include "platform/stop_signal.h"

namespace tamrel {

// The pauses of a connection thread in milliseconds (tests shorten them).
struct UaCliTimings {
  int start_pause_ms = 200;        // then |Kol_tx div 70| + stagger_ms more
  int stagger_ms = 700;
  int connect_pause_ms = 1000;     // after every connect attempt
  int good_pass_pause_ms = 50;
  int lost_pass_pause_ms = 250;
  int idle_pass_pause_ms = 50;     // a pass that may neither connect nor read
  int failure_pause_ms = 1000;     // after a pass that failed outside every guard
};

class OpcUaClientBridge;

// One connection: its settings, tags, queue and liveness counter.
struct TOPCUA_clienst_drivers_rt {
  TOPCUA_clienst_drivers settings;
  std::deque<TUA_tag_th> UA_tags_th;  // index 0 unused: tags 1..Kol_tags
  int32_t Kol_tags = 0;
  TUaWriteQueue write_to_tag_buff;
  std::atomic<int32_t> watch_dog{0};
};

// The thread of one connection. Pass() is one round of its loop; the tests drive it
// directly.
class Topc_ua_cli_th {
 public:
  Topc_ua_cli_th(OpcUaClientBridge& bridge, int nom_cli);

  void Execute();        // the thread body: start steps, then passes until the stop
  void StartSteps();     // staggered start, tags registered with the library, tags bad
  void Pass();
  bool Connect_to_cli();
  void Read_changes();
  void Write_queue();
  void Set_bad_quality();
  void Bad_status_timer();
  bool Check_changes();

  std::atomic<bool> save_log_to_file{false};
  std::atomic<bool> ended{false};  // Execute has returned
  bool Is_connecting_cli = false;
  bool Server_deleted = false;
  int32_t UA_CLIENTSTATE = 0;
  const int nom_cli;

 private:
  TOPCUA_clienst_drivers_rt& Conn();
  void Log(const std::string& text);           // only while the log switch is on
  void LogAlways(const std::string& text);
  void Store_value(TUA_tag_th& tag, const std::string& text, double value, bool bvalue,
                   uint32_t status, int64_t src, int64_t srv);
  void Link_lost(const std::string& why);
  bool Sleep(int ms);
  void WrapWatchDog();

  OpcUaClientBridge& bridge_;
  std::string log_file_;
  int64_t last_log_mono_ = 0;
  int64_t last_bad_status_mono_ = 0;
  int64_t last_change_mono_ = 0;
  bool Must_set_bad_status = false;
  bool change_flag_ = false;
  int last_check_minute_ = -1;
};

class OpcUaClientBridge final : public IOpcUaClientWriter, public IOpcUaClientsView {
 public:
  OpcUaClientBridge();
  ~OpcUaClientBridge() override;
  OpcUaClientBridge(const OpcUaClientBridge&) = delete;
  OpcUaClientBridge& operator=(const OpcUaClientBridge&) = delete;

  // Builds the connections from the configuration and binds the tags of source kind 124
  // (Nomer_cli_OPC_UA, Nomer_tag_OPC_UA, Text "??"), then starts the clients.
  void Bind_OPC_UA_tags();
  // 0 started, 1 library missing (nothing started).
  int Start_opc_ua_clients();
  // Takes the writer out, stops and joins the threads (a thread still waiting for a connect
  // after 200 ms has its connection deleted, which ends the wait), then unloads the library
  // and takes the view out. Safe whether the start ran, failed or never ran; the connections stay for
  // commands that still arrive.
  int Stop_opc_ua_clients();

  // The command entry's writer (any thread). Result 0.
  int Add_to_write_to_tag_buff(int n, const std::string& value) override;

  // The web pages' view, plugged in while the clients run (any thread): the connection
  // count, the exchange log of every connection (shown as the first one's), the forced read
  // and the watch_dog counters.
  int Kol_opc_ua_clients() override;
  bool Save_log_to_file() override;
  void Set_save_log_to_file(bool on) override;
  bool Read_OPCUA_prinudit() override { return read_OPCUA_prinudit.load(); }
  void Set_read_OPCUA_prinudit(bool on) override { read_OPCUA_prinudit.store(on); }
  std::vector<int64_t> Watch_dogs() override;
  static std::atomic<bool> read_OPCUA_prinudit;

  // ---- for the connection threads and the tests ----
  TOPCUA_clienst_drivers_rt& Connection(int c) { return *conns_[static_cast<size_t>(c)]; }
  Topc_ua_cli_th& Thread(int c) { return *threads_[static_cast<size_t>(c)]; }
  const UaCliEntries& Lib() const { return e_; }
  bool Running() const { return OPC_UA_clients_run.load(); }
  const platform::StopSignal& StopRequest() const { return *stop_; }
  UaCliTimings timings;
  // Runs the bridge on these entries instead of loading the library (tests): Start then
  // makes the threads objects without starting them when `start_threads` is false.
  void UseEntries(const UaCliEntries& e, bool start_threads);

 private:
  std::atomic<bool> OPC_UA_clients_run{false};
  bool Opc_ua_cli_dll_loaded = false;
  platform::DynLib lib_;
  UaCliEntries e_;
  bool test_entries_ = false;
  bool start_threads_ = true;
  int kol_ = 0;
  // Rebuilt only by the binding; commands read it under a shared lock.
  mutable std::shared_mutex conns_mu_;
  std::vector<std::unique_ptr<TOPCUA_clienst_drivers_rt>> conns_;  // index 0 unused
  std::vector<std::unique_ptr<Topc_ua_cli_th>> threads_;           // Opc_ua_cli_threads
  std::vector<std::thread> running_;
  std::unique_ptr<platform::StopSignal> stop_;
  LogRateLimit refused_rate_;  // the lines of commands refused before the node's type is known
};

void Write_ua_cli_log(const std::string& text, const std::string& file_name);

}  // namespace tamrel
