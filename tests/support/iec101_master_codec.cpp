/*
 * Builds and parses FT 1.2 link frames. A fixed frame is start 0x10, control, address, check sum
 * and end 0x16; a variable frame has a 0x68 L L 0x68 header before the control, address and ASDU.
 * FrameReader keeps the received octets in buf_, and Next cuts one checked frame at a time,
 * resynchronising on faults. Hex and Bytes convert octets for messages and test input.
 */
#include "tests/support/iec101_master_codec.h"

#include <cstdio>
#include <cstdlib>

namespace tamrel::test::m101 {

namespace {

// IEC 60870-5-1 FT 1.2: the check sum is the arithmetic sum modulo 256 over the user data
// (control field, address field and link user data).
uint8_t Sum(const uint8_t* p, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; ++i) s = static_cast<uint8_t>(s + p[i]);
  return s;
}

// Low octet first; a width of 2 adds the high octet, and any other width sends one octet.
void Address(std::vector<uint8_t>& f, uint16_t a, int w) {
  f.push_back(static_cast<uint8_t>(a));
  if (w == 2) f.push_back(static_cast<uint8_t>(a >> 8));
}

}  // namespace

uint8_t RequestControl(uint8_t function, bool fcb, bool fcv) {
  return static_cast<uint8_t>(0x40 | (fcb ? 0x20 : 0) | (fcv ? 0x10 : 0) | (function & 0x0F));
}

// For example, control 0x49 to address 1 with width 1 has sum 0x49+0x01 = 0x4A, giving 10 49 01 4A
// 16.
std::vector<uint8_t> EncodeFixed(uint8_t control, uint16_t address, int link_width) {
  std::vector<uint8_t> f{0x10, control};
  Address(f, address, link_width);
  f.push_back(Sum(f.data() + 1, f.size() - 1));
  f.push_back(0x16);
  return f;
}

std::vector<uint8_t> EncodeVariable(uint8_t control, uint16_t address, int link_width,
                                    const std::vector<uint8_t>& asdu) {
  std::vector<uint8_t> body{control};
  Address(body, address, link_width);
  body.insert(body.end(), asdu.begin(), asdu.end());
  const uint8_t sum = Sum(body.data(), body.size());
  // L counts the control, address and ASDU octets, for example 1 + 1 + 6 = 8 for a six-octet ASDU.
  const uint8_t len = static_cast<uint8_t>(body.size());
  body.insert(body.begin(), {0x68, len, len, 0x68});
  body.push_back(sum);
  body.push_back(0x16);
  return body;
}

void FrameReader::Feed(const uint8_t* p, size_t n) { buf_.insert(buf_.end(), p, p + n); }

std::optional<Frame> FrameReader::Next() {
  const size_t aw = link_width_ == 2 ? 2 : 1;
  for (;;) {
    size_t skip = 0;
    while (skip < buf_.size() && buf_[skip] != 0x10 && buf_[skip] != 0x68) ++skip;
    if (skip > 0) {
      errors_.push_back(std::to_string(skip) + " octets outside a frame");
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(skip));
    }
    if (buf_.empty()) return std::nullopt;
    size_t len = 0, body = 0;
    if (buf_[0] == 0x10) {
      len = 4 + aw;
      body = 1;
    } else {
      if (buf_.size() < 4) return std::nullopt;
      // L must cover at least the control octet and the address.
      if (buf_[1] != buf_[2] || buf_[3] != 0x68 || buf_[1] < 1 + aw) {
        errors_.push_back("bad variable frame header " + Hex({buf_.begin(), buf_.begin() + 4}));
        // Only the start octet is dropped, so a real frame beginning inside the rejected one is
        // still found.
        buf_.erase(buf_.begin());
        continue;
      }
      // The header is four octets, then L octets, the check sum and the end octet: L 8 gives 14.
      len = buf_[1] + 6u;
      body = 4;
    }
    if (buf_.size() < len) return std::nullopt;
    std::vector<uint8_t> raw(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(len));
    if (raw[len - 1] != 0x16 || Sum(raw.data() + body, len - 2 - body) != raw[len - 2]) {
      errors_.push_back("bad end octet or check sum in " + Hex(raw));
      buf_.erase(buf_.begin());
      continue;
    }
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(len));
    Frame f;
    f.fixed = raw[0] == 0x10;
    f.control = raw[body];
    f.address = raw[body + 1];
    if (aw == 2) f.address = static_cast<uint16_t>(f.address | (raw[body + 2] << 8));
    if (!f.fixed) f.asdu.assign(raw.begin() + static_cast<std::ptrdiff_t>(body + 1 + aw), raw.end() - 2);
    f.raw = std::move(raw);
    return f;
  }
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(b, sizeof b, "%02X", bytes[i]);
    if (i) s.push_back(' ');
    s += b;
  }
  return s;
}

std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < hex.size()) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    // Takes two hex digits at a time; blanks between pairs are skipped.
    out.push_back(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    i += 2;
  }
  return out;
}

}  // namespace tamrel::test::m101
