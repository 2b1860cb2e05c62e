// The IEC 101 test master's own codec of the FT 1.2 link frames (IEC 60870-5-1, -2 and
// -101), written from the standard and sharing nothing with the gateway's IEC 101 code. The
// ASDUs inside the frames are encoded and decoded by the test masters' ASDU codec
// (iec104_master_codec.h) with the widths of the line.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamrel::test::m101 {

// Function codes of the primary station (requests).
enum Request : uint8_t {
  REQ_RESET_LINK = 0, REQ_RESET_PROCESS = 1, REQ_USER_DATA_CONFIRM = 3,
  REQ_USER_DATA_NO_REPLY = 4, REQ_ACCESS_DEMAND = 8, REQ_LINK_STATUS = 9,
  REQ_CLASS1 = 10, REQ_CLASS2 = 11,
};
// Function codes of the secondary station (replies).
enum Response : uint8_t {
  RSP_ACK = 0, RSP_NACK = 1, RSP_USER_DATA = 8, RSP_NO_DATA = 9, RSP_LINK_STATUS = 11,
};

// Control octet of a request: PRM set, FCB, FCV, function.
uint8_t RequestControl(uint8_t function, bool fcb, bool fcv);

std::vector<uint8_t> EncodeFixed(uint8_t control, uint16_t address, int link_width);
std::vector<uint8_t> EncodeVariable(uint8_t control, uint16_t address, int link_width,
                                    const std::vector<uint8_t>& asdu);

struct Frame {
  bool fixed = true;
  uint8_t control = 0;
  uint16_t address = 0;
  std::vector<uint8_t> asdu;  // variable frames: the octets after the link address
  std::vector<uint8_t> raw;
  bool prm() const { return (control & 0x40) != 0; }
  bool acd() const { return (control & 0x20) != 0; }  // replies; FCB in requests
  bool dfc() const { return (control & 0x10) != 0; }  // replies; FCV in requests
  uint8_t function() const { return control & 0x0F; }
};

// Cuts a byte stream into frames. A frame whose start, lengths, second start octet, checksum
// or end octet is wrong is reported in errors() and skipped up to the next start octet.
class FrameReader {
 public:
  explicit FrameReader(int link_width = 1) : link_width_(link_width) {}
  void Feed(const uint8_t* p, size_t n);
  std::optional<Frame> Next();
  // Faults since the last call.
  std::vector<std::string> take_errors() { return std::exchange(errors_, {}); }
  size_t pending() const { return buf_.size(); }
  void clear() { buf_.clear(); }

 private:
  int link_width_;
  std::vector<uint8_t> buf_;
  std::vector<std::string> errors_;
};

// "10 49 01 4A 16": octets as upper-case hex separated by blanks, and back.
std::string Hex(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> Bytes(const std::string& hex);

}  // namespace tamrel::test::m101
