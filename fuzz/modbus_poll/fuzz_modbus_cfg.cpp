// Reads arbitrary bytes as "Modbus.cfg", numbers the tables and decodes every group. The
// reader must neither crash nor allocate without bound, whatever the counts say, and the
// tables must agree with their counts and capacities.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/tag.h"
#include "modbus/mb_bind.h"
#include "modbus/mb_cfg.h"
#include "modbus/mb_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tamrel;
  static CoreContext* core = new CoreContext();
  TModbusCfg cfg;
  LoadModbusCfgBytes(std::string_view(reinterpret_cast<const char*>(data), size), cfg);
  if (cfg.Kol_Modbus_devs < 0 || cfg.Kol_Modbus_devs > kMaxModbusDevs) __builtin_trap();
  if (cfg.Kol_prozr_channels < 0 || cfg.Kol_prozr_channels > kMaxProzrChannels) __builtin_trap();
  if (cfg.Modbus_devs_arr.size() != static_cast<size_t>(cfg.Kol_Modbus_devs) + 1) __builtin_trap();
  if (cfg.Modbus_dev_phones_arr.size() != cfg.Modbus_devs_arr.size()) __builtin_trap();
  if (cfg.Prozr_channels_arr.size() != static_cast<size_t>(cfg.Kol_prozr_channels) + 1) __builtin_trap();
  for (size_t c = 1; c < cfg.Prozr_channels_arr.size(); ++c)
    if (cfg.Prozr_channels_arr[c].TimeOut < kMinProzrTimeout) __builtin_trap();
  for (size_t d = 1; d < cfg.Modbus_devs_arr.size(); ++d) {
    const TModBus_dev& dev = cfg.Modbus_devs_arr[d];
    if (dev.Kol_Groups_REG_MB < 0 || dev.Group_of_REG.size() != static_cast<size_t>(dev.Kol_Groups_REG_MB) + 1 ||
        dev.Takt_Oprosa.size() != dev.Group_of_REG.size())
      __builtin_trap();
    // A group needs at least one line of the file.
    if (static_cast<size_t>(dev.Kol_Groups_REG_MB) > size) __builtin_trap();
    for (size_t g = 1; g < dev.Group_of_REG.size(); ++g) {
      const TREG_MB& grp = dev.Group_of_REG[g];
      if (grp.Kol_TagS < 0 || grp.Kol_TagS > kMaxTagsPerGroup ||
          grp.TagS.size() != static_cast<size_t>(grp.Kol_TagS) + 1)
        __builtin_trap();
    }
  }
  Numerate_modbus_values(cfg);
  BindDeviceTags(cfg, *core);  // an empty tag table binds nothing
  TMbRegs words;
  for (size_t i = 0; i < words.size(); ++i) words[i] = size > 0 ? data[i % size] * 257 : 0;
  for (int d = 1; d <= cfg.Kol_Modbus_devs; ++d)
    for (int g = 1; g <= cfg.Modbus_devs_arr[static_cast<size_t>(d)].Kol_Groups_REG_MB; ++g)
      DecodeRegGroupToTags(cfg, *core, d, g, (d + g) % 2 == 0, "", words);
  return 0;
}
