// Facades that record every start/stop call in one journal and can be told to raise in one
// named call. Periodic timer steps are counted, not journaled (they run on the main loop
// at any time).
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/link_thread.h"
#include "host/registry.h"

namespace tamrel::host::test {

// Shared by every recording facade: mu guards only calls, while the counters and flags are atomics
// so that main-loop timers and the service thread can touch them without the lock.
struct Journal {
  std::mutex mu;
  std::vector<std::string> calls;
  std::string throw_at;          // the call that raises std::runtime_error("boom")
  std::vector<std::string> throw_also;  // more calls that raise it
  std::string polling_error;     // what StartPolling returns
  // Returned by RModbus::ReadPollingConfig as the number of polling devices.
  int polling_devices = 1;
  // Returned by ROpcUaClients::Start as the number of started clients.
  int opcua_clients = 1;
  // Bumped by TcpSlaveStep, BuferStep, ShowStep, ReadSchedule and Periodic_step, so it shows that
  // some periodic step ran, not which one.
  std::atomic<int> timer_steps{0};
  // CommandStep bumps this before it may raise, so a step that raises is still counted.
  std::atomic<int> command_steps{0};
  // What CommandStep raises: 0 nothing, 1 std::runtime_error, 2 a non-standard exception.
  std::atomic<int> command_step_throws{0};
  std::atomic<bool> periodic_throws{false};
  // Read by ROpcDa::RestartRequested and reset only by ClearRestartRequest.
  std::atomic<bool> restart_requested{false};
  // HasWriteRetry stays true while this is above zero, and each RetryOneWrite takes one away, so 2
  // gives two retries.
  std::atomic<int> write_retries{0};
  std::atomic<bool> retry_hangs{false};  // RetryOneWrite does not return while set
  // Counted only by ReadSchedule, unlike timer_steps, which also counts the other periodic steps.
  std::atomic<int> read_schedules{0};
  // RCore::Link indexes this directly, so a link number must be 0 to 3.
  CoreFacade::LinkSettings links[4];

  // The name is journaled under the lock before the raise check, so a call that raises still shows
  // up in Calls(). It raises when the name equals throw_at or appears anywhere in throw_also.
  void Call(const std::string& name) {
    {
      std::lock_guard<std::mutex> g(mu);
      calls.push_back(name);
    }
    if (name == throw_at || std::find(throw_also.begin(), throw_also.end(), name) != throw_also.end())
      throw std::runtime_error("boom");
  }
  // Returns a copy taken under the lock, so callers can scan it while other threads keep
  // appending.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(mu);
    return calls;
  }
};

// Each facade keeps only a reference to the journal, so the Journal must outlive the facade.
// TagCount is a fixed 10 and is never journaled.
struct RCore : CoreFacade {
  explicit RCore(Journal& j) : j(j) {}
  Journal& j;
  void LoadProject() override { j.Call("core.LoadProject"); }
  int TagCount() override { return 10; }
  void ResolveTagForTU() override { j.Call("core.ResolveTagForTU"); }
  void RestoreLiveValues() override { j.Call("core.RestoreLiveValues"); }
  void SaveLiveValues() override { j.Call("core.SaveLiveValues"); }
  void ClearTags() override { j.Call("core.ClearTags"); }
  // Hands back the settings stored in the journal for link n, so a test picks a link's settings by
  // writing j.links[n] before the module is made.
  LinkSettings Link(int n) override { return j.links[n]; }
};
struct ROpcUaServer : OpcUaServerFacade {
  explicit ROpcUaServer(Journal& j) : j(j) {}
  Journal& j;
  void Start() override { j.Call("opcua_server.Start"); }
  bool Enabled() override { return true; }
  void Stop() override { j.Call("opcua_server.Stop"); }
};
struct RModbus : ModbusFacade {
  explicit RModbus(Journal& j) : j(j) {}
  Journal& j;
  void PrepareLinkSlots() override { j.Call("modbus.PrepareLinkSlots"); }
  // The ports are ignored; only the call is recorded.
  void StartSlave(platform::SerialPort&, platform::SerialPort&) override { j.Call("modbus.StartSlave"); }
  // The entry carries the server number and the data, e.g. server 1 with "ab" gives
  // "modbus.LinkRead 1 ab".
  void LinkRead(int server, const std::string& b) override {
    j.Call("modbus.LinkRead " + std::to_string(server) + " " + b);
  }
  void TcpConnect(int server, platform::ConnId, const std::string& a) override {
    j.Call("modbus.TcpConnect " + std::to_string(server) + " " + a);
  }
  void TcpRead(int server, platform::ConnId, const std::string& b) override {
    j.Call("modbus.TcpRead " + std::to_string(server) + " " + b);
  }
  void TcpDisconnect(int server, platform::ConnId) override {
    j.Call("modbus.TcpDisconnect " + std::to_string(server));
  }
  // Counted only, since it runs on the main loop at any time and would scatter entries through the
  // journal.
  void TcpSlaveStep(int) override { ++j.timer_steps; }
  void StopSlave() override { j.Call("modbus.StopSlave"); }
  int ReadPollingConfig() override {
    j.Call("modbus.ReadPollingConfig");
    return j.polling_devices;
  }
  void BindDeviceTags() override { j.Call("modbus.BindDeviceTags"); }
  // The call is journaled first, so when it raises no error text is returned. Otherwise
  // polling_error is passed back unchanged.
  std::string StartPolling() override {
    j.Call("modbus.StartPolling");
    return j.polling_error;
  }
  void BuferStep() override { ++j.timer_steps; }
  void StopPolling() override { j.Call("modbus.StopPolling"); }
  void FreeDeviceServers() override { j.Call("modbus.FreeDeviceServers"); }
};
struct RIec61850 : Iec61850Facade {
  explicit RIec61850(Journal& j) : j(j) {}
  Journal& j;
  void Start(const std::string&) override { j.Call("iec61850.Start"); }
  bool Enabled() override { return true; }
  void Stop() override { j.Call("iec61850.Stop"); }
};
struct RMqtt : MqttFacade {
  explicit RMqtt(Journal& j) : j(j) {}
  Journal& j;
  void Start(bool) override { j.Call("mqtt.Start"); }
  void Stop() override { j.Call("mqtt.Stop"); }
};
struct RIec104 : Iec104Facade {
  explicit RIec104(Journal& j) : j(j) {}
  Journal& j;
  void Start() override { j.Call("iec104.Start"); }
  void Stop() override { j.Call("iec104.Stop"); }
  // Mode 1 raises a std::exception subclass, while mode 2 raises an int, which no std::exception
  // handler catches.
  void CommandStep() override {
    ++j.command_steps;
    if (j.command_step_throws == 1) throw std::runtime_error("step broke");
    if (j.command_step_throws == 2) throw 42;
  }
  void ShowStep() override { ++j.timer_steps; }
  // The IEC 104 link entries leave out which device was passed, so tests can tell connect, read
  // and disconnect apart but not devices.
  void LinkConnect(Toprosdevice&) override { j.Call("iec104.LinkConnect"); }
  void LinkDisconnect(Toprosdevice&) override { j.Call("iec104.LinkDisconnect"); }
  void LinkRead(Toprosdevice&, const std::string& b) override { j.Call("iec104.LinkRead " + b); }
};
struct ROpcDa : OpcDaFacade {
  explicit ROpcDa(Journal& j) : j(j) {}
  Journal& j;
  void ReadOptions() override { j.Call("opcda.ReadOptions"); }
  void Create() override { j.Call("opcda.Create"); }
  void ReadOPC() override { j.Call("opcda.ReadOPC"); }
  void Delete() override { j.Call("opcda.Delete"); }
  void StopProbe() override { j.Call("opcda.StopProbe"); }
  void ReadSchedule() override {
    ++j.timer_steps;
    ++j.read_schedules;
  }
  bool RestartRequested() override { return j.restart_requested; }
  // The call is journaled before the flag is reset, so when this call is told to raise,
  // restart_requested stays true.
  void ClearRestartRequest() override {
    j.Call("opcda.ClearRestartRequest");
    j.restart_requested = false;
  }
  bool HasWriteRetry() override { return j.write_retries > 0; }
  // The entry is journaled before the wait, so a test can see the retry begin. The caller's thread
  // then blocks in 2 ms sleeps for as long as retry_hangs is set, and only then is one retry taken
  // away. It returns true in every case.
  bool RetryOneWrite() override {
    j.Call("opcda.RetryOneWrite");
    while (j.retry_hangs) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --j.write_retries;
    return true;
  }
};
struct RWeb : WebFacade {
  explicit RWeb(Journal& j) : j(j) {}
  Journal& j;
  void PrepareGroupsAndSchemes() override { j.Call("web.PrepareGroupsAndSchemes"); }
  void StopSchemes() override { j.Call("web.StopSchemes"); }
  void Start(bool) override { j.Call("web.Start"); }
  void Stop(bool) override { j.Call("web.Stop"); }
};
struct RArchive : ArchiveFacade {
  explicit RArchive(Journal& j) : j(j) {}
  Journal& j;
  void CreateSqlList() override { j.Call("archive.CreateSqlList"); }
  void FreeSqlList() override { j.Call("archive.FreeSqlList"); }
  // The flag becomes part of the entry, giving the two distinct names "archive.AlarmEvents 1" and
  // "archive.AlarmEvents 0".
  void SetAlarmEventsEnabled(bool on) override { j.Call(on ? "archive.AlarmEvents 1" : "archive.AlarmEvents 0"); }
  void BuildAlarmList() override { j.Call("archive.BuildAlarmList"); }
  // The step is counted before the optional raise, so steps that raise still advance timer_steps.
  void Periodic_step() override {
    ++j.timer_steps;
    if (j.periodic_throws) throw std::runtime_error("alarm pass broke");
  }
  void StopDatabase() override { j.Call("archive.StopDatabase"); }
  void FreeDatabaseConnections() override { j.Call("archive.FreeDatabaseConnections"); }
};
struct RScripts : ScriptsFacade {
  explicit RScripts(Journal& j) : j(j) {}
  Journal& j;
  void Start() override { j.Call("scripts.Start"); }
  void FreeLuaStates() override { j.Call("scripts.FreeLuaStates"); }
};
struct ROpcUaClients : OpcUaClientsFacade {
  explicit ROpcUaClients(Journal& j) : j(j) {}
  Journal& j;
  int Start() override {
    j.Call("opcua_clients.Start");
    return j.opcua_clients;
  }
  void Stop() override { j.Call("opcua_clients.Stop"); }
};
struct RPlugins : PluginsFacade {
  explicit RPlugins(Journal& j) : j(j) {}
  Journal& j;
  void Start() override { j.Call("plugins.Start"); }
  void Stop() override { j.Call("plugins.Stop"); }
};
struct RIec101 : Iec101Facade {
  explicit RIec101(Journal& j) : j(j) {}
  Journal& j;
  void Start() override { j.Call("iec101.Start"); }
  void Stop() override { j.Call("iec101.Stop"); }
};

// Builds all thirteen facades over one journal, so every subsystem records into a single ordered
// list. The returned Facades hold references to j, so j must outlive them.
inline Facades MakeRecordingFacades(Journal& j) {
  Facades f;
  f.core = std::make_shared<RCore>(j);
  f.opcua_server = std::make_shared<ROpcUaServer>(j);
  f.modbus = std::make_shared<RModbus>(j);
  f.iec61850 = std::make_shared<RIec61850>(j);
  f.mqtt = std::make_shared<RMqtt>(j);
  f.iec104 = std::make_shared<RIec104>(j);
  f.opcda = std::make_shared<ROpcDa>(j);
  f.web = std::make_shared<RWeb>(j);
  f.archive = std::make_shared<RArchive>(j);
  f.scripts = std::make_shared<RScripts>(j);
  f.opcua_clients = std::make_shared<ROpcUaClients>(j);
  f.plugins = std::make_shared<RPlugins>(j);
  f.iec101 = std::make_shared<RIec101>(j);
  return f;
}

}  // namespace tamrel::host::test
