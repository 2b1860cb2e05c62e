/*
 * Turns a tag's Path and TopicName into the node identifier the library takes and packs that
 * identifier into its fixed buffer. Also converts a command text into its double, integer and
 * boolean forms, and keeps each connection's command queue. The queue uses slots 1..250 and shifts
 * the rest down on each take, so the oldest entry is always in slot 1.
 */
#include "bridges/opcua_client_tags.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "bridges/lib_text.h"
#include "core/numfmt.h"

namespace tamrel {

namespace {

// Returns -1 for any non-hexadecimal character, which makes ParseGuid reject the text.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An Integer read from a text; nothing when the text is not one (or out of range).
std::optional<int32_t> ReadInt32(std::string_view text) {
  long long v = 0;
  // Out-of-range values fail instead of wrapping: "3000000000" gives nothing.
  if (!ParseInteger(text, v) || v < std::numeric_limits<int32_t>::min() ||
      v > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return static_cast<int32_t>(v);
}

}  // namespace

std::optional<TGUID> ParseGuid(std::string_view s) {
  // Positions of the dashes in "{8-4-4-4-12}".
  if (s.size() != 38 || s.front() != '{' || s.back() != '}') return std::nullopt;
  uint8_t b[16];
  size_t at = 1;
  for (int i = 0; i < 16; ++i) {
    // After 8 digits from position 1 the dash is at 9, then one after every 4 digits (14, 19, 24);
    // the last 12 digits end at 37.
    if (at == 9 || at == 14 || at == 19 || at == 24) {
      if (s[at] != '-') return std::nullopt;
      ++at;
    }
    const int hi = Hex(s[at]), lo = Hex(s[at + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[i] = static_cast<uint8_t>(hi * 16 + lo);
    at += 2;
  }
  if (at != 37) return std::nullopt;
  TGUID g;
  // Bytes are read in text order, so "{01020304-..." gives D1 = 0x01020304.
  g.D1 = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  g.D2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
  g.D3 = static_cast<uint16_t>((b[6] << 8) | b[7]);
  std::copy(b + 8, b + 16, g.D4.begin());
  return g;
}

std::array<uint8_t, 16> GuidBytes(const TGUID& g) {
  std::array<uint8_t, 16> b{};
  b[0] = static_cast<uint8_t>(g.D1 >> 24);
  b[1] = static_cast<uint8_t>(g.D1 >> 16);
  b[2] = static_cast<uint8_t>(g.D1 >> 8);
  b[3] = static_cast<uint8_t>(g.D1);
  b[4] = static_cast<uint8_t>(g.D2 >> 8);
  b[5] = static_cast<uint8_t>(g.D2);
  b[6] = static_cast<uint8_t>(g.D3 >> 8);
  b[7] = static_cast<uint8_t>(g.D3);
  std::copy(g.D4.begin(), g.D4.end(), b.begin() + 8);
  return b;
}

bool ParseUaNode(std::string_view path, std::string_view topic, TUA_tag_th& tag) {
  // A Path that is not an integer gives namespace 1.
  tag.namespaceIndex = ReadInt32(path).value_or(1);
  if (topic.substr(0, 2) == "n=") {
    tag.UA_NODEIDTYPE = kUaIdNumeric;
    // "n=abc" still counts as numeric, with identifier 0.
    tag.nodeId_numeric = ReadInt32(topic.substr(2)).value_or(0);
    return true;
  }
  tag.nodeId_identifier_string = std::string(topic);
  if (!topic.empty() && topic.front() == '{') {
    const std::optional<TGUID> g = ParseGuid(topic);
    // A malformed GUID returns false with the text already stored and the kind left unchanged.
    if (!g) return false;
    tag.UA_NODEIDTYPE = kUaIdGuid;
    tag.MyGUID = *g;
    return true;
  }
  tag.UA_NODEIDTYPE = kUaIdText;
  return true;
}

UaIdBuffer::UaIdBuffer(const TUA_tag_th& tag) {
  const LibText text(tag.nodeId_identifier_string, kUaCliTextSize);
  std::copy(text.data(), text.data() + kUaCliTextSize, bytes.begin());
  length = text.Length();
  // For a GUID, the 16 bytes overwrite the start of the text while length keeps the text's length.
  if (tag.UA_NODEIDTYPE == kUaIdGuid) {
    const std::array<uint8_t, 16> g = GuidBytes(tag.MyGUID);
    std::copy(g.begin(), g.end(), bytes.begin());
  }
}

TUaWriteEntry UaWriteValues(std::string_view text) {
  TUaWriteEntry e;
  const double v = ParseNumber(text).value_or(0.0);
  e.New_zn_double = v;
  // "-2.7" gives -2 and false, while "1.9" gives 1 and true; "1e12" is held at the Integer
  // maximum.
  const double t = std::trunc(v);
  // Truncation towards zero, held within the Integer range.
  e.New_zn_int = t <= std::numeric_limits<int32_t>::min()   ? std::numeric_limits<int32_t>::min()
                 : t >= std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                            : static_cast<int32_t>(t);
  e.New_zn_bool = t == 1;
  return e;
}

bool TUaWriteQueue::Add(const TUaWriteEntry& e) {
  std::lock_guard<std::mutex> g(mu_);
  if (count_ >= kUaWriteQueueSize) return false;
  // The pre-increment puts the first entry in slot 1, leaving slot 0 unused.
  buf_[static_cast<size_t>(++count_)] = e;
  return true;
}

bool TUaWriteQueue::TakeOldest(TUaWriteEntry& e, int* left) {
  std::lock_guard<std::mutex> g(mu_);
  if (left) *left = count_;
  if (count_ <= 0) return false;
  e = buf_[1];
  // With 3 waiting, slots 2 and 3 move to 1 and 2 and the count becomes 2.
  std::move(buf_.begin() + 2, buf_.begin() + count_ + 1, buf_.begin() + 1);
  --count_;
  return true;
}

int TUaWriteQueue::Count() const {
  std::lock_guard<std::mutex> g(mu_);
  return count_;
}

int TUaWriteQueue::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  const int was = count_;
  // Only the count is reset; later Adds overwrite the old slots.
  count_ = 0;
  return was;
}

}  // namespace tamrel
