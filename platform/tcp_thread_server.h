// Thread-per-connection IPv4 TCP servers, for devices that connect to the gateway and for
// transparent channels. One acceptor thread serves every listening socket of the process;
// the connection limit is enforced at accept and a refused connection is reported. Each
// accepted connection gets its own thread running the server's handler with a blocking
// TcpClient whose waits end on the server's stop.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/tcp_client.h"

namespace tamrel::platform {

class ThreadedTcpServer {
 public:
  // Runs on the connection's own thread; the connection is closed when it returns.
  using Handler = std::function<void(TcpClient& conn)>;
  // Called on the acceptor thread for a connection refused at the limit.
  using RefusedHandler = std::function<void(const std::string& remote_address, int remote_port)>;

  ThreadedTcpServer();
  // Stops.
  ~ThreadedTcpServer();
  ThreadedTcpServer(const ThreadedTcpServer&) = delete;
  ThreadedTcpServer& operator=(const ThreadedTcpServer&) = delete;

  // max_connections <= 0 means no limit. False with a reason when the port cannot listen.
  bool start(int port, int max_connections, Handler handler, RefusedHandler refused = nullptr,
             std::string* error = nullptr, const std::string& bind_address = "0.0.0.0");
  // Stops listening, ends every connection's waits and joins every connection thread.
  void stop();
  bool running() const;
  int local_port() const;
  int connection_count() const;
  // "address:port" of every connection that is open, in the order they were accepted; listed
  // under the server's connection-list lock.
  std::vector<std::string> peers() const;
  // The stop request watched by every connection of this server.
  const StopSignal& stop_signal() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tamrel::platform
