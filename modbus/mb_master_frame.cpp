/*
 * Builds the RTU requests of a polling line and checks and unpacks their answers. Each register
 * builder starts from Head and ends in WithCrc, so its output goes to the line as is; value writes
 * pass through MbValueWords and then MbWriteRegsFC16. CheckAnswerBuff measures an answer against
 * the ExpectedLength of its request, and UnpackBits and UnpackWords copy the data octets into the
 * 1-based arrays. Command strings are split on ';', decoded from hex and wrapped with the slave
 * address and CRC.
 */
#include "modbus/mb_master_frame.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "core/numfmt.h"
#include "modbus/mb_frame.h"

namespace tamrel {

namespace {

uint8_t Octet(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// Slave address, function, register address (number - 1), high byte first.
std::string Head(int slave, int function, int reg) {
  // Register number 1 goes out as address 0; number 0 wraps to 0xFFFF through the mask.
  const int a = (reg - 1) & 0xFFFF;
  return std::string{static_cast<char>(slave & 0xFF), static_cast<char>(function & 0xFF),
                     static_cast<char>(a >> 8), static_cast<char>(a & 0xFF)};
}

std::string WithCrc(std::string frame) {
  frame += ModbusCRC16(frame);
  return frame;
}

void PutWord(std::string& s, uint16_t w) {
  s += static_cast<char>(w >> 8);
  s += static_cast<char>(w & 0xFF);
}

// Length of the answer a request expects (CRC included); 0 when the request's function has
// no fixed answer.
size_t ExpectedLength(std::string_view request) {
  const int fn = Octet(request, 1);
  const int count = request.size() >= 6 ? Octet(request, 4) * 256 + Octet(request, 5) : 0;
  switch (fn) {
    case 1:
    // Address, function, byte count and the two CRC octets make 5: 10 coils add 2 data octets (7
    // in all), 3 registers add 6 (11).
    case 2: return 5 + static_cast<size_t>((count + 7) / 8);
    case 3:
    case 4: return 5 + 2 * static_cast<size_t>(count);
    case 5:
    case 6:
    // Answers to 05, 06 and 16 echo the register address and value or quantity: 8 octets.
    case 16: return 8;
    default: return 0;
  }
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int ReadFunctionFor(int type_of_reg) {
  switch (type_of_reg) {
    case 0: return 1;
    case 1: return 2;
    case 3: return 4;
    case 4:
    case 5: return 3;
    default: return 0;
  }
}

int ValueTypeWidth(int value_type) {
  switch (value_type) {
    case 0:
    case 1:
    case 4: return 1;
    case 2:
    case 3:
    case 5: return 2;
    default: return 0;
  }
}

std::string MbReadRequest(int slave, int function, int first_register, int count) {
  std::string f = Head(slave, function, first_register);
  f += '\0';
  // Only the low byte of count is sent, so a count of 300 asks for 44.
  f += static_cast<char>(count & 0xFF);
  return WithCrc(std::move(f));
}

std::string MbWriteCoilFC05(int slave, int reg, int value) {
  if (reg == 0 || (value != 0 && value != 1)) return {};
  std::string f = Head(slave, 5, reg);
  f += static_cast<char>(value ? 0xFF : 0x00);
  f += '\0';
  return WithCrc(std::move(f));
}

std::string MbWriteRegFC06(int slave, int reg, int value) {
  std::string f = Head(slave, 6, reg);
  PutWord(f, static_cast<uint16_t>(value & 0xFFFF));
  return WithCrc(std::move(f));
}

std::string MbWriteRegsFC16(int slave, int reg, std::span<const uint16_t> words) {
  std::string f = Head(slave, 16, reg);
  f += '\0';
  f += static_cast<char>(words.size() & 0xFF);
  // The byte count is one octet, twice the word count; TMbMaster::WriteRegsFC16 passes at most 6
  // words and MbWriteValueFC16 at most 2.
  f += static_cast<char>((2 * words.size()) & 0xFF);
  for (uint16_t w : words) PutWord(f, w);
  return WithCrc(std::move(f));
}

TFloatWords FloatWordsOf(double value) {
  TFloatWords r;
  const float f = static_cast<float>(value);
  std::memcpy(&r.bits, &f, sizeof r.bits);
  r.lo = static_cast<uint16_t>(r.bits & 0xFFFF);
  r.hi = static_cast<uint16_t>(r.bits >> 16);
  return r;
}

bool MbValueWords(int value_type, int word_order, double value, std::vector<uint16_t>& words) {
  words.clear();
  long long r = 0;
  uint32_t pair = 0;
  switch (value_type) {
    case 0:
      if (!RoundHalfEven(value, 0, 65535, r)) return false;
      words.push_back(static_cast<uint16_t>(r));
      return true;
    case 1:
    case 4:
      if (!RoundHalfEven(value, -32768, 32767, r)) return false;
      // Type 4 sends value + 32768 (-32768 -> 0, 32767 -> 65535); type 1 sends two's complement,
      // so -1 -> 0xFFFF.
      words.push_back(static_cast<uint16_t>(value_type == 4 ? r + 32768 : r & 0xFFFF));
      return true;
    case 2:
      if (!RoundHalfEven(value, -4294967295LL, 4294967295LL, r)) return false;
      // Magnitude only: -5 and 5 give the same two words.
      pair = static_cast<uint32_t>(r < 0 ? -r : r);
      break;
    case 3:
      if (!RoundHalfEven(value, INT32_MIN, INT32_MAX, r)) return false;
      pair = static_cast<uint32_t>(static_cast<int32_t>(r));
      break;
    case 5:
      if (!std::isfinite(value) || std::fabs(value) > FLT_MAX) return false;
      pair = FloatWordsOf(value).bits;
      break;
    default:
      return false;
  }
  const uint16_t lo = static_cast<uint16_t>(pair & 0xFFFF), hi = static_cast<uint16_t>(pair >> 16);
  // Any word order other than 2, 0 included, puts the low word first.
  if (word_order == 2) words = {hi, lo};
  else words = {lo, hi};
  return true;
}

std::string MbWriteValueFC16(int slave, int reg, int word_order, double value, int value_type) {
  std::vector<uint16_t> words;
  if (!MbValueWords(value_type, word_order, value, words)) return {};
  return MbWriteRegsFC16(slave, reg, words);
}

TMbAnswerCheck CheckAnswerBuff(std::string_view request, std::string_view answer,
                               bool check_address) {
  TMbAnswerCheck r;
  r.Alarm = true;
  // No answer, or a single octet, fails with Nomer_Error left empty.
  if (answer.size() < 2 || request.size() < 2) return r;
  const bool address_ok = !check_address || Octet(answer, 0) == Octet(request, 0);
  const int fn = Octet(request, 1);
  const int got = Octet(answer, 1);
  // Exception answers stop here with Alarm set, even when their length or CRC is wrong, so they
  // never reach the normal checks.
  if (got == (fn | 0x80)) {
    if (answer.size() == 5 && address_ok && CheckModbusCRC(answer)) r.Nomer_Error = std::to_string(got);
    return r;
  }
  if (got != fn || !address_ok || !CheckModbusCRC(answer)) return r;
  const size_t expected = ExpectedLength(request);
  if (expected != 0) {
    if (answer.size() != expected) return r;
    // Reads must also carry a byte count matching the data length: 10 coils expect 7 octets with
    // byte count 2.
    if (fn <= 4 && Octet(answer, 2) != expected - 5) return r;
  }
  r.Alarm = false;
  return r;
}

bool TextFormNeedsRetry(std::string_view answer) {
  // Looks only at the function byte; address and CRC are left to CheckAnswerBuff.
  return answer.size() < 2 || (Octet(answer, 1) != 6 && Octet(answer, 1) != 16);
}

int UnpackBits(std::string_view answer, int count, TMbRegs& regs) {
  // Data octets lie between the byte count and the CRC.
  const size_t data_end = answer.size() >= 2 ? answer.size() - 2 : 0;
  int k = 0;
  for (; k < count && k < kMbRegCapacity; ++k) {
    // Bit k lies in data octet k/8 at bit k%8: coil 10 (k = 9) is bit 1 of octet 4.
    const size_t i = 3 + static_cast<size_t>(k / 8);
    // The CRC is never read as data: an answer of 5 octets has data_end 3 and writes no entry.
    if (i >= data_end) break;
    regs[static_cast<size_t>(k) + 1] = (Octet(answer, i) >> (k % 8)) & 1;
  }
  return k;
}

int UnpackWords(std::string_view answer, int count, TMbRegs& regs) {
  const size_t data_end = answer.size() >= 2 ? answer.size() - 2 : 0;
  int k = 0;
  for (; k < count && k < kMbRegCapacity; ++k) {
    const size_t i = 3 + 2 * static_cast<size_t>(k);
    // Both octets of word k, at 3 + 2k and 4 + 2k, must lie before the CRC.
    if (i + 1 >= data_end) break;
    regs[static_cast<size_t>(k) + 1] = Octet(answer, i) * 256 + Octet(answer, i + 1);
  }
  return k;
}

std::vector<std::string> SplitCommandText(std::string_view text) {
  std::vector<std::string> parts;
  std::string_view rest = text;
  while (!rest.empty() && static_cast<int>(parts.size()) < kMbMaxCommandParts) {
    const size_t semi = rest.find(';');
    parts.emplace_back(TrimBlanks(rest.substr(0, semi)));
    // A last part with no ';' is kept whole, however short.
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
    // A rest of fewer than 5 characters, once the part and its ';' are taken, is dropped.
    if (rest.size() < 5) break;
  }
  return parts;
}

bool HexCommandBytes(std::string_view command, std::string& bytes) {
  bytes.clear();
  // Every character is checked before any octet is built, so a failure leaves bytes empty.
  for (char c : command)
    if (HexDigit(c) < 0) return false;
  // An odd final digit is skipped: "0A1" gives the one octet 0x0A.
  for (size_t i = 0; i + 1 < command.size(); i += 2)
    bytes += static_cast<char>(HexDigit(command[i]) * 16 + HexDigit(command[i + 1]));
  return true;
}

std::string MbCommandFrame(int slave, std::string_view bytes) {
  std::string f(1, static_cast<char>(slave & 0xFF));
  f += bytes;
  return WithCrc(std::move(f));
}

std::string CommandTextProblem(std::string_view text) {
  std::string bytes;
  // The first bad part decides the message; an empty text has no parts and passes.
  for (const std::string& part : SplitCommandText(text)) {
    if (!HexCommandBytes(part, bytes)) return "не шестнадцатеричная команда \"" + part + "\"";
    // Address octet, command and 2 CRC octets must fit in 600, so a command may hold up to 597
    // octets.
    if (1 + bytes.size() + 2 > static_cast<size_t>(kMbFrameCapacity))
      return "команда длиннее " + std::to_string(kMbFrameCapacity) + " байт";
  }
  return {};
}

}  // namespace tamrel
