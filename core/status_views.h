// What the web pages read and switch of the servers, the device polling, the bridges, MQTT
// and the database connections: their connection tables, life counters, lock marks and
// exchange-log switches. This is the one place the pages read them. Each view is implemented
// by the subsystem that owns the state, which reads it without blocking its own threads (on
// its own loop with a bounded wait, from a snapshot or from atomics) and plugs the view in at
// start with StatusViews().<slot>.Set(&impl) and takes it out at stop, once its threads are
// joined. An implementation outlives every page that may still be reading it (it lives as
// long as its facade). The defaults are those of a subsystem that does not run: no
// connections, counters 0, switches off and setting them does nothing.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/consumers.h"
#include "core/datetime.h"

namespace tamrel {

// ---- IEC 104 server ----

// One connection slot of the IEC 104 server pool.
struct Iec104SlotView {
  bool has_socket = false;  // an accepted socket is bound to the slot
  std::string RemoteAddress;
  int RemotePort = 0;
  bool socket_connected = false;
  bool isConnect = false;  // the slot's connection test
  std::string flag;        // the link-state flags as TFLAG::ToString gives them
  bool on_link = false;    // the slot serves the outgoing IEC 104 link
  std::string link_to_write;  // octets the outgoing link has not sent yet
  std::string link_read;      // octets the outgoing link received and nobody took yet
  bool link_connected = false;
};

struct Iec104ClientsView {
  bool pool = false;                   // false while the server has not been created
  std::vector<Iec104SlotView> slots;   // slots 0..nClients - 1
  std::vector<std::string> masters;    // the master records 1..14 as "name: address"
};

class IIec104View {
 public:
  virtual ~IIec104View() = default;
  virtual Iec104ClientsView Clients() { return {}; }
  // The command step marker (1 entered, 2 executing, 3 done).
  virtual int IEC104_TU_step() { return 0; }
};

// ---- Modbus TCP slave ----

// One connection slot of the first Modbus TCP slave server.
struct MbSlaveSlotView {
  int slot = 0;  // from 1
  std::string RemoteAddress;
  int RemotePort = 0;
  TDateTime Date_time = 0;  // the last reception
  std::string Read_Packet;  // received octets not framed yet
  bool read_entered = false;       // crit_sect_Read held by another thread
  bool read_temp_entered = false;  // crit_sect_Read_Packet_Temp held by another thread
};

class IModbusSlaveView {
 public:
  virtual ~IModbusSlaveView() = default;
  virtual std::vector<MbSlaveSlotView> Server1Slots() { return {}; }
  // Save_obmen_MB_slave_flag.
  virtual bool Save_obmen_MB_slave() { return false; }
  virtual void Set_Save_obmen_MB_slave(bool on) { (void)on; }
};

// ---- device polling ----

// One server that waits for devices connecting to the gateway.
struct DeviceServerView {
  int port = 0;
  std::vector<std::string> peers;  // "address:port" of every connected device
};

class IDevicePollingView {
 public:
  virtual ~IDevicePollingView() = default;
  virtual int Kol_Modbus_devs() { return 0; }
  // Each server's peers are listed under that server's connection-list lock.
  virtual std::vector<DeviceServerView> Device_servers() { return {}; }
};

// ---- OPC UA client connections ----

class IOpcUaClientsView {
 public:
  virtual ~IOpcUaClientsView() = default;
  virtual int Kol_opc_ua_clients() { return 0; }
  // save_log_to_file of the first connection; the setter switches every connection.
  virtual bool Save_log_to_file() { return false; }
  virtual void Set_save_log_to_file(bool on) { (void)on; }
  virtual bool Read_OPCUA_prinudit() { return false; }
  virtual void Set_read_OPCUA_prinudit(bool on) { (void)on; }
  // The watch_dog counter of every connection, in order.
  virtual std::vector<int64_t> Watch_dogs() { return {}; }
};

// ---- plug-ins ----

struct PluginSlotView {
  int slot = 0;  // 1..5
  std::string Name;
  bool save_plg_start = false;
  int64_t WatchDog = 0;
};

class IPluginsView {
 public:
  virtual ~IPluginsView() = default;
  // The slots that are initialised and in use, in slot order.
  virtual std::vector<PluginSlotView> Slots() { return {}; }
  // Sets save_plg_start and calls the library's Func_StartSaveLog with the folder.
  virtual void StartSaveLog(int slot, const std::string& folder) { (void)slot, (void)folder; }
  // Clears save_plg_start and calls Func_StopSaveLog.
  virtual void StopSaveLog(int slot) { (void)slot; }
  // Sets Manual_read of every slot in use.
  virtual void ManualRead() {}
  // Plugin_hang_test := True until the service stops.
  virtual void SetHangTest() {}
};

// ---- MQTT ----

struct MqttStateView {
  int64_t mqtt_lifebit = 0;
  bool MQTT_FisConnected = false;
  TDateTime Last_time_Try_connect_mqtt = 0;
  TDateTime Last_time_connect_mqtt = 0;
  int mqtt_last_step = 0;
};

class IMqttView {
 public:
  virtual ~IMqttView() = default;
  virtual MqttStateView State() { return {}; }
};

// ---- database connection locks ----

// A configured database connection (1..Kol_db_connections) with its two lock marks.
struct DbLockView {
  int index = 0;
  std::string Name_c;
  bool section_t_is_entered = false;
  bool section_t_for_SQLScrpts_list_is_entered = false;
};

class IDbLocksView {
 public:
  virtual ~IDbLocksView() = default;
  virtual std::vector<DbLockView> Connections() { return {}; }
};

struct StatusViewRegistry {
  ConsumerSlot<IIec104View> iec104;
  ConsumerSlot<IModbusSlaveView> modbus_slave;
  ConsumerSlot<IDevicePollingView> polling;
  ConsumerSlot<IOpcUaClientsView> opcua_clients;
  ConsumerSlot<IPluginsView> plugins;
  ConsumerSlot<IMqttView> mqtt;
  ConsumerSlot<IDbLocksView> db_locks;

  // Takes every implementation out (tests).
  void ResetAll();
};

StatusViewRegistry& StatusViews();

}  // namespace tamrel
