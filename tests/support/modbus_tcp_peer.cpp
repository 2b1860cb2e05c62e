/*
 * Opens a loopback listener, on a fixed port or one the kernel picks, and runs a select loop that
 * accepts connections and passes each Modbus TCP request to a callback. Before each receive the
 * one shared libmodbus context is pointed at that connection, so a reply sent with the context
 * inside the callback goes back over it.
 */
#include "tests/support/modbus_tcp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace tamrel::test {

int ListenLoopback(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 256);
  socklen_t len = sizeof a;
  // Reads back the port actually bound, which is the kernel's choice when `port` was 0.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

void ServeModbusTcp(modbus_t* ctx, int listen_fd, const std::atomic<bool>& stop,
                    const std::function<void(const uint8_t* query, int length)>& serve) {
  fd_set all;
  FD_ZERO(&all);
  FD_SET(listen_fd, &all);
  int maxfd = listen_fd;
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  while (!stop) {
    fd_set rd = all;
    // The 20 ms timeout makes the loop check `stop` about fifty times a second even when idle.
    timeval tv{0, 20000};
    if (select(maxfd + 1, &rd, nullptr, nullptr, &tv) <= 0) continue;
    for (int fd = 0; fd <= maxfd; ++fd) {
      if (!FD_ISSET(fd, &rd)) continue;
      if (fd == listen_fd) {
        const int c = accept(listen_fd, nullptr, nullptr);
        // Descriptors at or above FD_SETSIZE cannot go into an fd_set, so such connections are
        // closed at once.
        if (c >= 0 && c < FD_SETSIZE) {
          FD_SET(c, &all);
          maxfd = std::max(maxfd, c);
        } else if (c >= 0) {
          close(c);
        }
        continue;
      }
      modbus_set_socket(ctx, fd);
      const int rc = modbus_receive(ctx, query);
      if (rc > 0) {
        serve(query, rc);
      } else if (rc == -1) {
        close(fd);
        FD_CLR(fd, &all);
      }
    }
  }
  // Closes the remaining connections; the listening socket stays with the caller.
  for (int fd = 0; fd <= maxfd; ++fd)
    if (fd != listen_fd && FD_ISSET(fd, &all)) close(fd);
}

}  // namespace tamrel::test
