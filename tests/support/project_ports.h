// The listening ports of a project folder moved to free ones, as the end-to-end tests run a
// project of the tree (the demo, the worked example of the docs) beside other tests: the
// files stay as they are but for the lines whose change moves that setting.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/config.h"

namespace tamrel::test {

// The lines of a file whose lines end with CR LF, and back.
std::vector<std::string> SplitLines(const std::string& bytes);
std::string JoinLines(const std::vector<std::string>& lines);

// Moves one listening port of the project "main.gpr" (its lines) to `port`: of the lines that
// hold the old port number, the one whose change the project reader sees as that setting is
// rewritten; every other line stays. False when no such line exists.
bool MovePort(std::vector<std::string>& lines, const std::function<int(const TProjectConfig&)>& get,
              uint16_t port);

// The same for "Modbus.cfg" (its lines): each line holding `old_port` whose change moves a
// polled device of 127.0.0.1 from that TCP port to `port` is rewritten.
void MoveCfgPort(std::vector<std::string>& lines, int old_port, uint16_t port);

}  // namespace tamrel::test
