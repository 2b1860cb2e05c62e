// Modbus master frames of device polling: the request frames of functions 01, 02, 03, 04,
// 05, 06 and 16 as RTU frames (slave address, function, data, CRC), the check of an answer
// against the request it answers, the unpacking of read answers into the 1-based register
// arrays, and the device command strings (hexadecimal texts sent instead of a register
// write).
//
// Register numbers count from 1: a request carries the number minus 1, high byte first. The
// quantity of a read is one byte (its high byte is sent as 0). On a Modbus TCP line the
// transport swaps the CRC for the MBAP header on the way out and back on the way in, so
// every answer that reaches the check is an RTU frame with its CRC.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

// Send and answer buffers of a polling line.
constexpr int kMbFrameCapacity = 600;
// Entries 1..128 of the register arrays and of the hand-over of one group read.
constexpr int kMbRegCapacity = 128;
// The longest group one read may cover.
constexpr int kMbMaxGroupRegisters = 125;
constexpr int kMbMaxGroupBits = 120;
// Commands of one command string that are sent at most.
constexpr int kMbMaxCommandParts = 10;

// REG0 / REG1 / REG4 and the hand-over array: used from index 1.
using TMbRegs = std::array<int32_t, kMbRegCapacity + 1>;

// Function code of a group read by the group's register type: 0 -> 01, 1 -> 02, 3 -> 04,
// 4 and 5 -> 03; 0 for a type that is not polled.
int ReadFunctionFor(int type_of_reg);
// Registers a value of that type occupies in a function 16 write: 1 for 0, 1, 4; 2 for 2,
// 3, 5; 0 for any other type.
int ValueTypeWidth(int value_type);

// Request frames, CRC appended.
std::string MbReadRequest(int slave, int function, int first_register, int count);
// Value 1 sends FF 00 and 0 sends 00 00; "" (nothing to send) for register number 0 or any
// other value.
std::string MbWriteCoilFC05(int slave, int reg, int value);
// The low 16 bits of the value, high byte first.
std::string MbWriteRegFC06(int slave, int reg, int value);
// The words in the order given.
std::string MbWriteRegsFC16(int slave, int reg, std::span<const uint16_t> words);
// The words of a value by value type (0 UINT16, 1 INT16, 2 UINT32 as magnitude, 3 INT32,
// 4 offset by 32768, 5 IEEE single); two-register types go low word first unless the word
// order is 2. False for another type or a value the type cannot hold after rounding.
bool MbValueWords(int value_type, int word_order, double value, std::vector<uint16_t>& words);
// Function 16 with a value; "" when MbValueWords refuses it.
std::string MbWriteValueFC16(int slave, int reg, int word_order, double value, int value_type);

// The IEEE single of a value as its bit pattern and its two 16-bit words.
struct TFloatWords {
  uint32_t bits = 0;
  uint16_t lo = 0;
  uint16_t hi = 0;
};
TFloatWords FloatWordsOf(double value);

// Outcome of an answer check: Alarm when the exchange failed; Nomer_Error holds the
// function byte of a device's exception answer as a decimal number ("131" for 83h).
struct TMbAnswerCheck {
  bool Alarm = false;
  std::string Nomer_Error;
  bool operator==(const TMbAnswerCheck&) const = default;
};
// An answer passes when it holds the request's function, its exact length and, for reads,
// the byte count the request asks for, and a good CRC; with check_address (serial and
// RTU-over-TCP lines) also the request's slave address. An exception answer (function | 80h,
// 5 octets, good CRC, matching address) fails with its function byte in Nomer_Error. No
// answer fails.
TMbAnswerCheck CheckAnswerBuff(std::string_view request, std::string_view answer,
                               bool check_address);
// The text form (the relay functions) sends and reads once more when the answer is empty or
// its second byte is neither 06 nor 16.
bool TextFormNeedsRetry(std::string_view answer);

// Unpacking of a checked answer: entries 1..count (at most kMbRegCapacity) take the bits
// (least significant first) or the words (high byte first) that follow the byte count; an
// entry the answer does not hold keeps its old value. Returns the entries written.
int UnpackBits(std::string_view answer, int count, TMbRegs& regs);
int UnpackWords(std::string_view answer, int count, TMbRegs& regs);

// A device command string: up to 10 commands separated by ';', each a run of hexadecimal
// digit pairs (upper or lower case; blanks around a command skipped; a trailing odd digit
// ignored). Once a command and its ';' are taken, a rest of fewer than 5 characters is
// dropped.
std::vector<std::string> SplitCommandText(std::string_view text);
// The octets of one command; false when it holds a character that is no hexadecimal digit.
bool HexCommandBytes(std::string_view command, std::string& bytes);
// Slave address, the octets, CRC.
std::string MbCommandFrame(int slave, std::string_view bytes);
// "" when every command of the string can be sent; else why not.
std::string CommandTextProblem(std::string_view text);

}  // namespace tamrel
