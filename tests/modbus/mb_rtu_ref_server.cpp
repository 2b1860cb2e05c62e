/*
 * Runs a scripted Modbus RTU device on a tty. Run reads the context's descriptor directly and
 * treats a 5 ms silence as the end of a frame. Serve drops frames that are too short or addressed
 * to another slave, logs the rest with their arrival time, and takes the next scripted delay. The
 * mapping, the request log and the script are only touched under mu_, so tests can read or change
 * registers while the thread runs.
 */
#include "tests/modbus/mb_rtu_ref_server.h"

#include <modbus/modbus.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

namespace tamrel::test {

namespace {
modbus_mapping_t* Map(void* m) { return static_cast<modbus_mapping_t*>(m); }
}  // namespace

MbRtuRefServer::MbRtuRefServer(const std::string& tty, int slave, const std::vector<uint16_t>& regs, int bits)
    : slave_(slave) {
  modbus_t* ctx = modbus_new_rtu(tty.c_str(), 9600, 'N', 8, 1);
  modbus_mapping_t* map = modbus_mapping_new(bits, bits, static_cast<int>(regs.size()), static_cast<int>(regs.size()));
  std::memcpy(map->tab_registers, regs.data(), regs.size() * sizeof(uint16_t));
  std::memcpy(map->tab_input_registers, regs.data(), regs.size() * sizeof(uint16_t));
  ctx_ = ctx;
  map_ = map;
  if (!ctx || modbus_set_slave(ctx, slave) != 0 || modbus_connect(ctx) != 0) return;
  ok_ = true;
  thread_ = std::thread([this] { Run(); });
}

MbRtuRefServer::~MbRtuRefServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (ctx_) {
    modbus_close(static_cast<modbus_t*>(ctx_));
    modbus_free(static_cast<modbus_t*>(ctx_));
  }
  modbus_mapping_free(Map(map_));
}

uint16_t MbRtuRefServer::Register(int address) {
  std::lock_guard lk(mu_);
  return Map(map_)->tab_registers[address];
}

int MbRtuRefServer::Coil(int address) {
  std::lock_guard lk(mu_);
  return Map(map_)->tab_bits[address];
}

void MbRtuRefServer::SetRegister(int address, uint16_t value) {
  std::lock_guard lk(mu_);
  Map(map_)->tab_registers[address] = value;
  Map(map_)->tab_input_registers[address] = value;
}

std::vector<MbRtuRefServer::Request> MbRtuRefServer::Requests() {
  std::lock_guard lk(mu_);
  return requests_;
}

void MbRtuRefServer::Script(std::deque<int> delays) {
  std::lock_guard lk(mu_);
  script_ = std::move(delays);
}

void MbRtuRefServer::Run() {
  modbus_t* ctx = static_cast<modbus_t*>(ctx_);
  const int fd = modbus_get_socket(ctx);
  std::string frame;
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    // With nothing buffered it wakes every 20 ms only to check stop_. Once bytes have arrived, a 5
    // ms timeout is the silence that closes the frame.
    const int r = ::poll(&p, 1, frame.empty() ? 20 : 5);
    if (r > 0 && (p.revents & POLLIN)) {
      char buf[512];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) frame.append(buf, static_cast<size_t>(n));
      // Every read restarts the wait, so a frame is served only after a poll times out with bytes
      // already buffered.
      continue;
    }
    if (r == 0 && !frame.empty()) {
      Serve(frame);
      frame.clear();
    }
  }
}

void MbRtuRefServer::Serve(const std::string& frame) {
  // Byte 0 is the slave address. Fewer than 4 bytes cannot hold address, function and a 2-byte
  // CRC.
  if (frame.size() < 4 || static_cast<uint8_t>(frame[0]) != slave_) return;
  int delay = 0;
  std::vector<uint16_t> regs;
  {
    std::lock_guard lk(mu_);
    requests_.push_back({frame, std::chrono::steady_clock::now()});
    if (!script_.empty()) {
      delay = script_.front();
      script_.pop_front();
    }
    // A kSilent entry still logs the request and consumes its script entry, but nothing is sent.
    if (delay == kSilent) return;
    modbus_mapping_t* m = Map(map_);
    regs.assign(m->tab_registers, m->tab_registers + m->nb_registers);
  }
  if (delay > 0) {
    // The delay is slept in 10 ms steps so a stop cuts it short. For example, 35 ms sleeps four
    // times, 40 ms in all.
    for (int waited = 0; waited < delay && !stop_; waited += 10) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lk(mu_);
  modbus_mapping_t* m = Map(map_);
  // A late answer carries the registers as they were when the request came.
  std::vector<uint16_t> now(m->tab_registers, m->tab_registers + m->nb_registers);
  // The snapshot taken on arrival is swapped in for the reply and the current values are restored
  // afterwards. Writes made during the delay are kept but are not in the answer.
  if (delay > 0) std::memcpy(m->tab_registers, regs.data(), regs.size() * sizeof(uint16_t));
  modbus_reply(static_cast<modbus_t*>(ctx_), reinterpret_cast<const uint8_t*>(frame.data()),
               static_cast<int>(frame.size()), m);
  if (delay > 0) std::memcpy(m->tab_registers, now.data(), now.size() * sizeof(uint16_t));
}

}  // namespace tamrel::test
