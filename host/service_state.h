// Start-state flags and paths of the service host that other subsystems read.
// `Service_started` and `Service_stopping` live in the core context (Core()), beside the
// other process-wide switches of the value path.
#pragma once
#include <atomic>
#include <string>

#include "core/datetime.h"

namespace tamrel {

// Set after the first OPC DA read, after the device tags are bound and at the end of the
// start-up; never cleared.
extern std::atomic<bool> Service_ready;
// Set at the end of the start-up, before the IEC 101 channels start; never cleared.
extern std::atomic<bool> Full_start_done;
// The debug-log switch ("load.ini" [savelog] savelog).
extern std::atomic<bool> SaveLogFlag;
// Time of the last accepted OPC DA restart request.
extern std::atomic<TDateTime> Last_restart_OPC_time;

// Full path of the program file; the program folder without a trailing '/'; the project file.
std::string Exe_name();
std::string Exe_dir();
std::string MainGprPath();

// Reads "load.ini" [savelog] savelog (an integer, non-zero true; default false).
bool ReadSaveLogIni();

}  // namespace tamrel
