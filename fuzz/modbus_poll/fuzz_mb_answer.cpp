// The master's answer check and unpackers on arbitrary answers. The first octets pick the
// request (function, first register, count) and the line kind; the rest is the answer. An
// answer that passes must have exactly the length and byte count the request asks for, and
// unpacking never goes past the answer or the register arrays. The same bytes as a Modbus TCP
// answer are unwrapped only when their header pairs them with the request.
#include <cstddef>
#include <cstdint>
#include <string>

#include "modbus/mb_frame.h"
#include "modbus/mb_master_frame.h"
#include "modbus/mb_poll_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tamrel;
  if (size < 4) return 0;
  static const int kFunctions[] = {1, 2, 3, 4, 5, 6, 16};
  const int fn = kFunctions[data[0] % 7];
  const int slave = data[1];
  const int count = data[2] % 130;
  const bool check_address = data[3] & 1;
  const std::string answer(reinterpret_cast<const char*>(data) + 4, size - 4);
  std::string request;
  switch (fn) {
    case 5: request = MbWriteCoilFC05(slave, count + 1, data[3] >> 7); break;
    case 6: request = MbWriteRegFC06(slave, count + 1, data[3]); break;
    case 16: request = MbWriteValueFC16(slave, count + 1, data[3] >> 6, count * 1000.5, data[3] % 6); break;
    default: request = MbReadRequest(slave, fn, 1, count); break;
  }
  if (request.empty()) return 0;
  const TMbAnswerCheck c = CheckAnswerBuff(request, answer, check_address);
  if (!c.Alarm) {
    if (!CheckModbusCRC(answer) || static_cast<uint8_t>(answer[1]) != fn) __builtin_trap();
    if (check_address && static_cast<uint8_t>(answer[0]) != slave) __builtin_trap();
    size_t want = 8;
    if (fn == 1 || fn == 2) want = 5 + static_cast<size_t>((count + 7) / 8);
    if (fn == 3 || fn == 4) want = 5 + 2 * static_cast<size_t>(count);
    if (answer.size() != want) __builtin_trap();
  }
  if (!c.Nomer_Error.empty() && (!c.Alarm || answer.size() != 5)) __builtin_trap();
  // The unpackers on any answer and any count stay inside both.
  TMbRegs regs{};
  const int want_count = data[3] * 3;
  if (UnpackBits(answer, want_count, regs) > kMbRegCapacity) __builtin_trap();
  if (UnpackWords(answer, want_count, regs) > kMbRegCapacity) __builtin_trap();
  for (size_t i = 1; i < regs.size(); ++i)
    if (regs[i] < 0 || regs[i] > 0xFFFF) __builtin_trap();
  CommandTextProblem(answer);
  const std::string rtu = UnwrapMbap(answer, data[1]);
  if (!rtu.empty() && (rtu.size() + 4 != answer.size() || static_cast<uint8_t>(answer[1]) != data[1] ||
                       !CheckModbusCRC(rtu)))
    __builtin_trap();
  return 0;
}
