#include "iec104/iec104_view.h"

namespace tamrel {

Iec104View::~Iec104View() {
  if (&StatusViews().iec104.Get() == this) StatusViews().iec104.Set(nullptr);
}

Iec104ClientsView Iec104View::Clients() {
  Iec104ClientsView v;
  if (!loop_.sync([&] { v = Copy(); })) return {};
  return v;
}

Iec104ClientsView Iec104View::Copy() {
  Iec104ClientsView v;
  TIecPUServ* pool = slave_.Pool();
  if (!pool) return v;
  v.pool = true;
  for (int i = 0; i < pool->nClients; ++i) {
    Iec104SlotView s;
    const T104Server* srv = pool->ListServ104[static_cast<size_t>(i)].get();
    if (srv) {
      if (const auto& sock = srv->socketRemote()) {
        s.has_socket = true;
        s.RemoteAddress = sock->RemoteAddress();
        s.RemotePort = sock->RemotePort();
        s.socket_connected = sock->IsConnected();
      }
      s.isConnect = srv->isConnect();
      s.flag = srv->flag.ToString();
      if (const auto& link = srv->link()) {
        s.on_link = true;
        s.link_to_write = link->PendingText();
        // The link hands every received octet over at once: nothing waits to be taken.
        s.link_connected = link->IsConnected();
      }
    }
    v.slots.push_back(std::move(s));
  }
  for (const TArmClient& c : clients_.List) v.masters.push_back(c.ToStringFrm());
  return v;
}

}  // namespace tamrel
