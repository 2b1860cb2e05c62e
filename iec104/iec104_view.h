// The IEC 104 server as the web pages see it: a copy of the pool's connection slots and of
// the master records, taken on the main loop (where the pool lives) so that no page reads
// the pool while it changes, and the command step marker.
#pragma once
#include "core/status_views.h"
#include "iec104/iec104_slave.h"
#include "platform/loop.h"

namespace tamrel {

class Iec104View final : public IIec104View {
 public:
  Iec104View(Iec104Slave& slave, platform::Loop& loop, TArmClients& clients)
      : slave_(slave), loop_(loop), clients_(clients) {}
  // Takes itself out of the views when it is the one plugged in.
  ~Iec104View() override;

  // The pool absent (also once the main loop is shutting down): no slots.
  Iec104ClientsView Clients() override;
  int IEC104_TU_step() override { return slave_.IEC104_TU_step.load(); }

 private:
  Iec104ClientsView Copy();
  Iec104Slave& slave_;
  platform::Loop& loop_;
  TArmClients& clients_;
};

}  // namespace tamrel
