/*
 * Resolves the host's program, folder and project-file paths and reads the log switch from
 * "load.ini", giving false if reading throws.
 */
#include "host/service_state.h"

#include <mutex>

#include "core/ini.h"
#include "core/progdir.h"

namespace tamrel {

std::string Exe_name() { return ExecutablePath(); }

std::string Exe_dir() { return ProgramDir(); }

std::string MainGprPath() { return ProgPath("main.gpr"); }

bool ReadSaveLogIni() {
  try {
    return IniReadBool(ProgPath("load.ini"), "savelog", "savelog", false);
  } catch (...) {
    return false;
  }
}

}  // namespace tamrel
