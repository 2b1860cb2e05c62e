// The installed tree as a site runs it: `cmake --install` of this build into a prefix of its
// own, the demo project from the installed copy in a program folder, and the installed
// gateway started where neither the source tree nor the build tree can be seen (empty
// folders over both, in a mount namespace of its own). Its OPC UA server and client programs
// (the server's library copied into the program folder, as a site may place its own), its
// IEC 61850 stand-in and its plug-in must run from the installed tree alone; an
// independent node-opcua client and a line-protocol client check them from outside. /INSTALL
// of the installed gateway writes a unit for it that systemd takes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/codepage.h"
#include "tests/e2e/demo_copy.h"
#include "tests/support/child_process.h"
#include "tests/support/gateway_process.h"
#include "tests/support/line_client.h"
#include "tests/support/opcua_peer.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace tamrel {
namespace {

using namespace std::chrono_literals;
using test::WaitFor;
namespace fs = std::filesystem;

TEST(InstalledTree, RunsTheDemoWithItsOpcUaProgramsAndPluginWithoutTheSourceOrTheBuildTree) {
  if (!test::NodeOpcUaAvailable()) GTEST_SKIP() << "node-opcua is not installed (tools/install-deps.sh)";
  if (!test::GatewayProcess::CanHideFolders())
    GTEST_SKIP() << "no mount namespace may be made here: the source and build trees cannot be hidden";
  test::TempProgramDir prefix;
  test::TempProgramDir dir;
  const std::string install_log = prefix.file("install.txt");
  ASSERT_EQ(test::RunProgram({TAMREL_CMAKE_COMMAND, "--install", TAMREL_BINARY_DIR, "--prefix", prefix.path()},
                             120000, install_log),
            0)
      << prefix.Read("install.txt");
  const std::string exe = prefix.file("bin/tamrel");
  ASSERT_TRUE(fs::exists(exe));
  test::DemoCopy demo;
  ASSERT_TRUE(test::CopyDemoProject(prefix.file("share/tamrel/demo"), dir, demo));
  ASSERT_NE(demo.opcua_port, 0);
  ASSERT_NE(demo.iec61850_port, 0);
  // A site's own copy of a library in the program folder (loaded before the one beside the
  // executable) finds its program beside the executable.
  fs::copy_file(prefix.file("lib/tamrel/opc_ua4.so"), dir.file("opc_ua4.so"));

  test::GatewayProcess gw(exe, dir.path());
  gw.HideFolders({TAMREL_SOURCE_DIR, TAMREL_BINARY_DIR});
  ASSERT_TRUE(gw.Start(30s)) << gw.Log();
  // The OPC UA server program: a client's write of P_set (ns=1;i=15); the OPC UA client
  // program reads it back into P_set_ua (ns=1;i=25).
  test::OpcUaPeer ua(demo.opcua_port);
  ASSERT_TRUE(ua.Connected()) << gw.Log();
  EXPECT_TRUE(WaitFor([&] { return ua.Write("ns=1;i=15", "Double", 4.5)["status"] == 0; }, 10s));
  nlohmann::json got;
  EXPECT_TRUE(WaitFor([&] {
    got = ua.Read("ns=1;i=25");
    return got["value"] == 4.5 && got["status"] == 0;
  }, 20s)) << got.dump() << gw.Log();
  // The plug-in: Vibration (ns=1;i=23) as it reports it.
  EXPECT_TRUE(WaitFor([&] { return ua.Read("ns=1;i=23")["status"] == 0; }, 10s)) << gw.Log();
  // The IEC 61850 stand-in.
  test::LineClient iec(demo.iec61850_port);
  ASSERT_TRUE(iec.ok());
  EXPECT_EQ(iec.Ask("model", "END").back(), "END");
  const std::string log = gw.Log();
  EXPECT_EQ(log.find("Не загружена библиотека"), std::string::npos) << log;
  EXPECT_EQ(log.find("cannot run"), std::string::npos) << log;
  gw.StopCleanly();

  // The unit for the installed gateway names it as the service's program.
  test::TempProgramDir units;
  ASSERT_EQ(test::RunProgram({exe, "/INSTALL", "/SILENT", "--dir", dir.path(), "--unit-dir", units.path()}), 0);
  const std::string unit = units.Read("Tamrel_convertor.service");
  EXPECT_NE(unit.find("ExecStart=\"" + fs::canonical(exe).string() + "\" --dir \"" + dir.path() + "\"\n"),
            std::string::npos)
      << unit;
  if (::access("/usr/bin/systemd-analyze", X_OK) == 0) {
    const std::string out = units.file("verify.txt");
    EXPECT_EQ(test::RunProgram({"systemd-analyze", "verify", units.file("Tamrel_convertor.service")}, 30000, out), 0)
        << units.Read("verify.txt");
  }
}

}  // namespace
}  // namespace tamrel
