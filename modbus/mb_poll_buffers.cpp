#include "modbus/mb_poll_buffers.h"

#include <algorithm>

namespace tamrel {

void TDevClientBuffers::PutRequest(std::string_view bytes) {
  std::lock_guard lk(mu_);
  send_.assign(bytes.substr(0, kMbFrameCapacity));
  ++seq_;
}

void TDevClientBuffers::ClearRequest() {
  std::lock_guard lk(mu_);
  send_.clear();
}

bool TDevClientBuffers::NextRequest(uint64_t& seq, std::string& bytes) const {
  std::lock_guard lk(mu_);
  if (seq_ <= seq) return false;
  seq = seq_;
  if (send_.empty()) return false;
  bytes = send_;
  return true;
}

uint64_t TDevClientBuffers::RequestSeq() const {
  std::lock_guard lk(mu_);
  return seq_;
}

void TDevClientBuffers::AppendReceived(std::string_view burst) {
  if (burst.empty()) return;
  std::lock_guard lk(mu_);
  if (burst.size() >= kDropBurst) {
    recv_.clear();
    return;
  }
  if (recv_.size() > kKeepReceived) recv_.clear();
  recv_.append(burst);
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
  if (modbus_tcp_line) to_dev_.clear();
  const size_t room = kCapacity - std::min(kCapacity, to_dev_.size());
  to_dev_.append(burst.substr(0, std::min({burst.size(), kBurstToDev, room})));
}

std::string TProzrBuffers::TakeToDev(bool& dropped) {
  std::lock_guard lk(ls_);
  std::string out;
  out.swap(to_dev_);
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
  from_dev_.append(bytes.substr(0, std::min(bytes.size(), room)));
}

std::string TProzrBuffers::TakeFromDev() {
  std::lock_guard lk(from_);
  std::string out;
  out.swap(from_dev_);
  return out;
}

}  // namespace tamrel
