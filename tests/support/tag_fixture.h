// Test helpers for the tag store: a fresh tag table with a few tags, a fake clock, a
// temporary program folder, and a spy that implements every consumer and command writer
// and records each call as one line.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/consumers.h"
#include "core/datetime.h"
#include "core/tag.h"
#include "tests/support/tempdir.h"

namespace tamrel::test {

// Records every call of the fan-out and the command dispatch, in order.
class SpyConsumers : public IModbusImages,
                     public IIec101Slave,
                     public IIec104Points,
                     public IMqttPublisher,
                     public IOpcUaServer,
                     public IIec61850Server,
                     public IDayArchive,
                     public IDbRecords,
                     public IAlarmHistory,
                     public ILuaHook,
                     public IOpcDaWriter,
                     public IDeviceCommands,
                     public IOpcUaClientWriter,
                     public IPluginWriter {
 public:
  // Plugs itself into every slot but the formula engine.
  void Install();
  std::vector<std::string> Calls() const;
  void Clear();
  // Plug-in slots 1..5 reported as loaded.
  bool plugin_loaded[6] = {false, false, false, false, false, false};
  THistory_Alarms last_alarm;

  void Write_MB_images(int n, const std::string& text) override;
  void Set_101_value(int kind, int reg, int n, int point_index, int state, double value,
                     TDateTime time, int quality) override;
  void Write_IEC104_point(int n, const std::string& text) override;
  void Publish_mqtt_value(int n, const std::string& text, bool republish) override;
  void Set_new_val_to_perem(int kind, int n, int32_t ival, double dval, uint32_t status,
                            TDateTime source_time, TDateTime server_time) override;
  void Set_new_quality_to_perem(int n, uint32_t status, TDateTime source_time,
                                TDateTime server_time) override;
  void iec_61850_set_new_value_to_data_with_time(int l_dev, int l_node, int l_data, float value,
                                                 bool bool_value, int quality,
                                                 TDateTime time) override;
  void Write_dtx_history(const std::string& tag_name, uint8_t flag, double value) override;
  void Write_reg_txt(int n, const std::string& value_text) override;
  void Event_to_db_change(int n, TDateTime time) override;
  void Write_chg_to_db(int n, uint8_t quality, double value, TDateTime time) override;
  bool Add_history_alarm(const THistory_Alarms& entry) override;
  void RunTagLuaScript(int n) override;
  void Set_New_Value(const std::string& tag_name, const std::string& value, bool retry) override;
  void QueueWriteTU(int n, const std::string& value) override;
  int Add_to_write_to_tag_buff(int n, const std::string& value) override;
  bool SlotLoaded(int plugin_slot) override;
  void WriteToTag(int plugin_slot, int nom_t, int32_t ival, double fval, int quality) override;

 private:
  void Add(std::string line);
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// A tiny formula engine for tests: "x*K", "x+K", "K" (a constant), "fail" (evaluation
// error), or a tag name (its value through the name lookup, 0 when that fails).
class TestFormulaEngine : public IFormulaEngine {
 public:
  TExprNode* CompileExpression(const std::string& text) override;
  double EvalExpression(TExprNode* tree, double value) override;
  int GetStatus(const TExprNode* root) override;
  void SetStatus(TExprNode* root, int status) override;
  void FreeExpression(TExprNode* tree) override;
  int compiled = 0;
  int freed = 0;
};

// Holds the lock of each given tag on a thread of its own, as a /crit_sect.php request or a
// stuck store leaves it, until the holder is destroyed (which releases them).
class LockHolder {
 public:
  explicit LockHolder(std::vector<Tx2*> tags);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  std::vector<Tx2*> tags_;
  std::atomic<bool> release_{false};
  std::thread th_;
};

// Runs `work` on a thread of its own and returns how long it took, or nothing when it had not
// returned within `limit`: then the locks of `tags` are forced free, so that it ends, and it
// is joined.
std::optional<std::chrono::milliseconds> RunBounded(const std::function<void()>& work,
                                                    std::chrono::milliseconds limit,
                                                    const std::vector<Tx2*>& tags);

// A fresh tag table, consumers reset, fake clock at 45000.5, temporary program folder.
class TagTableTest : public ::testing::Test {
 protected:
  TagTableTest();
  ~TagTableTest() override;

  // Appends a tag (numbered in order) and returns its number; call Load() when done.
  int AddTag(const std::string& name, uint8_t slot = kSlotInternal);
  // Ends the load: Kol_tx and the name index.
  void Load();
  Tx2& Tag(int n) { return Core().Tx_arr[n]; }
  std::string TextOf(int n) { return Core().Tx_arr[n].TextNow(); }
  TagSnapshot Snap(int n) { return Core().Tx_arr[n].Snapshot(); }

  FakeClock clock_;
  ScopedClock scoped_clock_{clock_};
  TempProgramDir dir_;
  int count_ = 0;
};

}  // namespace tamrel::test
