// The byte buffers a polling line shares with connection threads: the request and answer
// buffers of a line of devices that connect to the gateway (its polling thread and every
// connection thread of its server), and the two directions of a transparent channel (its
// polling thread and the channel's connection thread). Each is guarded by its own lock and
// has a fixed capacity.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "modbus/mb_master_frame.h"

namespace tamrel {

// A line of devices that connect to the gateway is a bus: every connection of the line sends
// each request once, and what any of them receives is the line's answer.
class TDevClientBuffers {
 public:
  // Bursts of this many bytes or more are dropped, and empty the received bytes.
  static constexpr size_t kDropBurst = 280;
  // Received bytes beyond this are emptied before the next burst is appended.
  static constexpr size_t kKeepReceived = 300;

  // The polling thread: a new request replaces the one before.
  void PutRequest(std::string_view bytes);
  void ClearRequest();
  // A connection thread: the request made after the one it sent last (`seq`), if any.
  bool NextRequest(uint64_t& seq, std::string& bytes) const;
  uint64_t RequestSeq() const;

  // A connection thread: one burst read from its device.
  void AppendReceived(std::string_view burst);
  // The polling thread.
  size_t ReceivedCount() const;
  std::string TakeReceived();
  void ClearReceived();

 private:
  mutable std::mutex mu_;
  std::string send_;
  uint64_t seq_ = 0;
  std::string recv_;
};

// The two directions of a transparent channel.
class TProzrBuffers {
 public:
  static constexpr size_t kCapacity = kMbFrameCapacity;
  // A client burst adds at most this many bytes.
  static constexpr size_t kBurstToDev = 249;
  // The polling thread relays a waiting count below this and drops a larger one.
  static constexpr size_t kRelayBelow = 300;

  // The channel's connection thread: a burst from the client. On a Modbus TCP line only the
  // newest request waits.
  void ClientBurst(std::string_view burst, bool modbus_tcp_line);
  // The polling thread: the bytes waiting for the device, taken out. `dropped` tells that a
  // waiting count of kRelayBelow or more was thrown away.
  std::string TakeToDev(bool& dropped);
  size_t ToDevCount() const;
  // The polling thread: an answer of the device, appended up to the capacity.
  void PutFromDev(std::string_view bytes);
  // The channel's connection thread: everything waiting for the client, taken out.
  std::string TakeFromDev();

 private:
  mutable std::mutex ls_;  // crit_sect_ls: bytes_to_dev
  std::string to_dev_;
  mutable std::mutex from_;  // crit_sect_FROM_dev: bytes_FROM_dev
  std::string from_dev_;
};

}  // namespace tamrel
