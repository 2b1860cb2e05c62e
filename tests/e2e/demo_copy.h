// The demo project (examples/demo, or its installed copy) as the end-to-end tests run it: the
// folder copied as it is, but for the listening ports it enables, each moved to a free one
// (in "Modbus.cfg" too, for the device that polls the gateway's own Modbus slave, and in the
// address of the OPC UA client connection to the gateway's own OPC UA server).
#pragma once
#include <cstdint>
#include <filesystem>

#include "core/config.h"
#include "tests/support/tempdir.h"

namespace tamrel::test {

struct DemoCopy {
  TProjectConfig cfg;  // the project as it came
  // The ports it now has; 0 for a server it leaves off.
  uint16_t iec104_port = 0, modbus_port = 0, web_port = 0, opcua_port = 0, iec61850_port = 0;
};

// Copies the folder `from` into `dir` and moves the ports; false, with the failure reported
// to the test, when the project cannot be read or a port's line is not found.
bool CopyDemoProject(const std::filesystem::path& from, const TempProgramDir& dir, DemoCopy& out);

}  // namespace tamrel::test
