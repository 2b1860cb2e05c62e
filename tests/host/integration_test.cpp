// Runs the real executable in a temporary program folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "core/codepage.h"
#include "tests/support/gpr_builder.h"
#include "tests/support/tempdir.h"

namespace tamrel {
namespace {

using namespace std::chrono_literals;

// The built executable that every test in this file starts.
const std::string kBinary = std::string(TAMREL_BINARY_DIR) + "/tamrel";

pid_t Spawn(const std::vector<std::string>& args) {
  // In the child, the environment is set and the binary replaces the process. argv[0] is the
  // binary path, the given arguments follow, and a null pointer ends the list.
  pid_t pid = fork();
  if (pid == 0) {
    // The program's listeners stay on the loopback address.
    setenv("TAMREL_TEST_BIND_ADDRESS", "127.0.0.1", 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kBinary.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kBinary.c_str(), argv.data());
    // This line is reached only when execv fails. _exit leaves without running the copied test
    // process's exit handlers, and the status 127 matches no status a test expects.
    _exit(127);
  }
  // In the parent this is the child's pid, or -1 when fork failed, which is why callers assert
  // that it is positive.
  return pid;
}

// Exit status, or -1 when the process did not end within the limit (it is then killed).
int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  int st = 0;
  while (std::chrono::steady_clock::now() < end) {
    pid_t r = waitpid(pid, &st, WNOHANG);
    // A normal exit gives its exit code, and death by a signal gives 128 plus the signal number;
    // for example SIGSEGV (11) gives 139.
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::this_thread::sleep_for(5ms);
  }
  // On timeout the child is killed and reaped, so no zombie is left. The -1 returned never equals
  // an expected status.
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  return -1;
}

void CopyDemo(const std::string& to) {
  // The demo project is copied only if it has a main.gpr; otherwise the folder stays empty.
  const std::filesystem::path demo = std::filesystem::path(TAMREL_SOURCE_DIR) / "examples" / "demo";
  if (std::filesystem::exists(demo / "main.gpr"))
    std::filesystem::copy(demo, to, std::filesystem::copy_options::recursive |
                                        std::filesystem::copy_options::overwrite_existing);
}

TEST(Binary, RunsUntilSigtermAndStopsCleanly) {
  test::TempProgramDir dir;
  CopyDemo(dir.path());
  pid_t pid = Spawn({"--dir", dir.path()});
  ASSERT_GT(pid, 0);
  auto end = std::chrono::steady_clock::now() + 20s;
  bool started = false;
  while (!started && std::chrono::steady_clock::now() < end) {
    // The service log is converted from CP1251 before it is searched. Polling continues for up to
    // 20 s until the line that marks a complete start appears.
    started = Cp1251ToUtf8(dir.Read("log_service.txt")).find(" Полный запуск \r\n") != std::string::npos;
    if (!started) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(started) << Cp1251ToUtf8(dir.Read("log_service.txt"));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  // SIGTERM has to end the program with exit code 0 within 2 s.
  EXPECT_EQ(WaitExit(pid, 2000ms), 0);
  const std::string log = Cp1251ToUtf8(dir.Read("log_service.txt"));
  EXPECT_NE(log.find(" Cтарт сервиса\r\n"), std::string::npos);
  // This guard keeps the substr below from starting past the end of a short log.
  ASSERT_GE(log.size(), std::string(" Сервис остановлен\r\n").size());
  EXPECT_EQ(log.substr(log.size() - std::string(" Сервис остановлен\r\n").size()), " Сервис остановлен\r\n") << log;
  EXPECT_FALSE(dir.Exists("error_s.log")) << dir.Read("error_s.log");
  // The demo project's mimic scheme was prepared at start.
  EXPECT_NE(dir.Read("svg_tmp/demo.svg2").find("{{val.P_in | numb:0.00}}"), std::string::npos);
}

TEST(Binary, InstallWritesTheUnitAndUninstallRemovesIt) {
  test::TempProgramDir units;
  test::TempProgramDir prog;
  // The unit goes to the given unit folder, and the program folder given with --dir has to appear
  // in its ExecStart.
  pid_t pid = Spawn({"/INSTALL", "/SILENT", "--dir", prog.path(), "--unit-dir", units.path()});
  ASSERT_EQ(WaitExit(pid, 5000ms), 0);
  const std::string unit = units.Read("Tamrel_convertor.service");
  // The test expects the path with links and relative parts resolved, quoted in ExecStart.
  const std::string exe = std::filesystem::canonical(kBinary).string();
  EXPECT_NE(unit.find("ExecStart=\"" + exe + "\" --dir \"" + prog.path() + "\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Type=notify"), std::string::npos);
  pid = Spawn({"/UNINSTALL", "/SILENT", "--unit-dir", units.path()});
  ASSERT_EQ(WaitExit(pid, 5000ms), 0);
  EXPECT_FALSE(units.Exists("Tamrel_convertor.service"));
  // Nothing left to remove: a failure exit.
  pid = Spawn({"/UNINSTALL", "/SILENT", "--unit-dir", units.path()});
  EXPECT_EQ(WaitExit(pid, 5000ms), 1);
}

TEST(Binary, AnUnreadableProjectEndsTheStartWithExitCode1) {
  test::TempProgramDir dir;
  // A main.gpr whose content does not parse makes the start fail with exit code 1 and a logged
  // error, and the full-start line never appears.
  dir.Write("main.gpr", "not a number\r\n");
  pid_t pid = Spawn({"--dir", dir.path()});
  EXPECT_EQ(WaitExit(pid, 10000ms), 1);
  const std::string log = Cp1251ToUtf8(dir.Read("log_service.txt"));
  EXPECT_NE(log.find(" Ошибка ServiceStart main.gpr: "), std::string::npos) << log;
  EXPECT_EQ(log.find("Полный запуск "), std::string::npos);
}

// A plug-in that writes through a null pointer in _WorkTimer ends the gateway as a crash does
// (the signal's own default action), and the service log says why in its last line.
TEST(Binary, APluginThatCrashesLeavesItsLineInTheServiceLog) {
  const rlimit no_core{0, 0};
  // Resource limits are inherited across fork and execv, so the crashing child writes no core
  // file.
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
  test::TempProgramDir dir;
  test::GprBuilder b;
  b.tags.push_back(test::PluginTag("Vibration", 4, "pump", "vibration"));
  // The plug-in settings for slot 4, the slot that the tag above refers to.
  b.cfg.Plugins_conf_str[4] = "tag pump vibration 10 2.5; worktimer_crash 20 segv";
  b.WriteTo(dir.file("main.gpr"));
  const pid_t pid = Spawn({"--dir", dir.path()});
  ASSERT_GT(pid, 0);
  // The exit status shows death by SIGSEGV itself, not a normal exit.
  EXPECT_EQ(WaitExit(pid, 20000ms), 128 + SIGSEGV);
  const std::string log = Cp1251ToUtf8(dir.Read("log_service.txt"));
  ASSERT_GE(log.size(), 2u);
  // Searching from size-3 steps over the final CRLF, so the CRLF before the last line is found.
  // For example, "A\r\nB\r\n" gives from=1, and the last line starts at 3 as "B\r\n"; a log of one
  // line is taken whole.
  const size_t from = log.rfind("\r\n", log.size() - 3);
  const std::string last = log.substr(from == std::string::npos ? 0 : from + 2);
  // The last line is a dd.mm.yyyy hh:mm:ss time followed by the crash text, which names the
  // signal, its number and the faulting address 0x0.
  EXPECT_TRUE(std::regex_match(last, std::regex(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d )"
                                                R"(Аварийное завершение: сигнал SIGSEGV \(11\), адрес 0x0\r\n)")))
      << log;
}

TEST(Binary, UnknownSwitchIsRefused) {
  pid_t pid = Spawn({"/bogus"});
  // An unknown switch ends with exit code 2.
  EXPECT_EQ(WaitExit(pid, 5000ms), 2);
}

}  // namespace
}  // namespace tamrel
