/*
 * Reads the OPC section of load.ini into a TOpcOptions, each key falling back to its default.
 */
#include "opcda/opc_options.h"

#include <climits>

#include "core/ini.h"

namespace tamrel {

TOpcOptions Read_load_ini(const std::string& path) {
  TOpcOptions o;
  o.AdviceCallback = IniReadBool(path, "OPC", "AdviceCallback", o.AdviceCallback);
  o.DataCallback = IniReadBool(path, "OPC", "DataCallback", o.DataCallback);
  o.ReadSynchronously = IniReadBool(path, "OPC", "ReadSynchronously", o.ReadSynchronously);
  const long long rate = IniReadInteger(path, "OPC", "OPCUpdateRate", o.OPCUpdateRate);
  // A rate outside the int32 range keeps the default, e.g. 5000000000 leaves 500.
  if (rate >= INT32_MIN && rate <= INT32_MAX) o.OPCUpdateRate = static_cast<int32_t>(rate);
  o.RashirenLog = IniReadBool(path, "OPC", "RashirenLog", o.RashirenLog);
  return o;
}

}  // namespace tamrel
