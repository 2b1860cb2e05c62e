/*
 * Answers Modbus RTU requests from the shared coil, input and register images. MbTagIndex maps
 * coil and register addresses to the tags a write must command. Reads copy image values into the
 * answer. Writes store into the image, send each indexed tag's decoded value to the command entry,
 * and then echo the request or answer exception 06 if any command failed.
 */
#include "modbus/mb_process.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "core/numfmt.h"
#include "modbus/mb_images.h"

namespace tamrel {

void MbTagIndex::Add(int type_reg, int address, MbWriteTarget target) {
  // Addresses outside the image and register types other than 0 (coils) and 4 (holding registers)
  // are dropped without notice.
  if (address < 0 || address >= kMbImageSize) return;
  Table* t = type_reg == 0 ? &coils_ : type_reg == 4 ? &regs_ : nullptr;
  if (!t) return;
  t->addresses.push_back(address);
  t->targets.push_back(std::move(target));
}

void MbTagIndex::Finish() {
  // Find uses equal_range, so Finish must run after the last Add and before any lookup.
  coils_.Sort();
  regs_.Sort();
}

void MbTagIndex::Table::Sort() {
  // The index permutation moves addresses and targets together, keeping the two vectors aligned.
  std::vector<size_t> order(targets.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Stable: tags at one address stay in table order.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return addresses[a] < addresses[b]; });
  std::vector<int> a2;
  std::vector<MbWriteTarget> t2;
  a2.reserve(order.size());
  t2.reserve(order.size());
  for (size_t i : order) {
    a2.push_back(addresses[i]);
    t2.push_back(std::move(targets[i]));
  }
  addresses = std::move(a2);
  targets = std::move(t2);
}

std::span<const MbWriteTarget> MbTagIndex::Table::Find(int address) const {
  auto [lo, hi] = std::equal_range(addresses.begin(), addresses.end(), address);
  const size_t b = static_cast<size_t>(lo - addresses.begin());
  const size_t e = static_cast<size_t>(hi - addresses.begin());
  // An address with no tags gives an empty span; the span points into targets and stays valid only
  // until the next Add or Sort.
  return std::span<const MbWriteTarget>(targets.data() + b, e - b);
}

namespace {

uint16_t Swap16(uint16_t w) { return static_cast<uint16_t>((w >> 8) | (w << 8)); }

std::string WithCrc(std::string frame) {
  frame += ModbusCRC16(frame);
  return frame;
}

std::string Exception(int address, int function, int code) {
  std::string r;
  r += static_cast<char>(address);
  // The exception answer is the address, the function with bit 7 set (3 becomes 0x83), the code
  // and the CRC.
  r += static_cast<char>((function | 0x80) & 0xFF);
  r += static_cast<char>(code);
  return WithCrc(std::move(r));
}

std::string FloatText(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return FormatNumber(static_cast<double>(f));
}

// False when the command entry did not carry the command out.
bool Command(const MbProcessEnv& env, const std::string& perem, const std::string& text) {
  // No command entry or an empty text counts as done, so a value that cannot be decoded never
  // fails a write.
  return !env.command || text.empty() || env.command(perem, text);
}

// The answer to a write: its echo, or exception 06 when a command it made was not carried
// out, so that the master does not take the write for done.
std::string WriteReply(bool done, int address, int function, std::string echo) {
  return done ? WithCrc(std::move(echo)) : Exception(address, function, kMbServerDeviceBusy);
}

}  // namespace

std::string MbDecodeForCommand(int type4, bool from_fc6, int32_t reg0, int32_t reg1) {
  const uint16_t w0 = static_cast<uint16_t>(reg0), w1 = static_cast<uint16_t>(reg1);
  switch (type4) {
    case 0: return std::to_string(w0);
    case 1: return std::to_string(static_cast<int16_t>(w0));
    // Type 4 is offset by 32768: 0 gives -32768 and 32768 gives 0.
    case 4: return std::to_string(static_cast<int>(w0) - 32768);
    default: break;
  }
  // A single register written by function 6 cannot fill a two-register type, so these types get ""
  // and no command.
  if (from_fc6) return {};
  switch (type4) {
    // w0 is the low word: w0=1 and w1=2 give 131073.
    case 2: return std::to_string(static_cast<uint32_t>(w0) + 65536u * w1);
    case 3: return std::to_string(static_cast<int32_t>((static_cast<uint32_t>(w1) << 16) | w0));
    case 5: return FloatText((static_cast<uint32_t>(w1) << 16) | w0);
    // Both words are byte-swapped and w0 becomes the high half: w0=0x803F and w1=0 give the bits
    // 0x3F800000, the float 1.
    case 6: return FloatText((static_cast<uint32_t>(Swap16(w0)) << 16) | Swap16(w1));
    default: return {};
  }
}

std::string ProcessModbusRequest(const MbProcessEnv& env, std::string_view request) {
  MbRequestHeader h;
  ParseModbusRequest(request, h);
  if (request.size() >= 2) {
    // The raw first two bytes take precedence over whatever ParseModbusRequest put into address
    // and function.
    h.address = static_cast<unsigned char>(request[0]);
    h.function = static_cast<unsigned char>(request[1]);
  }
  return ProcessModbusRequest(env, request, h.address, h.function, h.count, h.start);
}

std::string ProcessModbusRequest(const MbProcessEnv& env, std::string_view request, int address,
                                 int function, int count, int start) {
  if (request.empty()) return {};
  // The address in the answer always comes from the request's first byte, whatever the caller
  // passed.
  address = static_cast<unsigned char>(request[0]);
  auto byte = [&](size_t i) { return static_cast<unsigned char>(request[i]); };
  switch (function) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 16: break;
    default: return {};  // unknown function codes are not answered
  }
  // Eight bytes are the address, the function, four bytes of start and count or value, and the
  // CRC.
  if (request.size() < 8) return Exception(address, function, kMbIllegalDataValue);

  std::string r;
  r += static_cast<char>(address);
  r += static_cast<char>(function);
  switch (function) {
    case 3:
    case 4: {
      if (count < 1 || count > kMbMaxReadRegs) return Exception(address, function, kMbIllegalDataValue);
      // Functions 3 and 4 both read the same register image.
      if (start + count > kMbImageSize) return Exception(address, function, kMbIllegalDataAddress);
      r += static_cast<char>(2 * count);
      for (int a = start; a < start + count; ++a) {
        const uint16_t w = static_cast<uint16_t>(MbReg(a));
        r += static_cast<char>(w >> 8);
        r += static_cast<char>(w & 0xFF);
      }
      return WithCrc(std::move(r));
    }
    case 1:
    case 2: {
      if (count < 1 || count > kMbMaxReadBits) return Exception(address, function, kMbIllegalDataValue);
      if (start + count > kMbImageSize) return Exception(address, function, kMbIllegalDataAddress);
      // Bits are packed least significant first, so count 10 gives 2 bytes, and the second byte
      // holds bits 8 and 9 in its two lowest bits.
      const int nbytes = (count + 7) / 8;
      r += static_cast<char>(nbytes);
      for (int k = 0; k < nbytes; ++k) {
        unsigned char b = 0;
        for (int j = 0; j < 8; ++j) {
          const int i = 8 * k + j;
          if (i >= count) break;
          const uint8_t v = function == 1 ? MbCoil(start + i) : MbInput(start + i);
          if (v) b |= static_cast<unsigned char>(1u << j);
        }
        r += static_cast<char>(b);
      }
      return WithCrc(std::move(r));
    }
    case 5: {
      const int value = count;
      if (value != 0xFF00 && value != 0x0000) return Exception(address, function, kMbIllegalDataValue);
      MbSetCoil(start, value == 0xFF00 ? 1 : 0);
      // The text comes from the coil as the image now holds it, after the write.
      const std::string text = MbCoil(start) ? "True" : "False";
      bool done = true;
      if (env.index)
        for (const auto& t : env.index->Coils(start)) done = Command(env, t.perem, text) && done;
      return WriteReply(done, address, function, std::string(request.substr(0, 6)));
    }
    case 6: {
      const int value = count;
      MbSetReg(start, value);
      // Every tag gets the value the master wrote, even when a command (or a fan-out on
      // another thread) has changed the register since.
      bool done = true;
      if (env.index)
        for (const auto& t : env.index->Regs(start))
          done = Command(env, t.perem, MbDecodeForCommand(t.type4, true, value, 0)) && done;
      return WriteReply(done, address, function, std::string(request.substr(0, 6)));
    }
    case 16: {
      if (request.size() < 9) return Exception(address, function, kMbIllegalDataValue);
      // Byte 6 must equal the data length, and the frame holds 7 header bytes, the data and the
      // CRC: count 2 needs byte 6 = 4 and at least 13 bytes.
      if (count < 1 || count > kMbMaxWriteRegs || byte(6) != 2 * count ||
          request.size() < static_cast<size_t>(2 * count + 9))
        return Exception(address, function, kMbIllegalDataValue);
      if (start + count > kMbImageSize) return Exception(address, function, kMbIllegalDataAddress);
      for (int i = 0; i < count; ++i)
        MbSetReg(start + i, byte(7 + 2 * i) * 256 + byte(8 + 2 * i));
      bool done = true;
      if (env.index) {
        for (int i = 0; i < count; ++i) {
          const int a = start + i;
          for (const auto& t : env.index->Regs(a)) {
            const bool two = MbEncodingWidth(t.type4) == 2;
            // A two-register tag is commanded only at an even offset in the write and only when
            // its second register lies inside the image. For a write of 4 registers at 100, a tag
            // at 100 uses 100 and 101, a tag at 101 is skipped, and a tag at 102 uses 102 and 103.
            if (two && (i % 2 != 0 || a + 1 >= kMbImageSize)) continue;
            done = Command(env, t.perem, MbDecodeForCommand(t.type4, false, MbReg(a), two ? MbReg(a + 1) : 0)) &&
                   done;
          }
        }
      }
      // The function 16 answer is the address, the function, the start and the count, followed by
      // the CRC.
      r += request.substr(2, 4);
      return WriteReply(done, address, function, std::move(r));
    }
  }
  return {};
}

}  // namespace tamrel
