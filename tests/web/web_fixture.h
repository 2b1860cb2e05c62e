// Fixtures of the web tests: a tag table with groups, the archive services with day files
// below the test's program folder, fake views of the other subsystems, and the router called
// directly (no socket).
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/consumers.h"
#include "core/status_views.h"
#include "tests/support/tag_fixture.h"
#include "web_interface/router.h"

namespace tamrel::test {

// Day files below "history" of the program folder, and the periodic step's progress.
class FakeArchive : public IArchiveServices {
 public:
  std::string Day_file_path(int year, int month, int day, const std::string& file_name) override;
  TDateTime Timer1_time() override { return timer1_time; }
  int Timer1_step() override { return timer1_step; }
  TDateTime timer1_time = 0;
  int timer1_step = 0;
};

class FakeIec104 : public IIec104View {
 public:
  Iec104ClientsView Clients() override { return view; }
  int IEC104_TU_step() override { return tu_step; }
  Iec104ClientsView view;
  int tu_step = 0;
};

class FakeModbusSlave : public IModbusSlaveView {
 public:
  std::vector<MbSlaveSlotView> Server1Slots() override { return slots; }
  bool Save_obmen_MB_slave() override { return flag; }
  void Set_Save_obmen_MB_slave(bool on) override { flag = on; }
  std::vector<MbSlaveSlotView> slots;
  bool flag = false;
};

class FakePolling : public IDevicePollingView {
 public:
  int Kol_Modbus_devs() override { return devices; }
  std::vector<DeviceServerView> Device_servers() override { return servers; }
  int devices = 0;
  std::vector<DeviceServerView> servers;
};

class FakeOpcUaClients : public IOpcUaClientsView {
 public:
  int Kol_opc_ua_clients() override { return static_cast<int>(watch_dogs.size()); }
  bool Save_log_to_file() override { return save_log; }
  void Set_save_log_to_file(bool on) override { save_log = on; }
  bool Read_OPCUA_prinudit() override { return forced; }
  void Set_read_OPCUA_prinudit(bool on) override { forced = on; }
  std::vector<int64_t> Watch_dogs() override { return watch_dogs; }
  std::vector<int64_t> watch_dogs;
  bool save_log = false;
  bool forced = false;
};

class FakePlugins : public IPluginsView {
 public:
  std::vector<PluginSlotView> Slots() override { return slots; }
  void StartSaveLog(int slot, const std::string& folder) override;
  void StopSaveLog(int slot) override;
  void ManualRead() override { ++manual_reads; }
  void SetHangTest() override { hang_test = true; }
  std::vector<PluginSlotView> slots;
  std::vector<std::string> log_starts;  // "slot folder"
  int manual_reads = 0;
  bool hang_test = false;
};

class FakeMqtt : public IMqttView {
 public:
  MqttStateView State() override { return state; }
  MqttStateView state;
};

class FakeDbLocks : public IDbLocksView {
 public:
  std::vector<DbLockView> Connections() override { return conns; }
  std::vector<DbLockView> conns;
};

class WebTest : public TagTableTest {
 protected:
  WebTest();
  ~WebTest() override;

  // A tag of an object and subgroup; analog unless discrete.
  int AddWebTag(const std::string& name, const std::string& object, bool discrete,
                const std::string& rus_name = {});
  void SetValue(int n, const std::string& text, uint8_t quality = 192);
  // Load() and the tag groups.
  void Ready();

  WebAnswer Get(const std::string& document, const std::string& query = {});
  // The page text of a document (UTF-8; a page sent as it is built, back from windows-1251).
  std::string Page(const std::string& document, const std::string& query = {});
  // The lines of the page between the header and the footer.
  std::vector<std::string> Body(const std::string& document, const std::string& query = {});
  std::string WebDir() const { return dir_.file("web"); }

  FakeArchive archive_;
  FakeIec104 iec104_;
  FakeModbusSlave mb_;
  FakePolling polling_;
  FakeOpcUaClients ua_;
  FakePlugins plugins_;
  FakeMqtt mqtt_;
  FakeDbLocks db_;
  std::atomic<bool> stopping_{false};
};

// The number of times `part` occurs in `text`.
int Count(const std::string& text, const std::string& part);

}  // namespace tamrel::test
