// Reads arbitrary bytes as a project file. The reader must neither crash nor allocate
// without bound, whatever the counts and numbers say.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/config.h"
#include "core/gpr_reader.h"
#include "core/tag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One table for the whole run (it is large); each input starts from a reset one.
  static tamrel::CoreContext* core = new tamrel::CoreContext();
  core->Reset();
  tamrel::TProjectConfig cfg;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const tamrel::TGprLoadResult r = tamrel::LoadMainGprBytes(*core, cfg, bytes, false);
  // The tables agree with their counts.
  if (core->Kol_tx.load() < 0 || core->Kol_tx.load() > tamrel::kMaxTags) __builtin_trap();
  if (static_cast<int>(cfg.OPC_servers_cfg_arr.size()) != cfg.Kol_OPC_servers_cfg + 1)
    __builtin_trap();
  if (cfg.Kol_OPC_servers_cfg > tamrel::kMaxOpcServersCfg) __builtin_trap();
  if (static_cast<int>(cfg.DB_archive_cfg.size()) != cfg.Kol_DB_archive) __builtin_trap();
  if (r.fatal && !r.error) __builtin_trap();
  return 0;
}
