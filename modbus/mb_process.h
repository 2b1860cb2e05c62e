// The slave's request processor: reads the images for functions 1-4, stores into them for
// functions 5, 6 and 16 and passes every write on to the tags at the written address.
#pragma once
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "modbus/mb_frame.h"

namespace tamrel {

// One tag that a write at its address reaches.
struct MbWriteTarget {
  int tag = 0;  // tag number
  int type4 = 0;  // MB_Type4xxxx (registers only)
  std::string perem;  // tag name for the command entry
};

// Address -> tags, in table order, for coils (MB_TypeReg 0) and registers (MB_TypeReg 4).
class MbTagIndex {
 public:
  // Adds a tag; tags are added in table order, then Finish() is called once.
  void Add(int type_reg, int address, MbWriteTarget target);
  void Finish();
  std::span<const MbWriteTarget> Coils(int address) const { return coils_.Find(address); }
  std::span<const MbWriteTarget> Regs(int address) const { return regs_.Find(address); }
  size_t Size() const { return coils_.targets.size() + regs_.targets.size(); }

 private:
  struct Table {
    std::vector<int> addresses;  // parallel to targets, ascending after Finish()
    std::vector<MbWriteTarget> targets;
    std::span<const MbWriteTarget> Find(int address) const;
    void Sort();
  };
  Table coils_, regs_;
};

// The command entry the processor hands each write to: tag name and value text; false when
// the command was not carried out.
using MbCommandFn = std::function<bool(const std::string& perem, const std::string& text)>;

struct MbProcessEnv {
  const MbTagIndex* index = nullptr;
  MbCommandFn command;
};

// Modbus exception codes the slave sends.
constexpr int kMbIllegalDataAddress = 2;
constexpr int kMbIllegalDataValue = 3;
constexpr int kMbServerDeviceBusy = 6;  // a write that the command entry did not carry out

// Bounds of one request.
constexpr int kMbMaxReadBits = 2000;
constexpr int kMbMaxReadRegs = 125;
constexpr int kMbMaxWriteRegs = 123;

// Reply to an RTU request frame (address, function, data, CRC); "" when nothing is sent.
// address, function, count and start come from ParseModbusRequest.
std::string ProcessModbusRequest(const MbProcessEnv& env, std::string_view request, int address,
                                 int function, int count, int start);
// Parses and processes in one step.
std::string ProcessModbusRequest(const MbProcessEnv& env, std::string_view request);

// The value text a function-6 (from_fc6) or function-16 write passes to a tag of encoding
// type4, from the registers at its address and the next one; "" when nothing is passed.
std::string MbDecodeForCommand(int type4, bool from_fc6, int32_t reg0, int32_t reg1);

}  // namespace tamrel
