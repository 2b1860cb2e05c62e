#include "modbus/mb_bind.h"

#include <map>
#include <string_view>

namespace tamrel {

namespace {

constexpr std::string_view kAlarmTopic = "Alarm";

void WriteTagBinding(Tx2& t, const TDeviceTagBinding& b) {
  t.ModBus_dev_Nomer = b.dev;
  t.ModBus_REG_Type_0134 = b.type_reg;
  t.ModBus_Nomer_REG = b.reg;
  t.ModBus_Nomer_group_of_REG = b.group;
  t.ModBus_Type_Reg4XXXX = b.type4;
  t.Nomer_bit_in_5xxx = b.bit;
  t.Data_for_On = b.on;
  t.Data_for_Off = b.off;
}

}  // namespace

TDeviceBindings BindDeviceTags(TModbusCfg& cfg, CoreContext& core) {
  const int kol = core.Kol_tx.load();
  TDeviceBindings binds(static_cast<size_t>(kol) + 1);
  // AppName -> tag numbers, ascending.
  std::map<std::string_view, std::vector<int>> by_app;
  for (int n = 1; n <= kol; ++n) by_app[core.Tx_arr[n].AppName].push_back(n);

  for (int d = 1; d <= cfg.Kol_Modbus_devs; ++d) {
    TModBus_dev& dev = cfg.Modbus_devs_arr[static_cast<size_t>(d)];
    // No line polls a refused device: its tags take no commands.
    if (dev.Refused) continue;
    const auto it = by_app.find(dev.Name);
    if (it == by_app.end()) continue;
    bool has_reg_tags = false, has_alarm_reg_tag = false;
    for (int i = 1; i <= dev.Kol_Groups_REG_MB; ++i) {
      const TREG_MB& g = dev.Group_of_REG[static_cast<size_t>(i)];
      for (int j = 1; j <= g.Kol_TagS; ++j) {
        const TTAG_REG& rt = g.TagS[static_cast<size_t>(j)];
        if (rt.Refused) continue;
        has_reg_tags = true;
        if (rt.Name_Tag == kAlarmTopic) has_alarm_reg_tag = true;
      }
    }
    for (int n : it->second) {
      Tx2& t = core.Tx_arr[n];
      for (int i = 1; i <= dev.Kol_Groups_REG_MB; ++i) {
        TREG_MB& g = dev.Group_of_REG[static_cast<size_t>(i)];
        for (int j = 1; j <= g.Kol_TagS; ++j) {
          TTAG_REG& rt = g.TagS[static_cast<size_t>(j)];
          if (rt.Refused || rt.Name_Tag != t.TopicName) continue;
          rt.Nomer_IN_Tx = n;
          TDeviceTagBinding& b = binds[static_cast<size_t>(n)];
          b = TDeviceTagBinding{d, i, g.Type_OF_REG, rt.Nomer_Regist, rt.Type_4xxx, rt.Nomer_bita,
                                rt.Rasp_WORDS_r, rt.Data_for_On, rt.Data_for_Off,
                                rt.Bad_command_text};
          WriteTagBinding(t, b);
          break;
        }
      }
      if (t.TopicName == kAlarmTopic && has_reg_tags && !has_alarm_reg_tag) dev.Poz_Alarm_tx = n;
    }
  }
  return binds;
}

}  // namespace tamrel
