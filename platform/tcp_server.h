// Non-blocking IPv4 TCP server socket on a loop, with connect, read and disconnect events
// delivered on that loop. Connections are identified by an id (never reused in a process),
// not by address and port.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loop.h"

namespace tamrel::platform {

using ConnId = uint64_t;

// The address a listening socket binds: the one asked for, except that a test run of the
// whole program may set TAMREL_TEST_BIND_ADDRESS (a dotted IPv4 address) to keep every
// "0.0.0.0" listener on that address.
std::string EffectiveBindAddress(const std::string& requested);

class TcpServerSocket {
 public:
  struct Events {
    std::function<void(ConnId, const std::string& remote_address)> on_connect;
    std::function<void(ConnId, const std::string& bytes)> on_read;
    std::function<void(ConnId)> on_disconnect;
  };

  explicit TcpServerSocket(Loop& loop);
  // Deactivates.
  ~TcpServerSocket();
  TcpServerSocket(const TcpServerSocket&) = delete;
  TcpServerSocket& operator=(const TcpServerSocket&) = delete;

  void set_events(Events ev);
  // Starts listening (bind address "0.0.0.0" unless given; port 0 picks a free one). False
  // with a reason in *error when the socket cannot listen.
  bool activate(int port, std::string* error = nullptr, const std::string& bind_address = "0.0.0.0");
  // Stops listening and closes every connection, each with its disconnect event. Returns
  // when no handler of this socket runs or is pending. Callable from any thread.
  void deactivate();
  bool active() const;
  int local_port() const;

  // Sends bytes on a connection from any thread (what cannot be written at once is queued
  // and written by the loop). False when the connection is unknown or closed.
  bool send(ConnId id, std::string_view bytes);
  // Closes one connection (its disconnect event follows on the loop).
  void close(ConnId id);
  std::string remote_address(ConnId id) const;
  // Remote port of a connection (0 when unknown).
  int remote_port(ConnId id) const;
  std::vector<ConnId> connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tamrel::platform
