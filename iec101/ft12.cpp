/*
 * Implements FT 1.2 framing: the modulo-256 checksum, the builders of fixed and variable frames,
 * and helpers that read or patch a frame's control octet and link address. It also holds the
 * assembler that turns received octets into checked frames. The assembler keeps raw octets in
 * rx1_, with head_ marking the first unconsumed one. ReceivePut appends, ReceiveGetKadr inspects
 * the frame at head_, and Drop advances head_ and compacts the buffer; an accepted frame is copied
 * to rx2_. The hex and log-text functions render frames for the exchange log.
 */
#include "iec101/ft12.h"

#include <algorithm>

namespace tamrel::iec101 {

namespace {

// The low octet goes first; a second octet is added only for width 2, so any other width writes
// one octet.
void PutAddress(std::vector<uint8_t>& f, int address, int link_width) {
  f.push_back(static_cast<uint8_t>(address & 0xFF));
  if (link_width == 2) f.push_back(static_cast<uint8_t>((address >> 8) & 0xFF));
}

}  // namespace

// Summing into unsigned and keeping the low eight bits: 0xF0 + 0x20 = 0x110 gives 0x10.
uint8_t CheckSum101(const uint8_t* p, size_t n) {
  unsigned sum = 0;
  for (size_t i = 0; i < n; ++i) sum += p[i];
  return static_cast<uint8_t>(sum & 0xFF);
}

std::vector<uint8_t> FixedFrame(uint8_t control, int address, int link_width) {
  std::vector<uint8_t> f{kFixedStart, control};
  PutAddress(f, address, link_width);
  // The checksum covers the control and address octets, not the start octet.
  f.push_back(CheckSum101(f.data() + 1, f.size() - 1));
  f.push_back(kFrameEnd);
  return f;
}

std::vector<uint8_t> VariableFrame(uint8_t control, int address, int link_width,
                                   const std::vector<uint8_t>& user_data) {
  // L counts control, link address and user data, and is written twice as one octet each.
  const size_t len = 1 + static_cast<size_t>(link_width) + user_data.size();
  std::vector<uint8_t> f{kVarStart, static_cast<uint8_t>(len), static_cast<uint8_t>(len),
                         kVarStart, control};
  PutAddress(f, address, link_width);
  f.insert(f.end(), user_data.begin(), user_data.end());
  // The checksum runs from the control octet (index 4) to the last user-data octet.
  f.push_back(CheckSum101(f.data() + 4, f.size() - 4));
  f.push_back(kFrameEnd);
  return f;
}

void SetControlBit(std::vector<uint8_t>& frame, uint8_t bit, bool on) {
  if (frame.size() < 5) return;
  // The control octet sits at index 4 in a variable frame and at index 1 in a fixed one.
  const size_t at = frame[0] == kVarStart ? 4 : 1;
  // The control octet must lie before the checksum and end octets.
  if (at >= frame.size() - 2) return;
  frame[at] = static_cast<uint8_t>(on ? frame[at] | bit : frame[at] & ~bit);
  // The checksum is recomputed from the control octet up to itself, so the patched frame stays
  // consistent.
  frame[frame.size() - 2] = CheckSum101(frame.data() + at, frame.size() - 2 - at);
}

uint8_t FrameControl(const std::vector<uint8_t>& frame) {
  if (frame.size() >= 2 && frame[0] == kFixedStart) return frame[1];
  if (frame.size() >= 5 && frame[0] == kVarStart) return frame[4];
  return 0;
}

int FrameAddress(const std::vector<uint8_t>& frame, int link_width) {
  // The address follows the control octet; an empty frame takes index 2, fails the size check and
  // gives -1.
  const size_t at = !frame.empty() && frame[0] == kVarStart ? 5 : 2;
  if (frame.size() < at + static_cast<size_t>(link_width)) return -1;
  int a = frame[at];
  if (link_width == 2) a |= frame[at + 1] << 8;
  return a;
}

void TFt12Assembler::ReceivePut(const uint8_t* buf, size_t len) {
  // Octets already consumed by Drop are released before new ones are appended.
  if (head_ > 0 && head_ == rx1_.size()) {
    rx1_.clear();
    head_ = 0;
  }
  for (size_t i = 0; i < len; ++i) {
    // No frame in assembly: only a start octet begins one.
    if (Pending() == 0 && buf[i] != kFixedStart && buf[i] != kVarStart) continue;
    // Once kProtBufSize octets are pending, the rest of this read is discarded.
    if (Pending() >= kProtBufSize) break;
    rx1_.push_back(buf[i]);
  }
}

void TFt12Assembler::Drop(size_t n) {
  // n is clamped so head_ never passes the end of rx1_.
  head_ += std::min(n, Pending());
  // Octets behind the dropped ones wait only when they begin a frame.
  while (head_ < rx1_.size() && rx1_[head_] != kFixedStart && rx1_[head_] != kVarStart) ++head_;
  if (head_ == rx1_.size()) {
    rx1_.clear();
    head_ = 0;
  } else if (head_ > kProtBufSize / 2) {
    rx1_.erase(rx1_.begin(), rx1_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

TFt12Assembler::Take TFt12Assembler::Refuse(size_t drop, std::string text) {
  Drop(drop);
  err_ = std::move(text);
  return Take::Bad;
}

TFt12Assembler::Take TFt12Assembler::ReceiveGetKadr(const Ft12Rules& rules) {
  // Drop(0) skips leading non-start octets before the frame at head_ is inspected.
  Drop(0);
  const size_t have = Pending();
  const int aw = rules.link_width == 2 ? 2 : 1;
  // A fixed frame is start, control, address, checksum and end: 5 octets with a one-octet address,
  // 6 with two.
  const size_t fixed_len = 4 + static_cast<size_t>(aw);
  if (have < fixed_len) return Take::None;
  const uint8_t* p = rx1_.data() + head_;
  size_t len = 0;
  size_t body = 0;  // first octet of the checksummed part (the control octet)
  if (p[0] == kFixedStart) {
    len = fixed_len;
    body = 1;
    if (p[len - 1] != kFrameEnd) return Refuse(1, std::string(kErrFormat));
  } else {
    const size_t l = p[1];
    // Checks the repeated length and the second 68h, and that L covers control, address and the
    // configured ASDU header.
    if (p[2] != p[1] || p[3] != kVarStart || l < static_cast<size_t>(rules.min_user_length) ||
        l < 1 + static_cast<size_t>(aw))
      return Refuse(1, std::string(kErrFormat));
    // The total adds the four header octets plus checksum and end to L; L=9 gives 15.
    len = l + 6;
    body = 4;
    if (have < len) return Take::None;
    if (p[len - 1] != kFrameEnd) return Refuse(1, std::string(kErrFormat));
  }
  int address = p[body + 1];
  if (aw == 2) address |= p[body + 2] << 8;
  // The sum is computed first, but an address mismatch is reported ahead of a bad sum.
  const bool sum_ok = CheckSum101(p + body, len - 2 - body) == p[len - 2];
  if (address != rules.link_address)
    return Refuse(len, std::string(kErrAddress) + std::to_string(address));
  if (!sum_ok) return Refuse(len, std::string(kErrChecksum));
  // The frame is copied out before Drop may erase it from rx1_.
  rx2_.assign(p, p + len);
  err_.clear();
  Drop(len);
  return Take::Good;
}

std::string ReadBufToHexStr(const uint8_t* p, size_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(n * 3);
  // Each octet becomes two hex digits and a blank, so n octets give 3n characters.
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kHex[p[i] >> 4]);
    s.push_back(kHex[p[i] & 0x0F]);
    s.push_back(' ');
  }
  return s;
}

std::pair<std::string, std::string> KadrToStr1(bool received, const std::vector<uint8_t>& frame) {
  // Input that is not a frame yields a pair of empty strings.
  if (frame.empty() || (frame[0] != kFixedStart && frame[0] != kVarStart)) return {};
  const std::string prefix = received ? "#RX: " : "$TX: ";
  std::string octets = prefix;
  for (uint8_t b : frame) {
    octets.push_back(' ');
    // substr drops the blank that ReadBufToHexStr appends.
    octets += ReadBufToHexStr(&b, 1).substr(0, 2);
  }
  const uint8_t c = FrameControl(frame);
  const size_t at = frame[0] == kVarStart ? 5 : 2;
  // Only the low address octet is shown, or 0 if the frame is too short to hold it.
  const int addr = frame.size() > at ? frame[at] : 0;
  auto bit = [c](uint8_t mask) { return (c & mask) ? "1" : "0"; };
  std::string fields = prefix + "[ADDR=" + std::to_string(addr);
  // Received frames are requests, so bits 0x10 and 0x20 read as FCV/FCB; sent frames show them as
  // DFC/ACD.
  fields += received ? std::string(",FCV=") + bit(kFcvDfc) + ",FCB=" + bit(kFcbAcd)
                     : std::string(",DFC=") + bit(kFcvDfc) + ",ACD=" + bit(kFcbAcd);
  fields += std::string(",PRM=") + bit(kPrm) + "]";
  return {octets, fields};
}

}  // namespace tamrel::iec101
