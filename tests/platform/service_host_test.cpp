#include <gtest/gtest.h>

#include <vector>

#include "platform/service_host.h"
#include "tests/support/tempdir.h"

namespace tamrel::platform {
namespace {

TEST(ServiceCommandLine, Switches) {
  struct Row {
    std::vector<const char*> args;
    bool install, uninstall, silent;
    const char* dir;
    const char* unit_dir;
    bool error;
  } rows[] = {
      {{"tamrel"}, false, false, false, "", kDefaultUnitDir, false},
      {{"tamrel", "--dir", "/srv/gw"}, false, false, false, "/srv/gw", kDefaultUnitDir, false},
      {{"tamrel", "/INSTALL", "/SILENT", "--unit-dir", "/tmp/u"}, true, false, true, "", "/tmp/u", false},
      {{"tamrel", "-uninstall"}, false, true, false, "", kDefaultUnitDir, false},
      {{"tamrel", "/install", "/uninstall"}, true, true, false, "", kDefaultUnitDir, true},
      {{"tamrel", "--dir"}, false, false, false, "", kDefaultUnitDir, true},
      {{"tamrel", "/START"}, false, false, false, "", kDefaultUnitDir, true},
  };
  for (const Row& r : rows) {
    CommandLine cl = ParseCommandLine(static_cast<int>(r.args.size()), r.args.data());
    std::string what = r.args.size() > 1 ? r.args[1] : "(none)";
    EXPECT_EQ(!cl.error.empty(), r.error) << what;
    if (r.error) continue;
    EXPECT_EQ(cl.install, r.install) << what;
    EXPECT_EQ(cl.uninstall, r.uninstall) << what;
    EXPECT_EQ(cl.silent, r.silent) << what;
    EXPECT_EQ(cl.dir, r.dir) << what;
    EXPECT_EQ(cl.unit_dir, r.unit_dir) << what;
  }
}

TEST(SystemdUnit, InstallWritesAQuotedExecStartAndUninstallRemovesIt) {
  test::TempProgramDir dir;
  std::string err;
  ASSERT_TRUE(InstallUnit(dir.path(), "/opt/tamrel/tamrel", "/srv/gw 1/100%$x", &err)) << err;
  const std::string unit = dir.Read(kUnitFileName);
  EXPECT_NE(unit.find("Description=Tamrel Convertor\n"), std::string::npos);
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
  // Blanks keep the folder one word; '%' and '$' are taken literally by systemd.
  EXPECT_NE(unit.find("ExecStart=\"/opt/tamrel/tamrel\" --dir \"/srv/gw 1/100%%$$x\"\n"), std::string::npos)
      << unit;
  ASSERT_TRUE(UninstallUnit(dir.path(), &err)) << err;
  EXPECT_FALSE(dir.Exists(kUnitFileName));
  EXPECT_FALSE(UninstallUnit(dir.path(), &err));
  EXPECT_FALSE(err.empty());
}

TEST(SystemdUnit, APathThatWouldAddUnitLinesIsRefused) {
  test::TempProgramDir dir;
  std::string err;
  EXPECT_FALSE(InstallUnit(dir.path(), "/opt/tamrel", "/srv\nExecStartPre=/bin/sh -c evil", &err));
  EXPECT_FALSE(dir.Exists(kUnitFileName));
  std::string text;
  EXPECT_TRUE(BuildUnitText("/a\"b\\c", "/d", text));
  EXPECT_NE(text.find("ExecStart=\"/a\\\"b\\\\c\" --dir \"/d\""), std::string::npos) << text;
}

}  // namespace
}  // namespace tamrel::platform
