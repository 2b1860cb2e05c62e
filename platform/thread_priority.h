// Scheduling priority of the calling thread. Linux keeps the nice value per thread, so a
// thread can run below the others of the process without touching them.
#pragma once

namespace tamrel::platform {

// Raises the calling thread's nice value by steps (lower priority); false when refused.
bool LowerCurrentThreadPriority(int steps);
// The calling thread's nice value.
int CurrentThreadNice();

}  // namespace tamrel::platform
