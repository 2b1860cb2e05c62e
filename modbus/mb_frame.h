// Modbus frame helpers of the slave: CRC-16/MODBUS, MBAP <-> RTU conversion, the request
// header, the hex dump of the exchange logs, and the two framers that cut requests out of
// the received bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

// CRC-16/MODBUS (initial 0xFFFF, reflected polynomial 0xA001), low byte first.
std::string ModbusCRC16(std::string_view bytes);
uint16_t ModbusCRC16Value(std::string_view bytes);
// At least 3 bytes and the last two equal the CRC of the ones before them.
bool CheckModbusCRC(std::string_view frame);
// Drops the 6-byte MBAP prefix and appends the CRC; "" for a frame of 6 bytes or fewer.
std::string MbapToRtu(std::string_view frame);
// The MBAP frame of an RTU reply: transaction id, protocol 0, length, reply without CRC.
std::string RtuReplyToMbap(std::string_view transaction_id, std::string_view rtu_reply);

struct MbRequestHeader {
  int address = 0;
  int function = 0;
  int start = 0;
  int count = 0;  // the value for functions 5 and 6
};
// For a frame longer than 7 bytes fills the header; a shorter one leaves it as it was.
void ParseModbusRequest(std::string_view frame, MbRequestHeader& h);

// " XX" for each byte.
std::string HexDumpStr(std::string_view bytes);

// MBAP framing of one TCP connection: requests are cut by their 16-bit length, kept in
// arrival order in a queue of kMaxQueued; requests for another unit id or with a protocol
// identifier other than 0 (not Modbus) are dropped.
class MbapFramer {
 public:
  static constexpr size_t kMaxQueued = 16;
  static constexpr int kMaxLength = 254;

  struct FeedResult {
    int framed = 0;  // requests queued
    int dropped_full = 0;  // requests dropped because the queue was full
    int dropped_unit = 0;  // requests for another unit id
    int dropped_protocol = 0;  // frames whose protocol identifier is not 0
    bool bad_length = false;  // a length outside 2..254 emptied the buffer
  };

  FeedResult Feed(std::string_view bytes, int station_address);
  bool Pop(std::string& request);
  size_t Queued() const { return queue_.size(); }
  const std::deque<std::string>& Queue() const { return queue_; }
  const std::string& Buffer() const { return temp_; }
  void Clear() {
    temp_.clear();
    queue_.clear();
  }

 private:
  std::string temp_;
  std::deque<std::string> queue_;
};

// RTU framing (serial lines and RTU over TCP): cut by function code and length up to
// kMaxFrame octets, resynchronising one octet at a time after a bad CRC or an unknown
// function code; only frames whose first octet is the station address are kept.
class RtuFramer {
 public:
  static constexpr size_t kMaxFrame = 256;
  static constexpr size_t kMaxQueued = 16;

  struct FeedResult {
    int framed = 0;
    int dropped_full = 0;
    int skipped = 0;  // octets skipped while resynchronising
  };

  FeedResult Feed(std::string_view bytes, int station_address);
  bool Pop(std::string& request);
  size_t Queued() const { return queue_.size(); }
  const std::deque<std::string>& Queue() const { return queue_; }
  const std::string& Buffer() const { return temp_; }
  void Clear() {
    temp_.clear();
    queue_.clear();
  }
  // Forgets the octets of an unfinished frame (the queue stays).
  void DropPartial() { temp_.clear(); }
  // The octets of the unfinished frame and `more` begin with a whole request whose CRC is
  // good: `more` is the rest of that frame, however late it came.
  bool Completes(std::string_view more) const;

  // Length of the request starting the buffer: > 0 the length, 0 more octets needed,
  // -1 not a request this slave can frame.
  static int RequestLength(std::string_view buf);

 private:
  std::string temp_;
  std::deque<std::string> queue_;
};

}  // namespace tamrel
