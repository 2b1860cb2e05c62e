// The listening servers of device polling, each connection served by its own thread: one
// server per line of devices that connect to the gateway themselves (at most 4 connections,
// each a device of the line's bus), and one server per transparent channel (one client, whose
// bytes the line's thread relays to the line between polls). A connection refused at the
// limit is logged; one that stays silent longer than its read time-out (90 s for a device,
// 10 min for a channel's client) is closed.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/status_views.h"
#include "modbus/mb_cfg.h"
#include "modbus/mb_poll_buffers.h"
#include "platform/tcp_thread_server.h"

namespace tamrel {

// u_mb_rtu_server: the device-as-client servers. The polling start and stop (the service
// thread) add and free them; the web page lists them from its own thread, under the lock of
// the server list.
class TMbRtuServers {
 public:
  static constexpr int kMaxConnections = 4;

  ~TMbRtuServers();
  // AddMbRtuServer: a server on 0.0.0.0 at that port for polling thread `thread`. Returns ""
  // or the error text (the reason + " port = " + port).
  std::string AddMbRtuServer(int thread, int port, std::shared_ptr<TDevClientBuffers> bufs);
  // Ends every connection and joins its thread; the servers stop listening.
  void StopConnections();
  // FreeMbRtuServers.
  void FreeMbRtuServers();
  int kol_mb_serv() const;
  // The listening port of entry i (from 1).
  int LocalPort(int i) const;
  int ConnectionCount(int i) const;
  // Every server with its configured port and the peers connected to it now.
  std::vector<DeviceServerView> Views() const;

 private:
  struct Entry {
    std::unique_ptr<platform::ThreadedTcpServer> server;
    int nom_thread = 0;
    int PortTCP_t = 0;
    std::shared_ptr<TDevClientBuffers> bufs;
  };
  mutable std::mutex mu_;  // the list itself; each server guards its connections
  std::vector<Entry> servers_;
};

// The transparent channels' servers.
class TProzrServers {
 public:
  static constexpr int kMaxConnections = 1;

  ~TProzrServers();
  // Opens the server of channel n on its TCPPort_OUT; `modbus_tcp_line` tells that the
  // channel's line is a Modbus TCP line. Returns "" or the error text (the reason + " port = "
  // + TCPPort_OUT).
  std::string Open(int n, const TList_Of_Sootv& ch, std::shared_ptr<TProzrBuffers> bufs,
                   bool modbus_tcp_line);
  // FreeProzrServers: every server deactivated (its connection thread joined) and freed.
  void FreeProzrServers();
  int LocalPort(int n) const;

 private:
  struct Entry {
    int n = 0;
    std::unique_ptr<platform::ThreadedTcpServer> server;
    std::shared_ptr<TProzrBuffers> bufs;
  };
  std::vector<Entry> servers_;
};

}  // namespace tamrel
