// The listening servers of device polling, each connection served by its own thread: one
// server per line of devices that connect to the gateway themselves (at most 4 connections,
// each a device of the line's bus), and one server per transparent channel (one client, whose
// bytes the line's thread relays to the line between polls). A connection refused at the
// limit is logged; one that stays silent longer than its read time-out (90 s for a device,
// 10 min for a channel's client) is closed.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "modbus/mb_cfg.h"
#include "modbus/mb_poll_buffers.h"
#include "platform/tcp_thread_server.h"

namespace tamrel {

// u_mb_rtu_server: the device-as-client servers.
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
  int kol_mb_serv() const { return static_cast<int>(servers_.size()); }
  // The listening port of entry i (from 1).
  int LocalPort(int i) const;
  int ConnectionCount(int i) const;

 private:
  struct Entry {
    std::unique_ptr<platform::ThreadedTcpServer> server;
    int nom_thread = 0;
    int PortTCP_t = 0;
    std::shared_ptr<TDevClientBuffers> bufs;
  };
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
