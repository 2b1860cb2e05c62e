/*
 * Runs a libmodbus RTU slave at 9600 baud, 8N1, on a tty, with regs copied into both register
 * tables. ok_ is set and Run is started only when the context, the slave address and the connect
 * all succeed. Run then answers requests under mu_, the lock SetRegister takes, until the
 * destructor sets stop_.
 */
#include "tests/modbus/mb_rtu_lib_slave.h"

#include <errno.h>
#include <modbus/modbus.h>

#include <chrono>
#include <cstring>

namespace tamrel::test {

namespace {
modbus_mapping_t* Map(void* m) { return static_cast<modbus_mapping_t*>(m); }
modbus_t* Ctx(void* c) { return static_cast<modbus_t*>(c); }
}  // namespace

MbRtuLibSlave::MbRtuLibSlave(const std::string& tty, int slave, const std::vector<uint16_t>& regs) {
  modbus_t* ctx = modbus_new_rtu(tty.c_str(), 9600, 'N', 8, 1);
  modbus_mapping_t* map = modbus_mapping_new(0, 0, static_cast<int>(regs.size()), static_cast<int>(regs.size()));
  std::memcpy(map->tab_registers, regs.data(), regs.size() * sizeof(uint16_t));
  std::memcpy(map->tab_input_registers, regs.data(), regs.size() * sizeof(uint16_t));
  ctx_ = ctx;
  map_ = map;
  if (!ctx || modbus_set_slave(ctx, slave) != 0 || modbus_connect(ctx) != 0) return;
  // The stop is looked at between waits for a request.
  modbus_set_indication_timeout(ctx, 0, 200000);
  ok_ = true;
  thread_ = std::thread([this] { Run(); });
}

MbRtuLibSlave::~MbRtuLibSlave() {
  stop_ = true;
  // joinable is checked because a failed constructor never starts the thread.
  if (thread_.joinable()) thread_.join();
  if (ctx_) {
    modbus_close(Ctx(ctx_));
    modbus_free(Ctx(ctx_));
  }
  modbus_mapping_free(Map(map_));
}

void MbRtuLibSlave::SetRegister(int address, uint16_t value) {
  std::lock_guard lk(mu_);
  Map(map_)->tab_registers[address] = value;
  Map(map_)->tab_input_registers[address] = value;
}

void MbRtuLibSlave::Run() {
  uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
  while (!stop_) {
    // When idle, this returns -1 with ETIMEDOUT after the 200 ms indication timeout, and the loop
    // comes round to check stop_.
    const int rc = modbus_receive(Ctx(ctx_), query);
    if (rc > 0) {
      std::lock_guard lk(mu_);
      modbus_reply(Ctx(ctx_), query, rc, Map(map_));
      ++answered_;
    } else if (rc == 0) {
      ++ignored_;
    } else if (errno != ETIMEDOUT) {
      // The bridge has gone, or a frame libmodbus could not take: it waits for the next one.
      modbus_flush(Ctx(ctx_));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace tamrel::test
