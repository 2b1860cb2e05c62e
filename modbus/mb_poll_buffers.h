// The byte buffers a polling line shares with connection threads: the request and answer
// buffers of a line of devices that connect to the gateway (its polling thread and every
// connection thread of its server), with the connection that answers each slave address,
// and the two directions of a transparent channel (its polling thread and the channel's
// connection thread). Each is guarded by its own lock and has a fixed capacity.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "modbus/mb_master_frame.h"

namespace tamrel {

// A device's connection that has sent nothing for this long is closed; a slave address its
// connection has left unanswered this long goes to every connection again.
inline constexpr std::chrono::milliseconds kDevClientReadTimeout{90000};

// A line of devices that connect to the gateway is a bus: a request goes out on the line's
// connections, and what they receive is the line's answer. Once a connection has answered a
// slave address (a whole answer with that address: its CRC right, or its MBAP header that of
// the request), that address's requests go to that connection alone, and only what it sends
// is their answer; they go to every connection again when it disconnects or has left them
// unanswered for longer than the silence limit. So a device is never sent the requests of
// another device (a libmodbus slave takes the frame after a foreign request for the other
// device's answer, and ignores it).
class TDevClientBuffers {
 public:
  // Bursts of this many bytes or more are dropped, and empty the received bytes.
  static constexpr size_t kDropBurst = 280;
  // Received bytes beyond this are emptied before the next burst is appended.
  static constexpr size_t kKeepReceived = 300;

  explicit TDevClientBuffers(std::chrono::milliseconds silence_limit = kDevClientReadTimeout)
      : silence_limit_ms_(silence_limit.count()) {}

  // A connection thread: its connection number (from 1), and its end.
  int Attach();
  void Detach(int conn);

  // The polling thread: a new request replaces the one before. `slave` is its slave address
  // (-1: none); `mbap` tells a Modbus TCP frame from an RTU frame.
  void PutRequest(std::string_view bytes, int slave, bool mbap);
  void ClearRequest();
  // A connection thread: the request made after the one it looked at last (`seq`), when it
  // is one for this connection.
  bool NextRequest(int conn, uint64_t& seq, std::string& bytes) const;
  uint64_t RequestSeq() const;
  // The connection that answers that slave address's requests; 0 when every connection does.
  int OwnerOf(int slave) const;

  // A connection thread: one burst read from its device.
  void AppendReceived(int conn, std::string_view burst);
  // The polling thread.
  size_t ReceivedCount() const;
  std::string TakeReceived();
  void ClearReceived();

 private:
  struct Owner {
    int conn = 0;
    int64_t answered_ms = 0;  // monotonic
  };
  // The answer `from` holds for the current request, whole and with its slave address.
  bool Answers(const std::string& from) const;  // under mu_

  const int64_t silence_limit_ms_;
  mutable std::mutex mu_;
  std::string send_;
  uint64_t seq_ = 0;
  int slave_ = -1;     // of the current request
  bool mbap_ = false;  // of the current request
  int target_ = 0;     // the connection the current request is for; 0: every one
  std::string recv_;
  int next_conn_ = 0;
  std::set<int> conns_;
  std::map<int, std::string> from_;  // per connection, its bytes since the current request
  std::map<int, Owner> owners_;      // per slave address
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
