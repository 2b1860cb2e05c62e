// The CPU time of one thread of this process, found by its name, from /proc/self/task: for
// tests that a line's thread does not spin.
#pragma once
#include <sys/types.h>

#include <string>

namespace tamrel::test {

// The id of the first thread of this process named `name`; -1 when none.
pid_t ThreadNamed(const std::string& name);
// User and system CPU seconds the thread has used; -1 when it is gone.
double ThreadCpuSeconds(pid_t tid);
// The share of one core the thread used over the next `ms` milliseconds; -1 when it went.
double ThreadCpuShare(pid_t tid, int ms);

}  // namespace tamrel::test
