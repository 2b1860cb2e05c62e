#include "tests/modbus/mb_ref_server.h"

#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tamrel::test {

MbRefServer::MbRefServer(const std::vector<uint16_t>& regs, int bits, int port) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
  modbus_mapping_t* map = modbus_mapping_new(bits, bits, static_cast<int>(regs.size()), static_cast<int>(regs.size()));
  std::memcpy(map->tab_registers, regs.data(), regs.size() * sizeof(uint16_t));
  std::memcpy(map->tab_input_registers, regs.data(), regs.size() * sizeof(uint16_t));
  ctx_ = ctx;
  map_ = map;
  // Our own listening socket: libmodbus's listen does not report a port picked by the kernel.
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listen_fd_, 256);
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Run(); });
}

MbRefServer::~MbRefServer() {
  stop_ = true;
  thread_.join();
  close(listen_fd_);
  modbus_mapping_free(static_cast<modbus_mapping_t*>(map_));
  modbus_free(static_cast<modbus_t*>(ctx_));
}

void MbRefServer::Run() {
  modbus_t* ctx = static_cast<modbus_t*>(ctx_);
  modbus_mapping_t* map = static_cast<modbus_mapping_t*>(map_);
  fd_set all;
  FD_ZERO(&all);
  FD_SET(listen_fd_, &all);
  int maxfd = listen_fd_;
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  while (!stop_) {
    fd_set rd = all;
    timeval tv{0, 50000};
    if (select(maxfd + 1, &rd, nullptr, nullptr, &tv) <= 0) continue;
    for (int fd = 0; fd <= maxfd; ++fd) {
      if (!FD_ISSET(fd, &rd)) continue;
      if (fd == listen_fd_) {
        const int c = accept(listen_fd_, nullptr, nullptr);
        if (c >= 0 && c < FD_SETSIZE) {
          FD_SET(c, &all);
          if (c > maxfd) maxfd = c;
        } else if (c >= 0) {
          close(c);
        }
        continue;
      }
      modbus_set_socket(ctx, fd);
      const int rc = modbus_receive(ctx, query);
      if (rc > 0) {
        std::lock_guard lk(mu_);
        modbus_reply(ctx, query, rc, map);
        ++requests_;
      } else if (rc == -1) {
        close(fd);
        FD_CLR(fd, &all);
      }
    }
  }
  for (int fd = 0; fd <= maxfd; ++fd)
    if (fd != listen_fd_ && FD_ISSET(fd, &all)) close(fd);
}

}  // namespace tamrel::test
