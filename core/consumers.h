// The interfaces through which the tag store meets the other subsystems: the consumers the
// change fan-out hands each change to, the writers the command entry dispatches a command
// to by source kind, and the formula engine. Every interface has a default that does
// nothing; a subsystem plugs its implementation in at start with Consumers().<slot>.Set(&impl)
// and takes it out (Set(nullptr)) at stop, after the threads that store values or enter the
// command entry have been joined. An implementation must outlive every call made through it.
// The gates and the order of the fan-out stay in the tag store; an implementation does what
// its own subsystem does with the value.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/datetime.h"

namespace tamrel {

// ---- fan-out consumers ----

// Modbus slave images: brings the coil, discrete-input or register image of one tag up to
// date from the value text (the tag's MB_TypeReg, MB_NomerReg, MB_Type4xxxx and direction).
class IModbusImages {
 public:
  virtual ~IModbusImages() = default;
  virtual void Write_MB_images(int n, const std::string& text) { (void)n, (void)text; }
};

// IEC 101 slave channels: the value hook.
class IIec101Slave {
 public:
  virtual ~IIec101Slave() = default;
  virtual void Set_101_value(int kind, int reg, int n, int point_index, int state, double value,
                             TDateTime time, int quality) {
    (void)kind, (void)reg, (void)n, (void)point_index, (void)state, (void)value, (void)time,
        (void)quality;
  }
};

// IEC 104 point table: the point update of one tag from its value text.
class IIec104Points {
 public:
  virtual ~IIec104Points() = default;
  virtual void Write_IEC104_point(int n, const std::string& text) { (void)n, (void)text; }
};

// MQTT publication; used by the fan-out (flag true) and by the command entry (flag false).
class IMqttPublisher {
 public:
  virtual ~IMqttPublisher() = default;
  virtual void Publish_mqtt_value(int n, const std::string& text, bool republish) {
    (void)n, (void)text, (void)republish;
  }
};

// OPC UA server pushes. Times are local date-times with Time_or_Now already applied; the
// bridge converts them for its library.
class IOpcUaServer {
 public:
  virtual ~IOpcUaServer() = default;
  virtual void Set_new_val_to_perem(int kind, int n, int32_t ival, double dval, uint32_t status,
                                    TDateTime source_time, TDateTime server_time) {
    (void)kind, (void)n, (void)ival, (void)dval, (void)status, (void)source_time,
        (void)server_time;
  }
  virtual void Set_new_quality_to_perem(int n, uint32_t status, TDateTime source_time,
                                        TDateTime server_time) {
    (void)n, (void)status, (void)source_time, (void)server_time;
  }
};

// IEC 61850 server push. The time is a local date-time (Time_or_Now applied).
class IIec61850Server {
 public:
  virtual ~IIec61850Server() = default;
  virtual void iec_61850_set_new_value_to_data_with_time(int l_dev, int l_node, int l_data,
                                                         float value, bool bool_value,
                                                         int quality, TDateTime time) {
    (void)l_dev, (void)l_node, (void)l_data, (void)value, (void)bool_value, (void)quality,
        (void)time;
  }
};

// Day archives: the per-tag change file and the journal.
class IDayArchive {
 public:
  virtual ~IDayArchive() = default;
  virtual void Write_dtx_history(const std::string& tag_name, uint8_t flag, double value) {
    (void)tag_name, (void)flag, (void)value;
  }
  virtual void Write_reg_txt(int n, const std::string& value_text) { (void)n, (void)value_text; }
};

// SQL event and change records.
class IDbRecords {
 public:
  virtual ~IDbRecords() = default;
  virtual void Event_to_db_change(int n, TDateTime time) { (void)n, (void)time; }
  virtual void Write_chg_to_db(int n, uint8_t quality, double value, TDateTime time) {
    (void)n, (void)quality, (void)value, (void)time;
  }
};

// One entry of the alarm history ring.
struct THistory_Alarms {
  int32_t id = 0;
  int32_t importance = 0;
  std::string Zagolovok;
  std::string Text1;
  std::string Color1;
  bool New_alarm = false;
  int32_t type_alarm_Hi_or_Lo = 0;
  int32_t timeOut = 0;
};

class IAlarmHistory {
 public:
  virtual ~IAlarmHistory() = default;
  // True when the entry was stored.
  virtual bool Add_history_alarm(const THistory_Alarms& entry) {
    (void)entry;
    return false;
  }
};

// The per-tag Lua hook.
class ILuaHook {
 public:
  virtual ~ILuaHook() = default;
  virtual void RunTagLuaScript(int n) { (void)n; }
};

// What the scripts and the web pages ask of the alarms, archives and database subsystem: the
// statement queue and query helpers of the configured database connections, the alarm grid,
// the alarm history and its acknowledgement, the progress of the periodic step and the
// day files. The defaults are those of a subsystem with no open connection and no alarms.
class IArchiveServices {
 public:
  virtual ~IArchiveServices() = default;
  virtual void ExecSQL_on_connection(const std::string& connection, const std::string& sql) {
    (void)connection, (void)sql;
  }
  // mode 0 array of objects, 1 grid; `result` unchanged when no open connection has the name.
  virtual std::string SQLQueryToJSON_on_connection(const std::string& connection,
                                                   const std::string& sql, int mode,
                                                   const std::string& result, bool clean_names,
                                                   const std::string& date_format,
                                                   const std::string& style_field) {
    (void)connection, (void)sql, (void)mode, (void)clean_names, (void)date_format,
        (void)style_field;
    return result;
  }
  // mode 0 line chart, 1 column arrays; "" when no open connection has the name.
  virtual std::string SQLQueryToChartJS_on_connection(const std::string& connection,
                                                      const std::string& sql,
                                                      const std::string& label_field, int mode) {
    (void)connection, (void)sql, (void)label_field, (void)mode;
    return {};
  }
  // The alarm grid JSON, each line ended by CR LF; "" before the first pass that found rows.
  virtual std::string Alarms_JSON() { return {}; }
  // The alarm history ring, oldest entry first.
  virtual std::vector<THistory_Alarms> History_alarms() { return {}; }
  // Acknowledges every alarm row of tag n; the number of rows acknowledged.
  virtual int Kvitir_alarm(int n) {
    (void)n;
    return 0;
  }
  // Timer1_time and Timer1_step of the periodic step.
  virtual TDateTime Timer1_time() { return 0; }
  virtual int Timer1_step() { return 0; }
  // Full path of a file ("reg.txt", "archiv.csv") of a day folder below "history".
  virtual std::string Day_file_path(int year, int month, int day, const std::string& file_name) {
    (void)year, (void)month, (void)day, (void)file_name;
    return {};
  }
};

// The formula engine. Not re-entrant: the fan-out calls it only under FormulaLock().
// A compiled tree is opaque to the tag store. CompileExpression returning nullptr (the
// default, no engine) leaves the value as it came.
struct TExprNode;
class IFormulaEngine {
 public:
  virtual ~IFormulaEngine() = default;
  virtual TExprNode* CompileExpression(const std::string& text) {
    (void)text;
    return nullptr;
  }
  virtual double EvalExpression(TExprNode* tree, double value) {
    (void)tree;
    return value;
  }
  // Status of the root node: 0 fine, non-zero after a failed lookup or evaluation error.
  virtual int GetStatus(const TExprNode* root) {
    (void)root;
    return 0;
  }
  virtual void SetStatus(TExprNode* root, int status) { (void)root, (void)status; }
  virtual void FreeExpression(TExprNode* tree) { (void)tree; }
};

// The process-wide formula lock: the fan-out holds it around every compile, evaluation and
// free; the engine itself must not take it.
std::mutex& FormulaLock();

// ---- command writers (dispatch of the command entry by source kind) ----

// OPC DA client (slot 14).
class IOpcDaWriter {
 public:
  virtual ~IOpcDaWriter() = default;
  virtual void Set_New_Value(const std::string& tag_name, const std::string& value,
                             bool retry) {
    (void)tag_name, (void)value, (void)retry;
  }
};

// Device polling command queue (slot 123).
class IDeviceCommands {
 public:
  virtual ~IDeviceCommands() = default;
  virtual void QueueWriteTU(int n, const std::string& value) { (void)n, (void)value; }
};

// OPC UA client write queue (slot 124). Result 0.
class IOpcUaClientWriter {
 public:
  virtual ~IOpcUaClientWriter() = default;
  virtual int Add_to_write_to_tag_buff(int n, const std::string& value) {
    (void)n, (void)value;
    return 0;
  }
};

// Plug-in host (slots 201..205 = plug-in slots 1..5): the library's write entry.
class IPluginWriter {
 public:
  virtual ~IPluginWriter() = default;
  // True when plug-in slot 1..5 has a loaded library with its write entry.
  virtual bool SlotLoaded(int plugin_slot) {
    (void)plugin_slot;
    return false;
  }
  virtual void WriteToTag(int plugin_slot, int nom_t, int32_t ival, double fval, int quality) {
    (void)plugin_slot, (void)nom_t, (void)ival, (void)fval, (void)quality;
  }
};

// ---- registration ----

template <class I>
class ConsumerSlot {
 public:
  I& Get() const {
    I* p = p_.load(std::memory_order_acquire);
    return p ? *p : default_;
  }
  I* operator->() const { return &Get(); }
  void Set(I* impl) { p_.store(impl, std::memory_order_release); }
  bool IsSet() const { return p_.load(std::memory_order_acquire) != nullptr; }

 private:
  std::atomic<I*> p_{nullptr};
  static inline I default_{};
};

struct ConsumerRegistry {
  // fan-out
  ConsumerSlot<IFormulaEngine> formula;
  ConsumerSlot<IOpcUaServer> opc_ua_server;
  ConsumerSlot<IIec61850Server> iec61850;
  ConsumerSlot<IMqttPublisher> mqtt;
  ConsumerSlot<IModbusImages> modbus_images;
  ConsumerSlot<IIec101Slave> iec101;
  ConsumerSlot<IIec104Points> iec104;
  ConsumerSlot<IDayArchive> day_archive;
  ConsumerSlot<IDbRecords> db_records;
  ConsumerSlot<IAlarmHistory> alarm_history;
  ConsumerSlot<ILuaHook> lua;
  // services of the alarms, archives and database
  ConsumerSlot<IArchiveServices> archive;
  // command entry
  ConsumerSlot<IOpcDaWriter> opc_da;
  ConsumerSlot<IDeviceCommands> device_commands;
  ConsumerSlot<IOpcUaClientWriter> opc_ua_client;
  ConsumerSlot<IPluginWriter> plugins;

  // Takes every implementation out (tests).
  void ResetAll();
};

ConsumerRegistry& Consumers();

}  // namespace tamrel
