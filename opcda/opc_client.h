// The OPC DA client: builds its tables and connections from the tag table (CreateOPC), tears
// them down (DeleteOPC), writes commands to the items (Set_New_Value) with a retry stack of 19,
// reads every item synchronously (ReadOPC, on the schedule of ReadOPC_schedule), probes the
// lost servers in turn, and raises the rebuild request (message_Must_RestartOPC) that the
// service loop carries out.
//
// Threads: CreateOPC, DeleteOPC, ReadOPC, ReadOPC_schedule and Take_OPC_write_retry run on the
// service thread. Set_New_Value runs on whatever thread issued the command; the sinks run on
// the servers' threads; the probe runs on a thread of its own. Each build publishes a whole new
// set of tables (opc_sinks.h), so writes and callbacks that run during a rebuild use the
// tables current at their start and never touch freed state. Only the service thread changes
// the server objects of a published set.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/consumers.h"
#include "opcda/com/runtime.h"
#include "opcda/opc_options.h"
#include "opcda/opc_probe.h"
#include "opcda/opc_sinks.h"
#include "opcda/opc_tables.h"

namespace tamrel {

constexpr int kMaxOpcWriteRetries = 19;

struct OpcDaClientEnv {
  com::IComRuntime* runtime = nullptr;  // default: the process's runtime (com::ComRuntime())
  int64_t probe_every_ms = 120000;      // a lost server is probed at most this often
  int64_t restart_every_ms = 60000;     // a rebuild is requested at most this often
};

// One entry of the retry stack (Tarr_write_OPC).
struct Tarr_write_OPC {
  std::string Nameper2;
  std::string New_Value2;
  bool operator==(const Tarr_write_OPC&) const = default;
};

class OpcDaClient final : public IOpcDaWriter {
 public:
  explicit OpcDaClient(OpcDaClientEnv env = {});
  ~OpcDaClient() override;  // joins the probe threads
  OpcDaClient(const OpcDaClient&) = delete;
  OpcDaClient& operator=(const OpcDaClient&) = delete;

  // "load.ini" section OPC of the program folder.
  void Read_load_ini();
  void SetOptions(const TOpcOptions& o) { options_ = o; }
  const TOpcOptions& Options() const { return options_; }
  // The start of the client: no rebuild request is accepted within the restart spacing of it.
  void MarkStart();

  void CreateOPC();
  void DeleteOPC();

  // Writes the value to every item of that tag name (IOpcDaWriter). A command (retry false)
  // first removes the queued retries of that tag.
  void Set_New_Value(const std::string& tag_name, const std::string& value, bool retry) override;
  // The newest queued retry (found false when the stack is empty).
  bool Take_OPC_write_retry(Tarr_write_OPC& entry);
  int arr_write_OPC_count() const;
  // The queued entries, oldest first.
  std::vector<Tarr_write_OPC> QueuedWrites() const;

  void ReadOPC_schedule();
  void ReadOPC();

  // The probe's report: raises the rebuild request, at most once per restart spacing.
  void message_Must_RestartOPC();
  bool Must_RestartOPC() const { return must_restart_.load(); }
  void ClearRestartRequest() { must_restart_ = false; }

  // Joins every probe thread (a probe is one attempt to create a server object).
  void StopProbe();
  int ProbesStarted() const { return probes_started_.load(); }

  // The lost server the next probe takes, as the last synchronous read found it (has_lost
  // false when none is lost).
  bool HasLostServer() const { return has_lost_; }
  const TLostOpcServer& LostServer() const { return lost_; }

  // The current tables.
  std::shared_ptr<OpcTables> Tables() const { return hub_->Current(); }

 private:
  void ConnectLocal(OPCservertype& s);
  void ConnectRemote(OPCservertype& s);
  void AddGroup(OPCservertype& s);
  void AddItems(OpcTables& t);
  void AdviseStreams(OpcTables& t);
  void AdviseCallbacks(OpcTables& t);
  // The value of a command for one tag; false when the text gives none.
  static bool CommandVariant(const std::string& value, bool discrete, com::Variant& out);
  bool WriteItem(const OpcTables& t, int n, const com::Variant& v);
  void PushRetry(const std::string& name, const std::string& value);
  void StartProbe(const TLostOpcServer& lost);

  OpcDaClientEnv env_;
  com::IComRuntime& rt_;
  TOpcOptions options_;
  std::shared_ptr<OpcStateHub> hub_;

  mutable std::mutex arr_write_OPC_cs;
  std::vector<Tarr_write_OPC> arr_write_OPC;  // oldest first, at most 19

  // Set by ReadOPC (service thread) before a probe starts; the probe gets a copy.
  bool has_lost_ = false;
  TLostOpcServer lost_;
  bool probed_ = false;
  int64_t last_probe_mono_ = 0;
  // The server probed last; the next probe takes the lost server before it in table order.
  static constexpr int kFirstTurn = kMaxOpcServers + 1;
  int probe_turn_ = kFirstTurn;

  std::mutex restart_mu_;
  std::atomic<bool> must_restart_{false};
  int64_t last_restart_mono_ = 0;

  std::mutex probes_mu_;
  std::vector<std::unique_ptr<TOPC_Connect_Thread>> probes_;
  std::atomic<int> probes_started_{0};
};

}  // namespace tamrel
