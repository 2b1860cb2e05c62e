// Paths of the service host and the reading of its debug-log switch. The start-state flags
// (`Service_started`, `Service_ready`, `Full_start_done`, `SaveLogFlag` …) live in the core
// context (Core()), beside the other process-wide switches that subsystems read.
#pragma once
#include <string>

namespace tamrel {

// Full path of the program file; the program folder without a trailing '/'; the project file.
std::string Exe_name();
std::string Exe_dir();
std::string MainGprPath();

// Reads "load.ini" [savelog] savelog (an integer, non-zero true; default false).
bool ReadSaveLogIni();

}  // namespace tamrel
