/*
 * Reads and sets the calling thread's own nice value through its kernel thread id, and names the
 * thread.
 */
#include "platform/thread_priority.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace tamrel::platform {

namespace {
id_t ThisThread() { return static_cast<id_t>(::gettid()); }
}  // namespace

int CurrentThreadNice() {
  // getpriority can legitimately return -1, so errno is cleared first to tell a failure apart; a
  // failure reads as 0.
  errno = 0;
  const int n = ::getpriority(PRIO_PROCESS, ThisThread());
  return errno == 0 ? n : 0;
}

bool LowerCurrentThreadPriority(int steps) {
  if (steps <= 0) return true;
  int target = CurrentThreadNice() + steps;
  if (target > 19) target = 19;
  return ::setpriority(PRIO_PROCESS, ThisThread(), target) == 0;
}

void NameCurrentThread(const std::string& name) {
  (void)::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace tamrel::platform
