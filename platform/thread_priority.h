// Scheduling priority and name of the calling thread. Linux keeps the nice value per thread,
// so a thread can run below the others of the process without touching them; the name shows
// a line's thread in top and ps.
#pragma once
#include <string>

namespace tamrel::platform {

// Raises the calling thread's nice value by steps (lower priority); false when refused.
bool LowerCurrentThreadPriority(int steps);
// The calling thread's nice value.
int CurrentThreadNice();
// Names the calling thread (cut to the 15 characters the kernel keeps).
void NameCurrentThread(const std::string& name);

}  // namespace tamrel::platform
