// Register values to tags: after each group read the polling thread hands the group's raw
// words to the main thread, where each bound register tag of the group becomes a value text
// (bit extraction and inversion, 16- and 32-bit integers in either word order, IEEE singles,
// multiplier and offset) stored through the value entry, and the device's alarm tag follows
// the outcome of the read.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/tag.h"
#include "modbus/mb_cfg.h"
#include "modbus/mb_master_frame.h"

namespace tamrel {

// What the polling thread hands over after one group read.
struct TGroupHandOver {
  int device = 0;  // NomerPC of the device read
  int group = 0;
  bool alarm = false;  // no answer, a failed check or an exception answer
  std::string error;   // Nomer_Error of the read
  TMbRegs words{};     // REG_TO_OPC: entries 1..128 (one bit per entry for bit groups)
};

// Receives each register word of a bit-in-register group that the device answered
// (device, register number, word): the shadow word that bit commands start from.
using TReadWordSink = std::function<void(int dev, int reg, uint16_t word)>;

// The raw value and the result (raw x multiplier + offset for register groups) of one
// register tag from the group's words; false when the tag lies outside the group or its
// words outside the hand-over. A multiplier of 0 becomes 1 in the tag record.
bool DecodeRegisterTag(const TREG_MB& g, TTAG_REG& t, const TMbRegs& words, double& raw,
                       double& result);

// Stores every register tag of the group (device in alarm: "??" with quality 0).
void DecodeRegGroupToTags(TModbusCfg& cfg, CoreContext& core, int dev, int group, bool alarm,
                          const std::string& error, const TMbRegs& words,
                          const TReadWordSink& sink = {});
// The hand-over of one group read: the group's tags, then the device's alarm tag ("1" in
// alarm, "0" otherwise, stored only when it differs from the tag's text).
void DeviceValuesToTable(TModbusCfg& cfg, CoreContext& core, const TGroupHandOver& h,
                         const TReadWordSink& sink = {});

}  // namespace tamrel
