// The Modbus TCP slave as the web pages see it: the slots of the first server with what
// their framers hold (read only when the slot's section is free at that moment) and the
// exchange-log switch of the slave.
#pragma once
#include "core/status_views.h"

namespace tamrel {

class ModbusSlaveFacade;

class MbSlaveView final : public IModbusSlaveView {
 public:
  explicit MbSlaveView(const ModbusSlaveFacade& facade) : facade_(facade) {}
  // Takes itself out of the views when it is the one plugged in.
  ~MbSlaveView() override;

  std::vector<MbSlaveSlotView> Server1Slots() override;
  bool Save_obmen_MB_slave() override;
  void Set_Save_obmen_MB_slave(bool on) override;

 private:
  const ModbusSlaveFacade& facade_;
};

}  // namespace tamrel
