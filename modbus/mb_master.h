// The Modbus master exchanges of a polling line: each request is built, sent on the line,
// its answer checked and, for reads, unpacked into the line's register arrays. The line
// itself (serial port or TCP, transparent relay, MBAP framing) is given as an interface.
#pragma once
#include <span>
#include <string>

#include "modbus/mb_master_frame.h"

namespace tamrel {

// The transport of a polling line, for the device now served.
class IMbMasterLine {
 public:
  virtual ~IMbMasterLine() = default;
  // Opens and sets up the line for the device; false when either fails.
  virtual bool OpenLine() = 0;
  // Buffer form: the frame out, the answer back ("" when none came).
  virtual std::string ExchangeBuff(const std::string& frame) = 0;
  // Text form, used by the relay functions.
  virtual std::string ExchangeStr(const std::string& frame) = 0;
  virtual bool SerialLine() const = 0;
  // Serial and RTU-over-TCP lines: answers must carry the request's slave address.
  virtual bool ChecksSlaveAddress() const = 0;
  // The line's thread is asked to end: answers are no longer judged.
  virtual bool Terminated() const = 0;
};

// The request functions and the state they leave: Alarm (the outcome of the last exchange),
// Nomer_Error (the exception function byte of the last answer, "" when none) and the arrays
// of the last reads (from index 1; entries an answer does not supply keep their values).
class TMbMaster {
 public:
  explicit TMbMaster(IMbMasterLine& line) : line_(line) {}

  bool Alarm = false;
  std::string Nomer_Error;
  TMbRegs REG0{};  // coils
  TMbRegs REG1{};  // discrete inputs
  TMbRegs REG4{};  // register words
  std::string sr;  // answer of the last text-form exchange

  // Reads: a line that cannot be opened sets Alarm and sends nothing.
  void ReadCoilsFC01(int slave, int first_register, int count);
  void ReadInputsFC02(int slave, int first_register, int count);
  // Function 04 for register type 3, else 03.
  void ReadRegistersFC03FC04(int slave, int type_of_reg, int first_register, int count);
  // Function 03 into REG4; true only when the answer came and passed its check (a stop
  // request during the exchange leaves Alarm as it was and gives false).
  bool ReadRegsToBuf(int slave, int first_register, int count);

  // Writes: true when the answer passed its check. A line that cannot be opened leaves Alarm
  // as it was; on a serial line a write that got no answer is sent once more. Functions 06
  // and 16 clear Alarm after their check; function 05 leaves the check's result.
  bool WriteCoilFC05(int slave, int reg, int value);
  bool WriteRegFC06(int slave, int reg, int value);
  bool WriteValueFC16Buf(int slave, int reg, int word_order, double value, int value_type);
  // Text form (relay functions): sent once more when the answer is empty or holds neither
  // function 06 nor 16, on any line.
  bool WriteRegsFC16(int slave, int reg, std::span<const uint16_t> words);
  bool WriteRegFC06Str(int slave, int reg, int value);

 private:
  // Sends a read; true when its answer (left in `answer`) passed the check.
  bool Read(const std::string& frame, std::string& answer);
  bool Write(const std::string& frame, bool clears_alarm);
  bool WriteStr(const std::string& frame);
  bool Judge(const std::string& frame, const std::string& answer);

  IMbMasterLine& line_;
};

}  // namespace tamrel
