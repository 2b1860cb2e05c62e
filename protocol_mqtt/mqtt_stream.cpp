/*
 * Cuts a byte stream into packets of one fixed header byte, a remaining length of one to four
 * bytes, and that many data bytes. A state field and the partly built message carry over between
 * Feed calls, so a packet may arrive split over any number of reads. Complete packets go to the
 * sink's Packet; packets longer than kMaxPacket are read through without keeping their data and
 * reported through Oversize. Reset puts the reader back to expecting a fixed header byte.
 */
#include "protocol_mqtt/mqtt_stream.h"

#include <algorithm>

namespace tamrel::mqtt {

void TMQTTStreamReader::Reset() {
  FCurrentRecvState = TMQTTRecvState::FixedHeaderByte;
  FCurrentMsg.RL.clear();
  FCurrentMsg.Data.clear();
  length_ = left_ = 0;
}

bool TMQTTStreamReader::Feed(std::string_view bytes, Sink& sink) {
  size_t i = 0;
  while (i < bytes.size()) {
    switch (FCurrentRecvState) {
      case TMQTTRecvState::FixedHeaderByte: {
        const uint8_t b = static_cast<uint8_t>(bytes[i++]);
        // The zero byte is consumed without changing state, so the next non-zero byte is taken as
        // the header.
        if (b == 0) break;  // a zero byte between packets is skipped
        FCurrentMsg.FixedHeader = b;
        FCurrentMsg.RL.clear();
        FCurrentMsg.Data.clear();
        FCurrentRecvState = TMQTTRecvState::RemainingLength;
        break;
      }
      case TMQTTRecvState::RemainingLength:
      case TMQTTRecvState::RemainingLength1: {
        const uint8_t b = static_cast<uint8_t>(bytes[i++]);
        FCurrentMsg.RL.push_back(static_cast<char>(b));
        if (b & 0x80) {
          // A fourth length byte that still has its continuation bit would need a fifth byte.
          // Reset clears the partial packet, and the bytes after it in this chunk are never read.
          if (FCurrentMsg.RL.size() == 4) {
            Reset();
            return false;
          }
          FCurrentRecvState = TMQTTRecvState::RemainingLength1;
          break;
        }
        length_ = TMQTTRecvUtilities::RLBytesToInt(FCurrentMsg.RL);
        // The state goes back to FixedHeaderByte before any sink call, so a sink that throws
        // leaves the reader at a packet boundary.
        FCurrentRecvState = TMQTTRecvState::FixedHeaderByte;
        if (length_ == 0) {
          sink.Packet(FCurrentMsg);
        } else if (length_ > kMaxPacket) {
          left_ = length_;
          FCurrentRecvState = TMQTTRecvState::SkipData;
        } else {
          left_ = length_;
          FCurrentMsg.Data.reserve(length_);
          FCurrentRecvState = TMQTTRecvState::Data;
        }
        break;
      }
      case TMQTTRecvState::Data: {
        // Takes what the packet still needs or what this chunk holds, whichever is less. For
        // example, left_ = 10 with 4 bytes left in the chunk appends 4 and leaves left_ = 6 for
        // the next Feed. The cast is exact because n never exceeds left_.
        const size_t n = std::min<size_t>(left_, bytes.size() - i);
        FCurrentMsg.Data.append(bytes.data() + i, n);
        i += n;
        left_ -= static_cast<uint32_t>(n);
        if (left_ == 0) {
          FCurrentRecvState = TMQTTRecvState::FixedHeaderByte;
          sink.Packet(FCurrentMsg);
        }
        break;
      }
      case TMQTTRecvState::SkipData: {
        const size_t n = std::min<size_t>(left_, bytes.size() - i);
        i += n;
        left_ -= static_cast<uint32_t>(n);
        if (left_ == 0) {
          FCurrentRecvState = TMQTTRecvState::FixedHeaderByte;
          // Data stays empty here, because it was cleared at the header and skipped bytes are
          // never appended.
          sink.Oversize(FCurrentMsg.FixedHeader, length_);
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace tamrel::mqtt
