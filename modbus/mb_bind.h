// The binding of the register tags of "Modbus.cfg" to the tags of the tag table, made once at
// start: a tag belongs to a device by its AppName (the device's Name) and to a register tag
// by its TopicName (the register tag's Name_Tag); TopicName "Alarm" makes it the device's
// alarm tag.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/tag.h"
#include "modbus/mb_cfg.h"

namespace tamrel {

// What a command to a tag needs of its binding; the same fields go into the tag record.
struct TDeviceTagBinding {
  int32_t dev = 0;         // ModBus_dev_Nomer: device number, 0 when unbound
  int32_t group = 0;       // ModBus_Nomer_group_of_REG
  int32_t type_reg = 0;    // ModBus_REG_Type_0134: the group's Type_OF_REG
  int32_t reg = 0;         // ModBus_Nomer_REG: the register tag's Nomer_Regist
  int32_t type4 = 0;       // ModBus_Type_Reg4XXXX: its Type_4xxx
  int32_t bit = 0;         // Nomer_bit_in_5xxx: its Nomer_bita
  int32_t word_order = 0;  // its Rasp_WORDS_r
  std::string on, off;     // its Data_for_On / Data_for_Off
  bool bad_command_text = false;

  bool operator==(const TDeviceTagBinding&) const = default;
};

// By tag number, 0..Kol_tx.
using TDeviceBindings = std::vector<TDeviceTagBinding>;

// For every device in file order, every tag of that device's Name and every group in order,
// the first register tag of the group with the tag's TopicName is bound (the register tag's
// Nomer_IN_Tx, the tag's binding fields); one tag may be bound in several groups, the last
// group giving its fields. A tag with TopicName "Alarm" becomes the device's alarm tag
// (Poz_Alarm_tx) when the device has register tags and none of them is named "Alarm".
// Refused register tags bind nothing. The tags' source kinds are not looked at.
TDeviceBindings BindDeviceTags(TModbusCfg& cfg, CoreContext& core);

// The polled tags (source kind 123) that nothing of "Modbus.cfg" will feed, one note per
// mistake, in tag order: the tags of a device the file lacks (one note per device name); a
// tag whose register tag none of its device's groups holds, or holds outside the registers
// the group reads; an alarm tag of a device without register tags. Without the file
// (`file_found` false) one note counts every polled tag.
std::vector<std::string> CheckPolledTags(const TModbusCfg& cfg, const CoreContext& core, bool file_found);

}  // namespace tamrel
