// The IEC 104 server as the web pages see it: a copy of the pool's connection slots and of
// the master records, taken on the main loop (where the pool lives) so that no page reads
// the pool while it changes, and the command step marker. A page waits for the copy only a
// bounded time: its thread may hold a tag lock that the main loop is waiting for (a
// maintenance action), so it must never wait for the loop without end.
#pragma once
#include <mutex>

#include "core/status_views.h"
#include "iec104/iec104_slave.h"
#include "platform/loop.h"

namespace tamrel {

class Iec104View final : public IIec104View {
 public:
  Iec104View(Iec104Slave& slave, platform::Loop& loop, TArmClients& clients, int wait_ms = 2000)
      : slave_(slave), loop_(loop), clients_(clients), wait_ms_(wait_ms) {}
  // Takes itself out of the views when it is the one plugged in.
  ~Iec104View() override;

  // A fresh copy; when the loop does not take it within the wait, the last copy it made (the
  // pool absent when there is none).
  Iec104ClientsView Clients() override;
  int IEC104_TU_step() override { return slave_.IEC104_TU_step.load(); }

 private:
  Iec104ClientsView Copy();
  Iec104Slave& slave_;
  platform::Loop& loop_;
  TArmClients& clients_;
  const int wait_ms_;
  std::mutex mu_;
  Iec104ClientsView last_;
};

}  // namespace tamrel
