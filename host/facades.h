// The start/stop facades through which the service host reaches every other subsystem.
// Each facade's base class is its null facade: every operation does nothing, so a subsystem
// that is not built yet simply has no effect. A subsystem plugs its own facade into the
// registry (host/registry.h) before the service starts.
//
// Contract of every facade: start operations run on the service thread; a stop operation
// returns only when none of the subsystem's threads runs and none of its handlers is
// pending, and it is safe whether the start ran, failed half-way or never ran (the null
// facades stop nothing). The host calls each stop once: in the stop sequence, or, when the
// start-up never set Service_started, silently before the process ends for every subsystem
// whose start ran or failed. Operations may raise; the host's sequences guard them as the
// start-up and stop sequences say.
#pragma once
#include <cstddef>
#include <string>

#include "platform/tcp_server.h"

namespace tamrel::platform {
class SerialPort;
}

namespace tamrel::host {

class TTamrel_convertor;
class Toprosdevice;

// Every facade may keep a reference to the service module (its timers, sockets, ports and
// link threads); Attach is called when the module is built.
struct FacadeBase {
  virtual ~FacadeBase() = default;
  virtual void Attach(TTamrel_convertor&) {}
};

// The tag store and project file. The host's own implementation (default_facades.cpp)
// calls the core; tests replace it.
struct CoreFacade : FacadeBase {
  virtual void LoadProject() {}          // "main.gpr" into the tag table and configuration
  virtual int TagCount() { return 0; }   // Kol_tx
  virtual void ResolveTagForTU() {}      // command redirections
  virtual void RestoreLiveValues() {}    // "tmp.val2"/"tmp.kvt"
  virtual void SaveLiveValues() {}
  virtual void ClearTags() {}            // last step of Clear_memory
  // The outgoing link settings of the project file.
  struct LinkSettings {
    bool on = false;
    std::string host;
    int port = 0;
  };
  virtual LinkSettings Link(int /*number 1..3*/) { return {}; }
};

struct OpcUaServerFacade : FacadeBase {
  virtual void Start() {}
  virtual bool Enabled() { return false; }
  // Stops the server and joins its library thread, then unloads the library.
  virtual void Stop() {}
};

struct ModbusFacade : FacadeBase {
  // Slot 1 of both Modbus TCP slave servers becomes the outgoing link slot.
  virtual void PrepareLinkSlots() {}
  // Applies the settings of both RTU slave ports (configures and opens them), then starts
  // the slave (its TCP servers through the module's sockets).
  virtual void StartSlave(platform::SerialPort& /*port1*/, platform::SerialPort& /*port2*/) {}
  // Receive events of the RTU slave ports (service thread).
  virtual void ComPortRxChar(int /*port 1|2*/, platform::SerialPort&, size_t /*count*/) {}
  // Events of the Modbus TCP listening sockets (service thread).
  virtual void TcpConnect(int /*server*/, platform::ConnId, const std::string& /*remote*/) {}
  virtual void TcpDisconnect(int /*server*/, platform::ConnId) {}
  virtual void TcpRead(int /*server*/, platform::ConnId, const std::string& /*bytes*/) {}
  // Bytes from outgoing link 1 or 2 (main thread).
  virtual void LinkRead(int /*server*/, const std::string& /*bytes*/) {}
  // Timer_ModBus_TCP / Timer_ModBus_TCP2 (main thread).
  virtual void TcpSlaveStep(int /*server*/) {}
  // After the host deactivated both listening sockets.
  virtual void StopSlave() {}
  // Device polling: reads "Modbus.cfg", returns the number of devices.
  virtual int ReadPollingConfig() { return 0; }
  virtual void BindDeviceTags() {}
  // Starts the polling threads and transparent channels; returns an error text ("" when
  // none).
  virtual std::string StartPolling() { return {}; }
  // Timer_Bufer (main thread): next queued device command.
  virtual void BuferStep() {}
  virtual void StopPolling() {}
  // Frees the servers that wait for devices connecting to the gateway.
  virtual void FreeDeviceServers() {}
};

struct Iec61850Facade : FacadeBase {
  virtual void Start(const std::string& /*exe_dir*/) {}
  virtual bool Enabled() { return false; }
  virtual void Stop() {}
};

struct MqttFacade : FacadeBase {
  virtual void Start(bool) {}
  virtual void Stop() {}
};

struct Iec104Facade : FacadeBase {
  virtual void Start() {}
  virtual void Stop() {}
  // TimerCommand and TimerShow steps (main thread).
  virtual void CommandStep() {}
  virtual void ShowStep() {}
  // Events of the IEC 104 listening socket (main thread).
  virtual void ClientConnect(platform::ConnId, const std::string& /*remote*/) {}
  virtual void ClientDisconnect(platform::ConnId) {}
  virtual void ClientRead(platform::ConnId, const std::string& /*bytes*/) {}
  // The reverse link "Client_iec_104" on outgoing link 3 (main thread).
  virtual void LinkConnect(Toprosdevice&) {}
  virtual void LinkDisconnect(Toprosdevice&) {}
  virtual void LinkRead(Toprosdevice&, const std::string& /*bytes*/) {}
};

struct OpcDaFacade : FacadeBase {
  virtual void ReadOptions() {}    // "load.ini" section OPC
  virtual void Create() {}         // CreateOPC, ConnectOK of every item cleared
  virtual void ReadOPC() {}        // the first synchronous read
  virtual void ReadSchedule() {}   // once per second from the service loop
  virtual bool RestartRequested() { return false; }  // Must_RestartOPC
  virtual void ClearRestartRequest() {}
  virtual void Delete() {}         // DeleteOPC
  // Takes the newest failed write off the retry stack and writes it again (retry flag set);
  // false when the stack was empty.
  virtual bool RetryOneWrite() { return false; }
  virtual bool HasWriteRetry() { return false; }
  // Asks the lost-server probe thread to end and joins it.
  virtual void StopProbe() {}
};

struct WebFacade : FacadeBase {
  // Tag groups prepared and the scheme preparation thread started.
  virtual void PrepareGroupsAndSchemes() {}
  virtual void StopSchemes() {}    // the scheme thread joined
  virtual void Start(bool) {}
  virtual void Stop(bool) {}       // request threads joined
};

// Alarms, archives and database.
struct ArchiveFacade : FacadeBase {
  virtual void CreateSqlList() {}
  virtual void FreeSqlList() {}
  virtual void SetAlarmEventsEnabled(bool) {}
  virtual void BuildAlarmList() {}
  // The work of Timer1 (main thread). The null facade runs the bounce-filter release.
  virtual void Periodic_step();
  virtual void StopDatabase() {}
  // Clear_memory: every configured database connection closed and freed.
  virtual void FreeDatabaseConnections() {}
};

struct ScriptsFacade : FacadeBase {
  // After the project file is read: the tags bound to their scripts, the hook plugged in.
  virtual void Start() {}
  virtual void FreeLuaStates() {}
};

struct OpcUaClientsFacade : FacadeBase {
  // Binds the client tags and starts the client threads; returns the number of connections.
  virtual int Start() { return 0; }
  virtual void Stop() {}
};

struct PluginsFacade : FacadeBase {
  virtual void Start() {}
  virtual void Stop() {}
};

struct Iec101Facade : FacadeBase {
  virtual void Start() {}
  virtual void Stop() {}
};

}  // namespace tamrel::host
