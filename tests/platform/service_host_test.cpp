#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/progdir.h"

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

TEST(SystemdUnit, InstallWritesTheUnitAndUninstallRemovesIt) {
  test::TempProgramDir dir;
  std::string err;
  ASSERT_TRUE(InstallUnit(dir.path(), "/opt/tamrel/tamrel", "/srv/gw1/100%$x", &err)) << err;
  const std::string unit = dir.Read(kUnitFileName);
  EXPECT_NE(unit.find("Description=Tamrel Convertor\n"), std::string::npos);
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
  // '%' and '$' are taken literally by systemd; WorkingDirectory= is never quoted.
  EXPECT_NE(unit.find("ExecStart=\"/opt/tamrel/tamrel\" --dir \"/srv/gw1/100%%$$x\"\n"), std::string::npos)
      << unit;
  EXPECT_NE(unit.find("WorkingDirectory=/srv/gw1/100%%$x\n"), std::string::npos) << unit;
  // The stop signal goes to the service alone; a crash, an abort, an OOM kill or a loop that
  // stopped passing is followed by a new start.
  for (const char* line : {"\nKillMode=mixed\n", "\nRestart=on-failure\n", "\nRestartSec=5\n", "\nWatchdogSec=30\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
  ASSERT_TRUE(UninstallUnit(dir.path(), &err)) << err;
  EXPECT_FALSE(dir.Exists(kUnitFileName));
  EXPECT_FALSE(UninstallUnit(dir.path(), &err));
  EXPECT_FALSE(err.empty());
}

// The first program named `name` on PATH ("" when there is none).
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string all = path ? path : "/usr/bin:/bin";
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t e = all.find(':', pos);
    if (e == std::string::npos) e = all.size();
    const std::string cand = all.substr(pos, e - pos) + "/" + name;
    if (!cand.empty() && ::access(cand.c_str(), X_OK) == 0) return cand;
    pos = e + 1;
  }
  return {};
}

// Runs a program and returns its exit code with what it wrote to stdout and stderr.
int RunCaptured(const std::vector<std::string>& argv, std::string& out) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The unit written for a folder passes `systemd-analyze verify`; a folder systemd cannot
// take is refused with its reason and no unit is written.
TEST(SystemdUnit, TheUnitForAFolderPassesSystemdAnalyzeVerify) {
  const std::string analyze = OnPath("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed (package systemd): the unit is not verified";
  test::TempProgramDir dir;
  // A program that exists (systemd checks it), once in a folder with a blank.
  const std::string exe = ExecutablePath();
  const std::string spaced = dir.path() + "/my bin";
  ASSERT_EQ(::mkdir(spaced.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(exe.c_str(), (spaced + "/tamrel").c_str()), 0);
  struct Row {
    std::string exe;
    std::string folder;
    const char* refused;  // nullptr: written and verified; else a word of the reason
  } rows[] = {
      {exe, "/srv/gw", nullptr},
      {exe, "/", nullptr},
      {exe, "/srv/Шлюз/100%$x", nullptr},
      {exe, "/srv/a\"b\\c;d'e", nullptr},
      {spaced + "/tamrel", "/srv/gw", nullptr},
      {exe, "/srv/gw 1", "blank"},
      {exe, " /srv/gw", "absolute"},
      {exe, "/srv/gw\nExecStartPre=/bin/sh", "control character"},
      {exe, "/srv/gw\t1", "control character"},
      {exe, "/srv/\xE9t\xE9", "UTF-8"},
      {exe, "srv/gw", "absolute"},
      {exe, "/srv/gw/../x", "normalised"},
      {exe, "/srv//gw", "normalised"},
      {exe, "/srv/gw/", "normalised"},
      {"tamrel", "/srv/gw", "absolute"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.folder);
    std::string err;
    const bool ok = InstallUnit(dir.path(), r.exe, r.folder, &err);
    if (r.refused) {
      EXPECT_FALSE(ok);
      EXPECT_NE(err.find(r.refused), std::string::npos) << err;
      EXPECT_FALSE(dir.Exists(kUnitFileName));
      continue;
    }
    ASSERT_TRUE(ok) << err;
    std::string out;
    const int rc = RunCaptured({analyze, "verify", dir.file(kUnitFileName)}, out);
    EXPECT_EQ(rc, 0) << out << dir.Read(kUnitFileName);
    EXPECT_EQ(out.find(kUnitFileName), std::string::npos) << out << dir.Read(kUnitFileName);
    ASSERT_TRUE(UninstallUnit(dir.path(), &err)) << err;
  }
}

TEST(SystemdUnit, ExecStartWordsAreEscaped) {
  std::string text;
  EXPECT_TRUE(BuildUnitText("/a\"b\\c", "/d", text));
  EXPECT_NE(text.find("ExecStart=\"/a\\\"b\\\\c\" --dir \"/d\""), std::string::npos) << text;
  EXPECT_NE(text.find("WorkingDirectory=/d\n"), std::string::npos) << text;
}

// Under systemd a service starts with a soft limit of 1024 descriptors, fewer than the day
// archive's files of a large project: the start raises it to the hard limit.
TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max <= 256) GTEST_SKIP() << "hard limit " << rl.rlim_max;
  const rlim_t hard = rl.rlim_max;
  rl.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  RaiseDescriptorLimit();
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  EXPECT_EQ(rl.rlim_cur, hard);
}

}  // namespace
}  // namespace tamrel::platform
