/*
 * Handles Modbus framing: the CRC-16 and its check, conversion between MBAP and RTU frames, the
 * request header, a hex dump for logs, and two framers that cut whole requests for one station out
 * of a byte stream. Each framer appends incoming bytes to temp_, moves complete requests into
 * queue_ (at most kMaxQueued) and hands them out oldest first through Pop. Feed returns counts of
 * what it framed, skipped or dropped.
 */
#include "modbus/mb_frame.h"

namespace tamrel {

uint16_t ModbusCRC16Value(std::string_view bytes) {
  // This is the Modbus CRC: start at 0xFFFF and shift right with the reflected polynomial 0xA001
  // on each low bit.
  uint16_t crc = 0xFFFF;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                                                : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

std::string ModbusCRC16(std::string_view bytes) {
  const uint16_t crc = ModbusCRC16Value(bytes);
  // The low byte comes first, as RTU frames carry it.
  return std::string{static_cast<char>(crc & 0xFF), static_cast<char>(crc >> 8)};
}

bool CheckModbusCRC(std::string_view frame) {
  // A frame needs at least one byte before the two CRC bytes.
  if (frame.size() < 3) return false;
  return ModbusCRC16(frame.substr(0, frame.size() - 2)) == frame.substr(frame.size() - 2);
}

std::string MbapToRtu(std::string_view frame) {
  // Drops the six header bytes (transaction, protocol, length) and keeps the unit byte onward: a
  // 12-byte request becomes 6 bytes plus 2 CRC bytes.
  if (frame.size() <= 6) return {};
  std::string r(frame.substr(6));
  r += ModbusCRC16(r);
  return r;
}

std::string RtuReplyToMbap(std::string_view transaction_id, std::string_view rtu_reply) {
  // The reply's two last bytes are dropped unchecked. A transaction id shorter than two bytes is
  // padded with zeros. The three zero bytes are the protocol id and the length's high byte.
  std::string body(rtu_reply.substr(0, rtu_reply.size() >= 2 ? rtu_reply.size() - 2 : 0));
  std::string out(transaction_id.substr(0, 2));
  out.resize(2, '\0');
  out += std::string(3, '\0');
  out += static_cast<char>(body.size() & 0xFF);
  out += body;
  return out;
}

void ParseModbusRequest(std::string_view frame, MbRequestHeader& h) {
  // Frames of 7 bytes or fewer leave h untouched. The layout is the RTU one, with the address at
  // byte 0.
  if (frame.size() <= 7) return;
  auto b = [&](size_t i) { return static_cast<unsigned char>(frame[i]); };
  h.address = b(0);
  h.function = b(1);
  h.start = b(2) * 256 + b(3);
  h.count = b(4) * 256 + b(5);
}

std::string HexDumpStr(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (unsigned char c : bytes) {
    out += ' ';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

MbapFramer::FeedResult MbapFramer::Feed(std::string_view bytes, int station_address) {
  FeedResult res;
  temp_.append(bytes);
  for (;;) {
    if (temp_.size() < 6) break;
    // The length at bytes 4..5 counts from the unit byte on, so a request takes 6 + len bytes.
    const int len = static_cast<unsigned char>(temp_[4]) * 256 + static_cast<unsigned char>(temp_[5]);
    if (len < 2 || len > kMaxLength) {
      // No request can be cut from here on: the stream is out of step.
      res.bad_length = true;
      temp_.clear();
      break;
    }
    const size_t total = 6 + static_cast<size_t>(len);
    if (temp_.size() < total) break;
    std::string req = temp_.substr(0, total);
    temp_.erase(0, total);
    // A nonzero protocol id or another unit is dropped after the request is cut, so the stream
    // stays in step.
    if (req[2] != 0 || req[3] != 0) {
      ++res.dropped_protocol;
      continue;
    }
    if (static_cast<unsigned char>(req[6]) != station_address) {
      ++res.dropped_unit;
      continue;
    }
    if (queue_.size() >= kMaxQueued) {
      ++res.dropped_full;
      continue;
    }
    queue_.push_back(std::move(req));
    ++res.framed;
  }
  return res;
}

bool MbapFramer::Pop(std::string& request) {
  if (queue_.empty()) return false;
  request = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

// Returns 0 when more bytes are needed and -1 when no request can start here. Functions 1..6 are
// always 8 bytes; 15 and 16 are 7 header bytes, the byte count at byte 6, the data and 2 CRC
// bytes, so a count of 4 gives 13.
int RtuFramer::RequestLength(std::string_view buf) {
  if (buf.size() < 2) return 0;
  const int fc = static_cast<unsigned char>(buf[1]);
  switch (fc) {
    case 1: case 2: case 3: case 4: case 5: case 6:
      return 8;
    case 15:
    case 16: {
      if (buf.size() < 7) return 0;
      const int n = 9 + static_cast<unsigned char>(buf[6]);
      return n <= static_cast<int>(kMaxFrame) ? n : -1;
    }
    default:
      return -1;
  }
}

RtuFramer::FeedResult RtuFramer::Feed(std::string_view bytes, int station_address) {
  FeedResult res;
  temp_.append(bytes);
  const char station = static_cast<char>(station_address);
  for (;;) {
    // The buffer always begins at an octet equal to the station address.
    const size_t p = (station_address >= 0 && station_address <= 255) ? temp_.find(station)
                                                                        : std::string::npos;
    if (p == std::string::npos) {
      res.skipped += static_cast<int>(temp_.size());
      temp_.clear();
      break;
    }
    if (p > 0) {
      res.skipped += static_cast<int>(p);
      temp_.erase(0, p);
    }
    const int len = RequestLength(temp_);
    if (len == 0) break;
    if (len < 0) {
      // An unknown function or a bad CRC drops only the first octet, so the next octet equal to
      // the station address is tried as a start.
      temp_.erase(0, 1);
      ++res.skipped;
      continue;
    }
    if (temp_.size() < static_cast<size_t>(len)) break;
    std::string_view cand(temp_.data(), static_cast<size_t>(len));
    if (!CheckModbusCRC(cand)) {
      temp_.erase(0, 1);
      ++res.skipped;
      continue;
    }
    // When the queue is full the valid request is still consumed, only not queued.
    if (queue_.size() >= kMaxQueued) {
      ++res.dropped_full;
    } else {
      queue_.emplace_back(cand);
      ++res.framed;
    }
    temp_.erase(0, static_cast<size_t>(len));
  }
  return res;
}

bool RtuFramer::Completes(std::string_view more) const {
  // Works on a copy and leaves temp_ unchanged. It checks only a request starting at the buffer's
  // first byte and does not search for the station address.
  std::string cand = temp_;
  cand.append(more);
  const int len = RequestLength(cand);
  return len > 0 && cand.size() >= static_cast<size_t>(len) &&
         CheckModbusCRC(std::string_view(cand).substr(0, static_cast<size_t>(len)));
}

bool RtuFramer::Pop(std::string& request) {
  if (queue_.empty()) return false;
  request = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

}  // namespace tamrel
