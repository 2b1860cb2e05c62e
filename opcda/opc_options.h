// The OPC DA client options, "load.ini" section "OPC" in the program folder, read once at
// start. Booleans are read as integers (any non-zero number is true); a missing or non-numeric
// value gives the default.
#pragma once
#include <cstdint>
#include <string>

namespace tamrel {

struct TOpcOptions {
  bool AdviceCallback = false;     // advise each group for OPC DA 1.0 data streams
  bool DataCallback = true;        // advise each group for OPC DA 2.0 data callbacks
  bool ReadSynchronously = false;  // read every second instead of at hh:x0:30
  int32_t OPCUpdateRate = 500;     // ms, for servers that are not configured
  bool RashirenLog = false;        // read and not used
  bool operator==(const TOpcOptions&) const = default;
};

// Reads the section from the file at `path`.
TOpcOptions Read_load_ini(const std::string& path);

}  // namespace tamrel
