// The configuration tables and process-wide settings read from the project file "main.gpr".
// They are filled once by LoadMainGpr (core/gpr_reader.h) before any other subsystem starts
// and are immutable afterwards: every subsystem reads them through Config() without a lock.
// Run-time parts that some of these records carry (an OPC UA client's tag list and write
// queue, a database connection's statement queue and locks, a broker's topic entries and
// client, a channel's start flag) belong to the subsystem that runs them and are kept there.
//
// Tables are 1-based as the file numbers them: entry 0 is an empty record and the entries
// are 1..Kol_*, so every table's size is Kol_* + 1. DB_archive_cfg alone is 0-based.
//
// Passwords (Password1, pwd1, Password of the archive database) are needed by the
// connections that use them; nothing logs or shows them. The operator accounts and profile
// passwords of the file are read and dropped, nothing uses them.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/datetime.h"

namespace tamrel {

// Capacities of the configuration tables. A count above its capacity still consumes every
// line of its entries (the following sections stay aligned); the first entries are kept and
// the excess is logged.
constexpr int kMaxOpcServersCfg = 30;
constexpr int kMaxPlugins = 5;
constexpr int kMaxAlarmTypes = 1000;
constexpr int kMaxMbConnections = 25101;  // per table: TS, TIT and the unused first one
constexpr int kMaxWhiteList = 1000;
constexpr int kMaxSchemes = 1000;
constexpr int kMaxUsersSchemes = 1000;
constexpr int kMaxSchemeBindings = 20000;       // change_gr_prim rows of one scheme
constexpr int kMaxSchemeBindingsTotal = 200000;  // ... of all schemes together
constexpr int kMaxUserScripts = 1000;
constexpr int kMaxDbConnections = 100;
constexpr int kMaxProfiles = 1000;
constexpr int kMaxLuaScripts = 1000;
constexpr int kMaxOpcUaClients = 100;
constexpr int kMaxMqttBrokers = 100;
constexpr int kMaxIec101Slaves = 32;
constexpr int kMaxDbArchives = 16;
constexpr int kMaxReadOnlyScripts = 1000;
constexpr int kHistoryAlarmKinds = 10;

// One configured OPC DA server (the server's program identifier, an empty or remote computer
// name, the group update rate in ms and the name by which tags refer to it).
struct TOPC_server_cfg {
  std::string ServerName;
  std::string ComputerName;
  int32_t Interval = 0;
  std::string OBJ_OPC_Name;
  bool operator==(const TOPC_server_cfg&) const = default;
};

// One alarm type (not used beyond reading).
struct TAlarm_Type {
  std::string Name;
  std::string Message_alarm;
  std::string Uslove_if_Logic;
  int32_t Logical_Numeric = 0;
  int32_t Priority = 0;
  std::string Wave;
  int32_t Color_background = 0;
  int32_t Color_font = 0;
  int32_t Font_Style = 0;
  int32_t Use_This_Style_font = 0;
  std::string Message_Snyatie;
  bool Arch_To_Gh = false;
  bool operator==(const TAlarm_Type&) const = default;
};

// One entry of a Modbus connection table; the TS and TIT tables define the IEC 104 signal
// list and the double-point pairs. Nomer_Perem_prjamoj is filled by the pairing at start.
struct TMBConnections {
  std::string Name_Perem;
  std::string Name_Perem_Invers;
  int32_t Nomer_Reg = 0;
  int32_t Nomer_Perem_prjamoj = 0;
  int32_t ADDR_TU_IEC104 = 0;
  int32_t Type4xxx = 0;
  int32_t Type_Inf_TS = 0;
  bool if_find = false;
  bool Not_USE_104 = false;
  bool operator==(const TMBConnections&) const = default;
};

// One client-address white-list entry.
struct TRazr_IP {
  std::string IP_;
  std::string comment;
  bool operator==(const TRazr_IP&) const = default;
};

// One attribute binding of a mimic scheme.
struct Tchange_gr_prim {
  std::string id;
  std::string prop;
  std::string attr_css;
  std::string reshetka;
  std::string eval_d;
  int32_t dec_hex = 0;
  bool operator==(const Tchange_gr_prim&) const = default;
};

// One mimic scheme (the fields the project file sets; the preparation fills its own).
struct TList_schemes {
  std::string Name_sh;
  std::string comment;
  std::string comment_original;
  std::string Name_svg;
  std::vector<std::string> SVG;  // the drawing, one line per item
  std::string SVG_string_raw;
  int32_t Type_of = 0;
  int32_t x = 0;
  int32_t y = 0;
  bool DonNtShowLink = false;
  std::vector<Tchange_gr_prim> change_gr_prim;  // entries 1..Kol_change_gr_prim
  int32_t Kol_change_gr_prim = 0;
  std::string BackGroundColor;
  bool Show_by_group = false;
  bool operator==(const TList_schemes&) const = default;
};

// One users' scheme.
struct TList_users_schemes {
  std::string Name_sh;
  std::string comment;
  std::string comment_original;
  int32_t Type_of = 0;
  int32_t x = 0;
  int32_t y = 0;
  bool DonNtShowLink = false;
  std::string name_common_sheme;
  std::string Name_group;
  std::string Name_podgroup;
  std::string text_of_group;
  bool common_sheme = false;
  bool operator==(const TList_users_schemes&) const = default;
};

// One user script (not used beyond reading).
struct TUser_scripts {
  std::string Name_s;
  std::string comment;
  std::vector<std::string> str_sc;
  int32_t Enable_s = 0;
  int32_t Sposob_zapusk = 0;
  std::string Name_json;
  bool Do_not_include_variables = false;
  bool operator==(const TUser_scripts&) const = default;
};

// One configured database connection (name, driver id, connection parameters).
struct TDatabase_connections {
  std::string Name_c;
  std::string comment;
  std::string DB_driver;
  int32_t Type_of = 0;
  int32_t Type_str = 0;
  std::vector<std::string> Parameters;  // name=value pairs
  bool operator==(const TDatabase_connections&) const = default;
};

// One operator profile (its password is dropped at reading).
struct TUsers_prof {
  std::string Name;
  std::string comment;
  std::vector<std::string> Sheme_permission;
  bool Use_TU = false;
  bool Can_Kvitirov = false;
  bool Can_set_new_parametr = false;
  TDateTime Last_time_active = 0;
  bool Un_login = false;
  bool Must_login = false;
  bool operator==(const TUsers_prof&) const = default;
};

// One Lua script. Lua_Library is not in the file: empty means the default library.
struct TLUA_scripts {
  std::string Name_s;
  std::string comment;
  std::vector<std::string> str_sc;  // the script text, one item per line
  int32_t Enable_s = 0;
  bool Good_script = false;
  int32_t Sposob_zapusk = 0;
  std::string Name_json;
  std::string Lua_Library;
  bool operator==(const TLUA_scripts&) const = default;
};

// The settings of one OPC UA client connection.
struct TOPCUA_clienst_drivers {
  std::string Name;
  std::string ConnectionString1;
  std::string user1;
  std::string pwd1;
  bool IS_PWD = false;
  int32_t Interval = 0;
  int32_t Type_of_server_insat_or_not = 0;
  int32_t Timeout_nedostovern = 0;
  bool operator==(const TOPCUA_clienst_drivers&) const = default;
};

// The settings of one MQTT broker connection.
struct Tmqtt_poll {
  std::string Name;
  std::string Comment_rus;
  std::string IP_addr;
  std::string User1;
  std::string Password1;
  std::string ClientID1;
  int32_t Keep_alive = 0;
  int32_t Port = 0;
  bool operator==(const Tmqtt_poll&) const = default;
};

// The configuration of one IEC 101 slave channel (the start flag is the channel's own).
struct TIEC101_slave_cfg {
  bool Without_Timestamp1 = false;
  int32_t Max_kol_signals_in_packet = 0;
  std::string Name1;
  std::string Com_port;
  int32_t Baud_r = 0;
  int32_t only_class_1 = 0;
  std::string Parity1;
  int32_t LinkAddress = 0;
  int32_t sz_LinkAddress = 0;
  int32_t PollingCycle = 0;
  int32_t ConfirmationTimeout = 0;
  int32_t TerminationTimeout = 0;
  int32_t RetryCount = 0;
  int32_t RetryTimeOut = 0;
  int32_t CommonAsduAddress = 0;
  int32_t sz_ASDUAddress = 0;
  int32_t sz_InfObjAddress = 0;
  int32_t sz_COT = 0;
  bool ClockSinhronizationCheck = false;
  int32_t ClockSinhronizationTime = 0;
  bool operator==(const TIEC101_slave_cfg&) const = default;
};

// The settings of one archive database. kav, kav_val, format_for_date_time and
// format_for_reg_date_time are not in the file and stay empty.
struct Tdatabase_connection_zeos {
  std::string HostName;
  int32_t Port = 0;
  std::string Database;
  std::string User;
  std::string Password;
  std::string Protocol;
  std::string date_time_format_user;
  std::string kav;
  std::string kav_val;
  std::string format_for_date_time;
  std::string format_for_reg_date_time;
  int32_t Time_storage_chg_tables = 0;
  int32_t Time_prinudit_arch = 0;
  bool Log_out_settings = false;
  bool Log_kvitir = false;
  bool operator==(const Tdatabase_connection_zeos&) const = default;
};

// One read-only script: its text is stored scrambled and unscrambled at reading.
struct TRead_only_scripts {
  std::string Name_s;
  std::string comment;
  std::string string_sc_original;  // the scrambled text as stored
  std::vector<std::string> str_sc;
  int32_t Enable_s = 0;
  int32_t Sposob_zapusk = 0;
  std::string Name_json;
  bool Do_not_include_variables = false;
  bool operator==(const TRead_only_scripts&) const = default;
};

// Per-kind settings of the alarm history.
struct THistory_alarm_cfg {
  int32_t timeOut = 0;
  bool enable = false;
  bool operator==(const THistory_alarm_cfg&) const = default;
};

// Every setting of the project file besides the tags.
struct TProjectConfig {
  // OPC DA servers.
  int32_t Kol_OPC_servers_cfg = 0;
  std::vector<TOPC_server_cfg> OPC_servers_cfg_arr{1};
  // Alarm types.
  int32_t Kol_alarm_types = 0;
  std::vector<TAlarm_Type> Alarm_types{1};

  // Modbus RTU slave port 1 and the station address.
  std::string MB_slave_com1_port;
  std::string MB_slave_com1_baud;  // the baud rate as text
  std::string MB_slave_com1_parity;
  int32_t StationAddress = 0;
  bool MB_slave_com1_on = false;
  // Modbus RTU slave port 2.
  bool MB_slave_com2_on = false;
  std::string MB_slave_com2_port;
  int32_t MB_slave_com2_baud = 0;
  std::string MB_slave_com2_parity;
  // Modbus TCP slave servers.
  bool MB_slave_tcp1_on = false;
  int32_t MB_slave_tcp1_port = 0;
  bool MB_slave_tcp1_rtu = false;
  bool MB_slave_tcp2_on = false;
  int32_t MB_slave_tcp2_port = 0;
  bool MB_slave_tcp2_rtu = false;
  int32_t Modbus_retry_count = 0;
  // Modbus connection tables; TS and TIT define the IEC 104 signal list.
  int32_t Kol_MB_connections_1 = 0;
  int32_t Kol_MB_connections_TS = 0;
  int32_t Kol_MB_connections_TIT = 0;
  std::vector<TMBConnections> MB_connections_1{1};
  std::vector<TMBConnections> MB_connections_TS{1};
  std::vector<TMBConnections> MB_connections_TIT{1};

  // Outgoing links: two feeding the Modbus TCP slaves, one carrying the IEC 104 server.
  bool ClientMB1_on = false;
  bool ClientMB2_on = false;
  std::string ClientMB1_host;
  std::string ClientMB2_host;
  int32_t ClientMB1_port = 0;
  int32_t ClientMB2_port = 0;
  bool Client_iec_104_on = false;
  std::string Client_iec_104_host;
  int32_t Client_iec_104_port = 0;

  // IEC 104 server.
  bool IEC104_slave_enabled = false;
  int32_t IEC104_port = 0;
  // Until their lines are read, the values a missing entry is replaced with.
  int32_t IEC104_w = 8;
  int32_t IEC104_k = 12;
  int32_t IEC104_t0 = 30;
  int32_t IEC104_t1 = 15;
  int32_t IEC104_t2 = 10;
  int32_t IEC104_t3 = 20;
  bool IEC104_TS_without_time = false;
  bool IEC104_TIT_without_time = false;
  bool IEC104_connection_log = false;
  bool IEC104_exchange_log = false;
  // Client-address white list (IEC 104 and Modbus TCP slaves).
  bool IP_white_list_enabled = false;
  int32_t IP_white_list_count = 0;
  std::vector<TRazr_IP> IP_white_list{1};

  // Current-change record, web server and csv archive.
  bool Cur_change_enabled = false;
  bool Web_enabled = false;
  int32_t Web_port = 0;
  bool Web_main_enabled = false;
  int32_t Csv_archive_mode = 0;
  int32_t Csv_archive_period = 0;

  // Mimic schemes and users' schemes.
  int32_t Kol_schemes = 0;
  std::vector<TList_schemes> Schemes_arr{1};
  int32_t Kol_users_schemes = 0;
  std::vector<TList_users_schemes> Users_schemes_arr{1};
  // User scripts and operator profiles (read, not used).
  int32_t Kol_user_scripts = 0;
  std::vector<TUser_scripts> User_scripts_arr{1};
  int32_t Kol_users_prof = 0;
  std::vector<TUsers_prof> Users_prof_arr{1};
  // Database connections.
  int32_t Kol_db_connections = 0;
  std::vector<TDatabase_connections> Db_connections_arr{1};
  bool Db_executor_on = false;  // the database executor switch

  // OPC UA server.
  bool OPC_UA_srv_enabled = false;
  bool OPC_UA_srv_var_flag = false;
  bool OPC_UA_srv_run_flag = false;
  int32_t OPC_UA_srv_port = 0;
  std::string OPC_UA_srv_str1;
  std::string OPC_UA_srv_str2;
  std::string OPC_UA_srv_folder = "vexmora";
  bool OPC_UA_srv_groups = false;
  // OPC UA client connections.
  int32_t Kol_opc_ua_clients = 0;
  std::vector<TOPCUA_clienst_drivers> OPCUA_clienst_drivers{1};
  // Lua scripts.
  int32_t Kol_lua_scripts = 0;
  std::vector<TLUA_scripts> Lua_scripts_arr{1};

  // IEC 61850 server.
  bool Iec61850_enabled = false;
  std::string Iec61850_ied_name;
  int32_t Iec61850_port = 0;
  int32_t Iec61850_param2 = 0;
  int32_t Iec61850_param3 = 0;

  // MQTT brokers.
  int32_t Kol_mqtt_brokers = 0;
  std::vector<Tmqtt_poll> Mqtt_brokers{1};

  // Configuration texts of the plug-in slots 1..5 (entry 0 unused).
  std::array<std::string, kMaxPlugins + 1> Plugins_conf_str{};

  // DCOM security (read, not used on this platform).
  int32_t DCOM_authn_level = 1;
  int32_t DCOM_imp_level = 3;
  int32_t DCOM_third = 0;
  int32_t DCOM_capabilities = 0;

  // IEC 101 slave channels.
  int32_t Kol_iec101_slave = 0;
  std::vector<TIEC101_slave_cfg> iec101_slave_cfg{1};

  // Archive database (entries 0..Kol_DB_archive - 1).
  bool Use_DB_archive = false;
  int32_t Kol_DB_archive = 0;
  std::vector<Tdatabase_connection_zeos> DB_archive_cfg;

  // Alarm history per kind, entries 1..10.
  std::array<THistory_alarm_cfg, kHistoryAlarmKinds + 1> History_alarms_cfg{};

  // Read-only scripts.
  int32_t Kol_read_only_scripts = 0;
  int32_t Read_only_key_A = 0;
  int32_t Read_only_key_B = 0;
  std::vector<TRead_only_scripts> Read_only_scripts_arr{1};

  bool operator==(const TProjectConfig&) const = default;
};

// The process's configuration: filled by the project-file reader at service start.
const TProjectConfig& Config();
// Only the start-up (the reader and the preparation right after it) and tests write it.
TProjectConfig& MutableConfig();

}  // namespace tamrel
