/*
 * Copies a demo project folder into a test's program folder and gives each server it enables a
 * fresh port, so tests can run side by side. main.gpr is parsed once into out.cfg to learn which
 * servers are on and their old ports. Each enabled server then gets a free port, written into the
 * text lines through MovePort, which finds the line by the parsed setting. Lines equal to the old
 * OPC UA server address follow its new port, and Modbus.cfg follows the first Modbus TCP slave
 * port.
 */
#include "tests/e2e/demo_copy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/gpr_reader.h"
#include "core/tag.h"
#include "tests/support/net.h"
#include "tests/support/project_ports.h"

namespace tamrel::test {

bool CopyDemoProject(const std::filesystem::path& from, const TempProgramDir& dir, DemoCopy& out) {
  std::filesystem::copy(from, dir.path(), std::filesystem::copy_options::recursive |
                                              std::filesystem::copy_options::overwrite_existing);
  std::vector<std::string> lines = SplitLines(dir.Read("main.gpr"));
  auto core = std::make_unique<CoreContext>();
  out.cfg = TProjectConfig{};
  if (LoadMainGprBytes(*core, out.cfg, JoinLines(lines), false).error) {
    ADD_FAILURE() << from << "/main.gpr cannot be read";
    return false;
  }
  const TProjectConfig& cfg = out.cfg;
  // A free port for each server the project enables, none of them twice.
  auto free_port = [&] {
    // Draws again until the port differs from every port already stored in out, so no two servers
    // share one.
    for (;;) {
      const uint16_t p = FreePort();
      if (p != out.iec104_port && p != out.modbus_port && p != out.web_port && p != out.opcua_port &&
          p != out.iec61850_port)
        return p;
    }
  };
  // A disabled server leaves its port as it was and counts as success.
  auto move = [&](bool on, int32_t TProjectConfig::*setting, uint16_t& port, const char* what) {
    if (!on) return true;
    port = free_port();
    if (MovePort(lines, [setting](const TProjectConfig& c) { return c.*setting; }, port)) return true;
    ADD_FAILURE() << "the line of the " << what << " port is not found in " << from << "/main.gpr";
    return false;
  };
  uint16_t tcp2_port = 0;
  // Built before any move; cfg comes from the untouched lines, so this holds the old port.
  const std::string old_ua_url = "opc.tcp://127.0.0.1:" + std::to_string(cfg.OPC_UA_srv_port);
  if (!move(cfg.IEC104_slave_enabled, &TProjectConfig::IEC104_port, out.iec104_port, "IEC 104") ||
      !move(cfg.MB_slave_tcp1_on, &TProjectConfig::MB_slave_tcp1_port, out.modbus_port, "Modbus TCP") ||
      !move(cfg.MB_slave_tcp2_on, &TProjectConfig::MB_slave_tcp2_port, tcp2_port, "second Modbus TCP") ||
      !move(cfg.Web_enabled, &TProjectConfig::Web_port, out.web_port, "web") ||
      !move(cfg.OPC_UA_srv_enabled, &TProjectConfig::OPC_UA_srv_port, out.opcua_port, "OPC UA") ||
      !move(cfg.Iec61850_enabled, &TProjectConfig::Iec61850_port, out.iec61850_port, "IEC 61850"))
    return false;
  // The OPC UA clients of the demo that read the gateway's own server follow it.
  if (out.opcua_port)
    for (std::string& line : lines)
      if (line == old_ua_url) line = "opc.tcp://127.0.0.1:" + std::to_string(out.opcua_port);
  dir.Write("main.gpr", JoinLines(lines));
  // Only when the first Modbus TCP slave was moved; the old port comes from the parsed
  // configuration.
  if (dir.Exists("Modbus.cfg") && out.modbus_port) {
    std::vector<std::string> cfg_lines = SplitLines(dir.Read("Modbus.cfg"));
    MoveCfgPort(cfg_lines, cfg.MB_slave_tcp1_port, out.modbus_port);
    dir.Write("Modbus.cfg", JoinLines(cfg_lines));
  }
  return true;
}

}  // namespace tamrel::test
