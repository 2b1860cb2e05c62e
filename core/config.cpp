#include "core/config.h"

namespace tamrel {

namespace {
TProjectConfig& Instance() {
  // Never destroyed: threads that outlive main() still read it.
  static TProjectConfig* cfg = new TProjectConfig();
  return *cfg;
}
}  // namespace

const TProjectConfig& Config() { return Instance(); }
TProjectConfig& MutableConfig() { return Instance(); }

}  // namespace tamrel
