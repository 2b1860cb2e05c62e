/*
 * Carries out TMbMaster's requests: each public function builds its frame with the mb_master_frame
 * builders and hands it to Read, Write or WriteStr, which exchange it on the line and pass the
 * answer to Judge. Judge copies CheckAnswerBuff's Alarm and Nomer_Error into the object, so both
 * describe the last judged exchange. Read answers are unpacked into REG0, REG1 or REG4 only after
 * they pass.
 */
#include "modbus/mb_master.h"

#include <algorithm>

namespace tamrel {

bool TMbMaster::Judge(const std::string& frame, const std::string& answer) {
  // While the line is stopping nothing is judged: Alarm and Nomer_Error keep the previous
  // exchange's values.
  if (line_.Terminated()) return false;
  const TMbAnswerCheck c = CheckAnswerBuff(frame, answer, line_.ChecksSlaveAddress());
  Alarm = c.Alarm;
  Nomer_Error = c.Nomer_Error;
  return !c.Alarm;
}

bool TMbMaster::Read(const std::string& frame, std::string& answer) {
  if (!line_.OpenLine()) {
    Alarm = true;
    return false;
  }
  answer = line_.ExchangeBuff(frame);
  return Judge(frame, answer);
}

void TMbMaster::ReadCoilsFC01(int slave, int first_register, int count) {
  std::string a;
  if (Read(MbReadRequest(slave, 1, first_register, count), a)) UnpackBits(a, count, REG0);
}

void TMbMaster::ReadInputsFC02(int slave, int first_register, int count) {
  std::string a;
  if (Read(MbReadRequest(slave, 2, first_register, count), a)) UnpackBits(a, count, REG1);
}

void TMbMaster::ReadRegistersFC03FC04(int slave, int type_of_reg, int first_register, int count) {
  std::string a;
  // Only type 3 selects 04; every other type, even one ReadFunctionFor maps to 0, reads with 03.
  const int fn = type_of_reg == 3 ? 4 : 3;
  if (Read(MbReadRequest(slave, fn, first_register, count), a)) UnpackWords(a, count, REG4);
}

bool TMbMaster::ReadRegsToBuf(int slave, int first_register, int count) {
  std::string a;
  if (!Read(MbReadRequest(slave, 3, first_register, count), a)) return false;
  UnpackWords(a, count, REG4);
  return true;
}

bool TMbMaster::Write(const std::string& frame, bool clears_alarm) {
  // An empty frame from a builder that refused its arguments sends nothing and returns false.
  if (frame.empty() || !line_.OpenLine()) return false;
  std::string answer = line_.ExchangeBuff(frame);
  // On a TCP line an empty answer is judged at once and fails.
  if (answer.empty() && line_.SerialLine()) answer = line_.ExchangeBuff(frame);
  const bool ok = Judge(frame, answer);
  if (clears_alarm) Alarm = false;
  return ok;
}

bool TMbMaster::WriteCoilFC05(int slave, int reg, int value) {
  return Write(MbWriteCoilFC05(slave, reg, value), false);
}

bool TMbMaster::WriteRegFC06(int slave, int reg, int value) {
  return Write(MbWriteRegFC06(slave, reg, value), true);
}

bool TMbMaster::WriteValueFC16Buf(int slave, int reg, int word_order, double value,
                                  int value_type) {
  return Write(MbWriteValueFC16(slave, reg, word_order, value, value_type), true);
}

bool TMbMaster::WriteStr(const std::string& frame) {
  sr = line_.ExchangeStr(frame);
  if (TextFormNeedsRetry(sr)) sr = line_.ExchangeStr(frame);
  const bool ok = Judge(frame, sr);
  // Text-form writes clear Alarm after every check, on any line.
  Alarm = false;
  return ok;
}

bool TMbMaster::WriteRegsFC16(int slave, int reg, std::span<const uint16_t> words) {
  // Words beyond the first 6 are not sent.
  return WriteStr(MbWriteRegsFC16(slave, reg, words.first(std::min<size_t>(words.size(), 6))));
}

bool TMbMaster::WriteRegFC06Str(int slave, int reg, int value) {
  return WriteStr(MbWriteRegFC06(slave, reg, value));
}

}  // namespace tamrel
