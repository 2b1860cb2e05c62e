// The line a fatal signal leaves: in a child process, the scripted plug-in makes the fault in
// its _WorkTimer as a broken plug-in does (or the process is sent the signal); the child must
// end by that very signal, with one line in its service log and one syslog message on a
// datagram socket of the test, as a syslog daemon receives them.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>

#include "bridges/plugin_api.h"
#include "core/codepage.h"
#include "platform/fatal_signal_log.h"
#include "tests/support/tempdir.h"

namespace tamrel::platform {
namespace {

// The next datagram on fd within wait_ms ("" when none came).
std::string NextDatagram(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return {};
  char buf[1024];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(FatalSignalLog, EachFatalSignalLeavesOneLineAndStillEndsTheProcess) {
  struct Row {
    const char* fault;  // the plug-in's worktimer_crash kind; "kill": sent by the process itself
    int sig;
    const char* what;   // the text after the time stamp (a regular expression)
  } rows[] = {
      {"segv", SIGSEGV, R"(Аварийное завершение: сигнал SIGSEGV \(11\), адрес 0x0)"},
      {"bus", SIGBUS, R"(Аварийное завершение: сигнал SIGBUS \(7\), адрес 0x[0-9a-f]+)"},
      {"fpe", SIGFPE, R"(Аварийное завершение: сигнал SIGFPE \(8\), адрес 0x[0-9a-f]+)"},
      {"abort", SIGABRT, R"(Аварийное завершение: сигнал SIGABRT \(6\) от процесса (\d+))"},
      {"kill", SIGSEGV, R"(Аварийное завершение: сигнал SIGSEGV \(11\) от процесса (\d+))"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fault);
    test::TempProgramDir dir;
    const std::string sock = dir.file("syslog");
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);

    const pid_t pid = ::fork();
    if (pid == 0) {
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      InstallFatalSignalLog(dir.file("log_service.txt"), sock);
      if (std::string(r.fault) == "kill") {
        ::kill(::getpid(), r.sig);
      } else {
        void* h = ::dlopen((std::string(TAMREL_BINARY_DIR) + "/plg/plg_universal.so").c_str(), RTLD_NOW);
        if (!h) ::_exit(2);
        auto load = reinterpret_cast<TFunc_LoadConfigFromStr>(::dlsym(h, "_LoadConfigFromStr"));
        auto work = reinterpret_cast<int32_t (*)()>(::dlsym(h, "_WorkTimer"));
        std::u16string conf = u"worktimer_crash 1 ";
        for (const char* c = r.fault; *c; ++c) conf += static_cast<char16_t>(*c);
        load(conf.c_str());
        work();
      }
      ::_exit(3);  // the process outlived its signal
    }
    ASSERT_GT(pid, 0);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(st)) << "exit code " << WEXITSTATUS(st);
    EXPECT_EQ(WTERMSIG(st), r.sig);
    std::smatch m;
    const std::string log = Cp1251ToUtf8(dir.Read("log_service.txt"));
    EXPECT_TRUE(std::regex_match(log, m, std::regex(std::string(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d )") + r.what + "\r\n")))
        << log;
    // A signal a process sent names that process: here the child itself.
    if (m.size() > 1) EXPECT_EQ(m[1].str(), std::to_string(pid));
    const std::string msg = NextDatagram(fd, 1000);
    EXPECT_TRUE(std::regex_match(msg, std::regex(R"(<26>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d Tamrel_convertor\[)" +
                                                 std::to_string(pid) + R"(\]: )" + r.what)))
        << msg;
    EXPECT_EQ(NextDatagram(fd, 0), "");  // one message
    ::close(fd);
  }
}

}  // namespace
}  // namespace tamrel::platform
