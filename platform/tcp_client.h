// Blocking IPv4 TCP stream with connect and read time-outs, used by the outgoing links,
// polling lines and MQTT, and as the connection object of the thread-per-connection server.
// Every send uses MSG_NOSIGNAL; every blocking wait also watches an optional StopSignal, so a
// stop request ends a pending connect or read at once (TcpStopped).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/stop_signal.h"

namespace tamrel::platform {

// A connection failure, a refused connect, a time-out of a connect, a closed connection.
class TcpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The wait was ended by the stop request.
class TcpStopped : public TcpError {
 public:
  TcpStopped() : TcpError("stop requested") {}
};

// Dotted IPv4 text of a sockaddr_in address (network order).
std::string Ipv4Text(uint32_t addr_network_order);

// TCP ports are 1..65535; a port outside is refused, never cut to its low 16 bits. A
// listener may also be given 0: a port the kernel picks.
bool ListenPortInRange(int port);
// "port N outside 1..65535".
std::string PortRangeError(int port);

class TcpClient {
 public:
  explicit TcpClient(const StopSignal* stop = nullptr);
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  void set_stop(const StopSignal* stop) { stop_ = stop; }
  // Takes over an accepted socket.
  void adopt(int fd, std::string remote_address, int remote_port);

  // Disconnects first when connected. Host: dotted IPv4 (taken without a look-up) or a name
  // (looked up, IPv4 only, within the same time-out; the stop ends the look-up too).
  // Throws TcpError (message says why) or TcpStopped.
  void connect(const std::string& host, int port, int timeout_ms);
  bool connected() const { return fd_ >= 0; }
  // Closes the connection; the disconnect event fires when it was connected.
  void disconnect();
  // Called on the calling thread whenever a connected stream is closed (by disconnect() or
  // by a read that found the peer gone).
  std::function<void()> on_disconnect;

  // Writes every byte in one logical call; false (nothing raised) when not connected or the
  // write failed; a failed write closes the connection.
  bool write_all(std::string_view bytes);
  // Waits up to timeout_ms for one byte: 0..255, or -1 on the time-out. Throws TcpError when
  // the peer closed the connection (which is then closed here) and TcpStopped on stop.
  int read_byte(int timeout_ms);
  // Number of bytes that can be read without waiting.
  size_t buffered();
  // Reads up to n bytes waiting at most timeout_ms for the first; 0 on the time-out; throws
  // as read_byte.
  size_t read_some(char* buf, size_t n, int timeout_ms);
  // Discards every byte already waiting.
  void drain();

  int fd() const { return fd_; }
  const std::string& remote_address() const { return remote_address_; }
  int remote_port() const { return remote_port_; }

 private:
  // Waits for the descriptor (POLLIN or POLLOUT); false on the time-out.
  bool wait(short events, int timeout_ms);
  void close_fd();

  const StopSignal* stop_ = nullptr;
  int fd_ = -1;
  std::string remote_address_;
  int remote_port_ = 0;
};

}  // namespace tamrel::platform
