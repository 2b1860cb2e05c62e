/*
 * Serves a register block over Modbus TCP on loopback. The constructor copies regs into both the
 * holding and the input tables. Run then answers each query on its own thread with modbus_reply
 * and counts it, holding mu_, the same lock With() takes.
 */
#include "tests/modbus/mb_ref_server.h"

#include <modbus/modbus.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/modbus_tcp_peer.h"

namespace tamrel::test {

MbRefServer::MbRefServer(const std::vector<uint16_t>& regs, int bits, int port) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
  modbus_mapping_t* map = modbus_mapping_new(bits, bits, static_cast<int>(regs.size()), static_cast<int>(regs.size()));
  std::memcpy(map->tab_registers, regs.data(), regs.size() * sizeof(uint16_t));
  std::memcpy(map->tab_input_registers, regs.data(), regs.size() * sizeof(uint16_t));
  ctx_ = ctx;
  map_ = map;
  port_ = port;
  listen_fd_ = ListenLoopback(port_);
  thread_ = std::thread([this] { Run(); });
}

MbRefServer::~MbRefServer() {
  stop_ = true;
  // The thread is joined before the socket, mapping and context are freed, because its callback
  // still uses them.
  thread_.join();
  close(listen_fd_);
  modbus_mapping_free(static_cast<modbus_mapping_t*>(map_));
  modbus_free(static_cast<modbus_t*>(ctx_));
}

void MbRefServer::Run() {
  ServeModbusTcp(static_cast<modbus_t*>(ctx_), listen_fd_, stop_, [this](const uint8_t* query, int length) {
    std::lock_guard lk(mu_);
    modbus_reply(static_cast<modbus_t*>(ctx_), query, length, static_cast<modbus_mapping_t*>(map_));
    ++requests_;
  });
}

}  // namespace tamrel::test
