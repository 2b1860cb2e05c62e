/*
 * Finds a thread by scanning each /proc/self/task entry's comm file and reads its CPU ticks from
 * its stat file. ThreadCpuShare samples those ticks before and after a sleep and divides the
 * difference by the wall time.
 */
#include "tests/support/thread_cpu.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace tamrel::test {

pid_t ThreadNamed(const std::string& name) {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  pid_t found = -1;
  while (dirent* e = ::readdir(d)) {
    // Skips the "." and ".." entries.
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) {
      found = static_cast<pid_t>(std::stol(e->d_name));
      break;
    }
  }
  ::closedir(d);
  return found;
}

double ThreadCpuSeconds(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  // Fields after the name in parentheses: state is field 3, utime 14, stime 15.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  // Skipping ") " makes the first token field 3.
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  // Ticks become seconds: 250 ticks at 100 per second gives 2.5.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double ThreadCpuShare(pid_t tid, int ms) {
  const double before = ThreadCpuSeconds(tid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  const double after = ThreadCpuSeconds(tid);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (before < 0 || after < 0 || wall <= 0) return -1;
  // For example, 0.05 CPU seconds over 0.5 s of wall time gives 0.1 of a core.
  return (after - before) / wall;
}

}  // namespace tamrel::test
