// The OPC DA client against the simulated server: a fresh tag table with OPC DA tags, a
// simulated COM runtime, the client on it, and the log lines it wrote.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/codepage.h"
#include "core/config.h"
#include "core/tag.h"
#include "opcda/opc_client.h"
#include "opcda/opc_log.h"
#include "tests/support/opcda_sim/sim_server.h"
#include "tests/support/tag_fixture.h"
#include "tests/support/wait.h"

namespace tamrel::test {

class OpcTest : public TagTableTest {
 protected:
  OpcTest() { MutableConfig() = TProjectConfig{}; }
  ~OpcTest() override {
    client_.reset();
    MutableConfig() = TProjectConfig{};
    Core().SaveLogFlag = false;
  }

  // A tag of source kind 14.
  int OpcTag(const std::string& name, const std::string& app, const std::string& item, const std::string& path = "",
             bool discrete = false) {
    const int n = AddTag(name, kSlotOpcDa);
    Tx2& t = Tag(n);
    t.AppName = app;
    t.TopicName = item;
    t.Path = path;
    t.diskr_perem = discrete;
    return n;
  }
  void ConfigServer(const std::string& server, const std::string& computer, int interval, const std::string& obj) {
    TProjectConfig& c = MutableConfig();
    c.OPC_servers_cfg_arr.push_back({server, computer, interval, obj});
    c.Kol_OPC_servers_cfg = static_cast<int32_t>(c.OPC_servers_cfg_arr.size()) - 1;
  }

  OpcDaClient& MakeClient(TOpcOptions o = {}, OpcDaClientEnv env = {}) {
    client_.reset();
    if (!env.runtime) env.runtime = &rt_;
    client_ = std::make_unique<OpcDaClient>(env);
    client_->SetOptions(o);
    return *client_;
  }
  OpcDaClient& Client() { return *client_; }

  // The lines of a log file of the program folder without their "dd.mm.yyyy hh:nn:ss " stamp.
  std::vector<std::string> Lines(const char* file) const {
    const std::string text = Cp1251ToUtf8(dir_.Read(file));
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t e = text.find("\r\n", pos);
      if (e == std::string::npos) e = text.size();
      const std::string line = text.substr(pos, e - pos);
      out.push_back(line.size() >= 20 ? line.substr(20) : line);
      pos = e + 2;
    }
    return out;
  }
  std::vector<std::string> ServiceLog() const { return Lines(kOpcServiceLog); }
  std::vector<std::string> DebugLog() const { return Lines(kOpcLog); }
  void ClearLogs() const {
    dir_.Write(kOpcServiceLog, "");
    dir_.Write(kOpcLog, "");
  }
  // "hh:nn:ss " of the fake clock: the "now" that begins many lines.
  std::string T() const { return OpcNow() + " "; }

  Tx2& TagOf(int n) { return Core().Tx_arr[n]; }
  uint8_t QualityOf(int n) { return Snap(n).Quality; }

  opcsim::SimRuntime rt_;
  std::unique_ptr<OpcDaClient> client_;
};

inline bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace tamrel::test
