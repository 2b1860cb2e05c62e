/*
 * Gives the web pages a view of the IEC 104 server's connection slots and master records. Clients
 * runs Copy directly when called on the main loop. From any other thread it posts Copy to the loop
 * and waits a bounded time for it. It returns the last stored copy when the loop is shutting down
 * or does not answer in time. Copy reads the pool through the slave and is only ever called on the
 * loop.
 */
#include "iec104/iec104_view.h"

#include <chrono>
#include <condition_variable>
#include <memory>

namespace tamrel {

Iec104View::~Iec104View() {
  // The registry is cleared only when this view is the one plugged in, so destroying a spare view
  // leaves another view's registration intact.
  if (&StatusViews().iec104.Get() == this) StatusViews().iec104.Set(nullptr);
}

Iec104ClientsView Iec104View::Clients() {
  if (loop_.in_loop()) return Copy();
  struct Request {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Iec104ClientsView view;
  };
  // The request is shared with the posted task, so a task that finishes after the wait timed out
  // still writes into a live object.
  auto req = std::make_shared<Request>();
  if (!loop_.shutting_down()) {
    loop_.post([this, req] {
      Iec104ClientsView v = Copy();
      {
        std::lock_guard<std::mutex> g(mu_);
        // Each copy taken on the loop also refreshes last_, so a later timed-out call returns the
        // newest view.
        last_ = v;
      }
      std::lock_guard<std::mutex> g(req->mu);
      req->view = std::move(v);
      req->done = true;
      req->cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(req->mu);
    if (req->cv.wait_for(lk, std::chrono::milliseconds(wait_ms_), [&] { return req->done; }))
      return std::move(req->view);
  }
  // Reached on shutdown or timeout: last_ stays default (pool false) until a posted copy has
  // completed at least once.
  std::lock_guard<std::mutex> g(mu_);
  return last_;
}

Iec104ClientsView Iec104View::Copy() {
  Iec104ClientsView v;
  TIecPUServ* pool = slave_.Pool();
  if (!pool) return v;
  v.pool = true;
  // Every one of nClients slots gets an entry, empty when it has no server, so entry positions
  // match pool indices.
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
