/*
 * Each object has its own lock: mu_ for TDevClientBuffers, and for TProzrBuffers ls_ on the
 * client-to-device direction and from_ on the other. The polling thread posts a request with
 * PutRequest, which bumps seq_ and picks a target from owners_. Connection threads poll
 * NextRequest with the last seq they saw and feed their reads to AppendReceived, which fills recv_
 * for TakeReceived and records the owner of a slave address once that connection has sent a whole
 * answer.
 */
#include "modbus/mb_poll_buffers.h"

#include <algorithm>

#include "core/datetime.h"
#include "modbus/mb_frame.h"

namespace tamrel {

// next_conn_ only grows, so numbers are not reused and 0 stays free to mean every connection.
int TDevClientBuffers::Attach() {
  std::lock_guard lk(mu_);
  conns_.insert(++next_conn_);
  return next_conn_;
}

// Dropping the connection's ownerships sends its slave addresses to every connection again.
void TDevClientBuffers::Detach(int conn) {
  std::lock_guard lk(mu_);
  conns_.erase(conn);
  from_.erase(conn);
  std::erase_if(owners_, [conn](const auto& e) { return e.second.conn == conn; });
  if (target_ == conn) target_ = 0;
}

void TDevClientBuffers::PutRequest(std::string_view bytes, int slave, bool mbap) {
  std::lock_guard lk(mu_);
  // Bytes received since the previous request are cleared, because they cannot answer this one.
  send_.assign(bytes.substr(0, kMbFrameCapacity));
  ++seq_;
  slave_ = slave;
  mbap_ = mbap;
  from_.clear();
  target_ = 0;
  const auto it = owners_.find(slave);
  if (it == owners_.end()) return;
  // With the default limit of 90000 ms, an owner whose last answer came 91 s ago loses the address
  // and the request goes to every connection.
  if (MonoMs() - it->second.answered_ms > silence_limit_ms_)
    owners_.erase(it);
  else
    target_ = it->second.conn;
}

void TDevClientBuffers::ClearRequest() {
  std::lock_guard lk(mu_);
  send_.clear();
}

bool TDevClientBuffers::NextRequest(int conn, uint64_t& seq, std::string& bytes) const {
  std::lock_guard lk(mu_);
  if (seq_ <= seq) return false;
  seq = seq_;
  // seq has already advanced, so a request not meant for this connection, or one since cleared, is
  // not offered again.
  if (send_.empty() || !conns_.count(conn) || (target_ != 0 && target_ != conn)) return false;
  bytes = send_;
  return true;
}

uint64_t TDevClientBuffers::RequestSeq() const {
  std::lock_guard lk(mu_);
  return seq_;
}

int TDevClientBuffers::OwnerOf(int slave) const {
  std::lock_guard lk(mu_);
  const auto it = owners_.find(slave);
  return it == owners_.end() ? 0 : it->second.conn;
}

// For MBAP, the length field in bytes 4 and 5 counts the bytes after byte 5; for example, a
// 12-byte answer must carry length 6.
bool TDevClientBuffers::Answers(const std::string& from) const {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(from[i]); };
  if (slave_ < 0) return false;
  if (!mbap_) return from.size() >= 4 && byte(0) == slave_ && CheckModbusCRC(from);
  // Transaction and protocol as sent, the length of what came, the unit of the request.
  return from.size() >= 8 && send_.size() >= 7 && from.compare(0, 4, send_, 0, 4) == 0 &&
         static_cast<size_t>(byte(4) * 256 + byte(5)) + 6 == from.size() && byte(6) == slave_;
}

void TDevClientBuffers::AppendReceived(int conn, std::string_view burst) {
  if (burst.empty()) return;
  std::lock_guard lk(mu_);
  // A connection the request did not go to has nothing to answer.
  if (target_ != 0 && conn != target_) return;
  // An oversized burst empties recv_ but leaves the connection's own bytes in from_.
  if (burst.size() >= kDropBurst) {
    recv_.clear();
    return;
  }
  if (recv_.size() > kKeepReceived) recv_.clear();
  recv_.append(burst);
  std::string& from = from_[conn];
  // A connection's bytes restart once they would exceed one frame.
  if (from.size() + burst.size() > kMbFrameCapacity) from.clear();
  from.append(burst);
  // Each whole answer also refreshes answered_ms, which keeps the ownership alive.
  if (Answers(from)) owners_[slave_] = {conn, MonoMs()};
}

size_t TDevClientBuffers::ReceivedCount() const {
  std::lock_guard lk(mu_);
  return recv_.size();
}

std::string TDevClientBuffers::TakeReceived() {
  std::lock_guard lk(mu_);
  std::string out;
  out.swap(recv_);
  return out;
}

void TDevClientBuffers::ClearReceived() {
  std::lock_guard lk(mu_);
  recv_.clear();
}

void TProzrBuffers::ClientBurst(std::string_view burst, bool modbus_tcp_line) {
  if (burst.empty()) return;
  std::lock_guard lk(ls_);
  // On a Modbus TCP line the bytes waiting for the device are discarded, so only the newest
  // request is relayed.
  if (modbus_tcp_line) to_dev_.clear();
  const size_t room = kCapacity - std::min(kCapacity, to_dev_.size());
  to_dev_.append(burst.substr(0, std::min({burst.size(), kBurstToDev, room})));
}

std::string TProzrBuffers::TakeToDev(bool& dropped) {
  std::lock_guard lk(ls_);
  std::string out;
  out.swap(to_dev_);
  // For example, 300 waiting bytes come back empty with dropped set to true.
  dropped = out.size() >= kRelayBelow;
  if (dropped) out.clear();
  return out;
}

size_t TProzrBuffers::ToDevCount() const {
  std::lock_guard lk(ls_);
  return to_dev_.size();
}

void TProzrBuffers::PutFromDev(std::string_view bytes) {
  std::lock_guard lk(from_);
  const size_t room = kCapacity - std::min(kCapacity, from_dev_.size());
  // Bytes beyond the capacity are cut off.
  from_dev_.append(bytes.substr(0, std::min(bytes.size(), room)));
}

std::string TProzrBuffers::TakeFromDev() {
  std::lock_guard lk(from_);
  std::string out;
  out.swap(from_dev_);
  return out;
}

}  // namespace tamrel
