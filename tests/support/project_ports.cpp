/*
 * Moves port numbers in a project's CR LF text files by trial: each line holding the old number is
 * changed, the file is parsed again, and the change stays only if the parsed setting moved.
 * Splitting and joining give back the exact bytes, so an untouched file is unchanged.
 */
#include "tests/support/project_ports.h"

#include <memory>

#include "core/gpr_reader.h"
#include "core/tag.h"
#include "modbus/mb_cfg.h"

namespace tamrel::test {

// A trailing CR LF yields a final empty line, e.g. "a\r\nb\r\n" gives {"a","b",""}, which
// JoinLines turns back into the same bytes; an empty input gives one empty line.
std::vector<std::string> SplitLines(const std::string& bytes) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos <= bytes.size()) {
    const size_t end = bytes.find("\r\n", pos);
    if (end == std::string::npos) {
      lines.push_back(bytes.substr(pos));
      break;
    }
    lines.push_back(bytes.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\r\n" : "") + lines[i];
  return out;
}

bool MovePort(std::vector<std::string>& lines, const std::function<int(const TProjectConfig&)>& get,
              uint16_t port) {
  auto core = std::make_unique<CoreContext>();
  TProjectConfig cfg;
  LoadMainGprBytes(*core, cfg, JoinLines(lines), false);
  // Only lines equal to the current value's decimal text are candidates.
  const std::string old = std::to_string(get(cfg));
  for (std::string& line : lines) {
    if (line != old) continue;
    line = std::to_string(port);
    // Each trial load starts from a reset context and a fresh config.
    core->Reset();
    TProjectConfig moved;
    LoadMainGprBytes(*core, moved, JoinLines(lines), false);
    if (get(moved) == port) return true;
    // A candidate that does not move the setting is put back, so another setting holding the same
    // number keeps it; the first line that works wins.
    line = old;
  }
  return false;
}

void MoveCfgPort(std::vector<std::string>& lines, int old_port, uint16_t port) {
  auto polls_port = [](const std::vector<std::string>& l, int p) {
    TModbusCfg c;
    LoadModbusCfgBytes(JoinLines(l), c);
    int n = 0;
    for (int d = 1; d <= c.Kol_Modbus_devs; ++d) {
      const TModBus_dev& dev = c.Modbus_devs_arr[static_cast<size_t>(d)];
      if (dev.RTU_TCP != 0 && dev.IP_adress == "127.0.0.1" && dev.PortTCP == p) ++n;
    }
    return n;
  };
  const std::string old = std::to_string(old_port);
  for (std::string& line : lines) {
    if (line != old) continue;
    const int before = polls_port(lines, port);
    line = std::to_string(port);
    // The change stays only when the count for the new port changes; unlike MovePort, every
    // qualifying line is rewritten.
    if (polls_port(lines, port) == before) line = old;
  }
}

}  // namespace tamrel::test
