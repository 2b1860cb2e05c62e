// The Modbus slave's side of the tag table: the double-point pairing of the start, the
// address -> tags index of the writes, and the fan-out consumer that writes the images.
#pragma once
#include <memory>
#include <string>

#include "core/config.h"
#include "core/consumers.h"
#include "core/tag.h"
#include "modbus/mb_images.h"
#include "modbus/mb_process.h"

namespace tamrel {

// The pairing step of StartModbusSlave: marks the direct and inverse tags of the two-tag
// double points of the discrete-signal connection table.
void PairDoublePoints(CoreContext& core, TProjectConfig& cfg);

// Builds the index of the tags that writes reach (MB_TypeReg 0 and 4, in table order). A
// tag with a two-register encoding at address 65535 is refused with a line in
// "log_service.txt".
MbTagIndex BuildMbTagIndex(const CoreContext& core);

MbTagBinding MbBindingOf(const Tx2& tag);

// Write_MB_images of the change fan-out.
class ModbusImagesConsumer final : public IModbusImages {
 public:
  explicit ModbusImagesConsumer(CoreContext& core) : core_(core) {}
  void Write_MB_images(int n, const std::string& text) override;

 private:
  CoreContext& core_;
};

}  // namespace tamrel
