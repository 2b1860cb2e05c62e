/*
 * Serves the slave's status view: copies server 1's slot information, found through the facade,
 * into view records, and reads and sets the flag behind the exchange log of slave port 1. The
 * destructor unregisters the view only while the registration still points at it.
 */
#include "modbus/mb_slave_view.h"

#include "modbus/mb_facade.h"
#include "modbus/mb_tcp_slave.h"

namespace tamrel {

MbSlaveView::~MbSlaveView() {
  if (&StatusViews().modbus_slave.Get() == this) StatusViews().modbus_slave.Set(nullptr);
}

std::vector<MbSlaveSlotView> MbSlaveView::Server1Slots() {
  std::vector<MbSlaveSlotView> out;
  ModbusSlave* slave = facade_.Slave();
  // Before a slave exists, the view lists no slots.
  if (!slave) return out;
  for (MbSlotInfo& s : slave->Server(1).Slots()) {
    MbSlaveSlotView v;
    v.slot = s.slot;
    v.RemoteAddress = std::move(s.RemoteAddress);
    v.RemotePort = s.RemotePort;
    v.Date_time = s.Date_time;
    v.Read_Packet = std::move(s.Read_Packet);
    // One section guards both framers of a slot: both probes are the same probe.
    v.read_entered = v.read_temp_entered = s.read_entered;
    out.push_back(std::move(v));
  }
  return out;
}

bool MbSlaveView::Save_obmen_MB_slave() { return Save_obmen_MB_slave_flag.load(); }

void MbSlaveView::Set_Save_obmen_MB_slave(bool on) { Save_obmen_MB_slave_flag = on; }

}  // namespace tamrel
