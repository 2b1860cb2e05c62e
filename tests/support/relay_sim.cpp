/*
 * Runs a Modbus TCP relay on a thread over one table of holding registers, and a raw client that
 * sends hand-built frames. The identification and transfer windows are filled just before a read
 * that covers them. Writing a record's four-word date to the request register starts a transfer,
 * and the record's cfg and dat bytes are then handed out in zones. Each zone is acknowledged by
 * writing its exchange number back. The serving thread holds mu_ for each request, and the journal
 * is read under mu_.
 */
#include "tests/support/relay_sim.h"

#include <modbus/modbus.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "tests/support/modbus_tcp_peer.h"

namespace tamrel::test {

namespace {

constexpr int kClockReg = 266;
constexpr int kFiller = 0xEEEE;
// Low byte sent after the last byte of an odd-length zone.
constexpr int kOddTailLow = 0xA5;

// Half-open range: first counts, first + count does not.
bool Covers(int first, int count, int reg) { return reg >= first && reg < first + count; }

}  // namespace

// Each relay type selects its six register-layout values; any other type throws invalid_argument.
RelaySimulator::Map RelaySimulator::MapOf(int type) {
  switch (type) {
    case 1: return {0x2205, 37, 0x2201, 0x2301, 125, 6};
    case 2: return {0x2205, 109, 0x2201, 0x2301, 125, 7};
    case 3: return {0x2405, 109, 0x2401, 0x2501, 125, 7};
    case 4: return {0x5005, 109, 0x5001, 0x5101, 125, 7};
    case 5: return {0x3FF, 80, 0x3FD, 0x501, 125, 7};
    case 6: return {0xD205, 37, 0xD401, 0xD501, 125, 7};
    default: throw std::invalid_argument("relay type");
  }
}

RelaySimulator::RelaySimulator(int device_type, int slave)
    : type_(device_type), slave_(slave), map_(MapOf(device_type)) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
  ctx_ = ctx;
  // Only holding registers, 65536 of them, so every register number 1..65536 has a slot through
  // Reg.
  mapping_ = modbus_mapping_new(0, 0, 65536, 0);
  listen_fd_ = ListenLoopback(port_);
  thread_ = std::thread([this] { Run(); });
}

RelaySimulator::~RelaySimulator() {
  // stop_ is set before the join; the serving loop is given stop_ to watch.
  stop_ = true;
  thread_.join();
  close(listen_fd_);
  modbus_mapping_free(static_cast<modbus_mapping_t*>(mapping_));
  modbus_free(static_cast<modbus_t*>(ctx_));
}

// Only writes (functions 6 and 16) are returned, but the whole journal is cleared, reads included.
std::vector<RelaySimulator::Request> RelaySimulator::TakeWrites() {
  std::lock_guard lk(mu_);
  std::vector<Request> out;
  for (const Request& r : state_.journal)
    if (r.function == 6 || r.function == 16) out.push_back(r);
  state_.journal.clear();
  return out;
}

std::vector<RelaySimulator::Request> RelaySimulator::Journal() {
  std::lock_guard lk(mu_);
  return state_.journal;
}

// Register numbers are 1-based: Reg(1) is tab_registers[0], with no range check.
uint16_t& RelaySimulator::Reg(int number) {
  return static_cast<modbus_mapping_t*>(mapping_)->tab_registers[number - 1];
}

void RelaySimulator::FillIdent() {
  const State& s = state_;
  for (int w = 1; w <= map_.ident_len; ++w) Reg(map_.ident_reg + w - 1) = 0;
  const auto word = [&](int w) -> uint16_t& { return Reg(map_.ident_reg + w - 1); };
  // Sizes and count come from the overrides in state_, else from the first record and the record
  // count (0 with no records).
  const uint32_t cfg = s.cfg_size.value_or(s.records.empty() ? 0 : static_cast<uint32_t>(s.records[0].cfg.size()));
  const uint32_t dat = s.data_size.value_or(s.records.empty() ? 0 : static_cast<uint32_t>(s.records[0].dat.size()));
  const int count = s.count.value_or(static_cast<int>(s.records.size()));
  word(3) = static_cast<uint16_t>(cfg);
  if (type_ == 1 || type_ == 6) {
    word(4) = static_cast<uint16_t>(dat);
    word(5) = static_cast<uint16_t>(count);
  } else {
    word(4) = static_cast<uint16_t>(dat >> 16);
    word(5) = static_cast<uint16_t>(dat & 0xFFFF);
    word(6) = static_cast<uint16_t>(count);
  }
  for (size_t i = 0; i < s.records.size(); ++i) {
    const int first = map_.first_date_word + 4 * static_cast<int>(i);
    // A date slot that would end past the window stops the list.
    if (first + 3 > map_.ident_len) break;
    for (int k = 0; k < 4; ++k) word(first + k) = s.records[i].date[static_cast<size_t>(k)];
  }
}

void RelaySimulator::StartTransfer(const std::array<uint16_t, 4>& date) {
  // Any earlier transfer ends first; with take_requests off or no record of that date, nothing is
  // active and transfer reads give 0 in word 1.
  active_ = false;
  if (!state_.take_requests) return;
  const auto it = std::find_if(state_.records.begin(), state_.records.end(),
                               [&](const Record& r) { return r.date == date; });
  if (it == state_.records.end()) return;
  stream_ = it->cfg + it->dat;
  pos_ = 0;
  exchange_ = 1;
  zone_ = Zone{};
  NextZone();
  active_ = true;
}

void RelaySimulator::NextZone() {
  // Each zone takes up to block bytes from pos_ (a negative block counts as 0). Once the stream is
  // used up a zone of count 0 follows, e.g. block 100 over 250 bytes gives zones of 100, 100, 50
  // and 0 bytes.
  const size_t n = std::min(static_cast<size_t>(std::max(state_.block, 0)), stream_.size() - pos_);
  Zone z;
  z.index = zone_.index + 1;
  z.exchange = exchange_;
  z.count = static_cast<int>(n);
  z.bytes = stream_.substr(pos_, n);
  zone_ = std::move(z);
  not_ready_left_ = state_.not_ready_reads;
  // The hook sees the finished zone, after the not-ready count is reloaded.
  if (state_.alter_zone) state_.alter_zone(zone_);
}

void RelaySimulator::FillTransfer() {
  ++state_.transfer_reads;
  const auto word = [&](int w) -> uint16_t& { return Reg(map_.transfer_reg + w - 1); };
  for (int w = 1; w <= map_.transfer_len; ++w) word(w) = kFiller;
  if (!active_) {
    word(1) = 0;
    return;
  }
  if (not_ready_left_ > 0) {
    --not_ready_left_;
    // 0xFFFF in word 1 marks the zone as not ready yet.
    word(1) = 0xFFFF;
    return;
  }
  // Word 1 holds exchange and count, each cut to its low byte, e.g. exchange 3 with "ABCDE" gives
  // 0x0305, then 0x4142, 0x4344 and 0x45A5.
  word(1) = static_cast<uint16_t>(((zone_.exchange & 0xFF) << 8) | (zone_.count & 0xFF));
  const std::string& b = zone_.bytes;
  // Bytes go two per word, high byte first, from word 2 up to transfer_len at most.
  for (size_t i = 0; i < b.size() && 2 + i / 2 <= static_cast<size_t>(map_.transfer_len); i += 2) {
    const int hi = static_cast<uint8_t>(b[i]);
    const int lo = i + 1 < b.size() ? static_cast<uint8_t>(b[i + 1]) : kOddTailLow;
    word(2 + static_cast<int>(i / 2)) = static_cast<uint16_t>(hi << 8 | lo);
  }
}

RelaySimulator::Answer RelaySimulator::Serve(const Request& r) {
  if (state_.on_request) {
    // Any answer other than kNormal from the hook is used as is, and no registers are filled.
    const Answer a = state_.on_request(r, state_);
    if (a != Answer::kNormal) return a;
  }
  if (r.function == 3) {
    for (int k = 0; k < 7; ++k) Reg(kClockReg + k) = state_.clock[static_cast<size_t>(k)];
    if (Covers(r.reg, r.count, map_.ident_reg)) FillIdent();
    if (Covers(r.reg, r.count, map_.transfer_reg)) FillTransfer();
  }
  return Answer::kNormal;
}

void RelaySimulator::Run() {
  modbus_t* ctx = static_cast<modbus_t*>(ctx_);
  modbus_mapping_t* map = static_cast<modbus_mapping_t*>(mapping_);
  const int off = modbus_get_header_length(ctx);
  ServeModbusTcp(ctx, listen_fd_, stop_, [&](const uint8_t* q, int rc) {
    // A frame of off + 4 bytes or fewer, or one for another unit (the byte before the function
    // code), is dropped without a reply.
    if (rc <= off + 4 || q[off - 1] != slave_) return;
    Request r;
    r.function = q[off];
    // Addresses on the wire are 0-based; +1 makes them register numbers as Reg takes them.
    r.reg = (q[off + 1] << 8 | q[off + 2]) + 1;
    if (r.function == 6) {
      r.count = 1;
      r.values.push_back(static_cast<uint16_t>(q[off + 3] << 8 | q[off + 4]));
    } else {
      r.count = q[off + 3] << 8 | q[off + 4];
    }
    // Function 16 values start after the byte count and stop at the end of the frame.
    if (r.function == 16)
      for (int k = 0; k < r.count && off + 7 + 2 * k < rc; ++k)
        r.values.push_back(static_cast<uint16_t>(q[off + 6 + 2 * k] << 8 | q[off + 7 + 2 * k]));

    std::lock_guard lk(mu_);
    state_.journal.push_back(r);
    const Answer a = Serve(r);
    if (a == Answer::kSilent) return;
    if (a == Answer::kException) {
      modbus_reply_exception(ctx, q, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
      return;
    }
    // The reply is built from the mapping, so written values land in the registers.
    modbus_reply(ctx, q, rc, map);
    // The clock is copied back after the reply, so a client's write to it persists in state_.
    for (int k = 0; k < 7; ++k) state_.clock[static_cast<size_t>(k)] = Reg(kClockReg + k);
    if (r.function == 16 && r.reg == map_.request_reg && r.values.size() == 4)
      StartTransfer({r.values[0], r.values[1], r.values[2], r.values[3]});
    // Only a ready zone is acknowledged, by a single write of its exchange in the high byte, e.g.
    // 0x0300 for exchange 3; the exchange wraps from 255 to 0.
    if (r.function == 6 && r.reg == map_.transfer_reg && active_ && not_ready_left_ == 0 &&
        r.values[0] == ((zone_.exchange & 0xFF) << 8)) {
      pos_ += std::min(zone_.bytes.size(), stream_.size() - pos_);
      exchange_ = (exchange_ + 1) & 0xFF;
      ++state_.acks;
      if (state_.acks == state_.new_record_after_acks)
        state_.records.insert(state_.records.begin(), state_.new_record);
      NextZone();
    }
  });
}

RawModbusTcpClient::RawModbusTcpClient(int port, int timeout_ms) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  ctx_ = ctx;
  // The timeout is split into seconds and microseconds, e.g. 1500 ms gives 1 s and 500000 µs.
  modbus_set_response_timeout(ctx, static_cast<uint32_t>(timeout_ms / 1000),
                              static_cast<uint32_t>(timeout_ms % 1000) * 1000);
  if (modbus_connect(ctx) != 0) {
    modbus_free(ctx);
    throw std::runtime_error("relay simulator: no connection");
  }
}

RawModbusTcpClient::~RawModbusTcpClient() {
  modbus_t* ctx = static_cast<modbus_t*>(ctx_);
  modbus_close(ctx);
  modbus_free(ctx);
}

std::string RawModbusTcpClient::Exchange(std::string_view request) {
  modbus_t* ctx = static_cast<modbus_t*>(ctx_);
  // Pending bytes are flushed so that an earlier late answer is not taken as this one's reply.
  modbus_flush(ctx);
  if (modbus_send_raw_request(ctx, reinterpret_cast<const uint8_t*>(request.data()), static_cast<int>(request.size())) < 0)
    return {};
  uint8_t rsp[MODBUS_TCP_MAX_ADU_LENGTH];
  const int n = modbus_receive_confirmation(ctx, rsp);
  const int off = modbus_get_header_length(ctx) - 1;  // the unit identifier
  // The result starts at the unit id, like the request; it is empty when sending fails or the
  // reply is too short or missing.
  if (n <= off) return {};
  return std::string(reinterpret_cast<const char*>(rsp) + off, static_cast<size_t>(n - off));
}

}  // namespace tamrel::test
