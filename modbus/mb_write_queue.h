// The device command queue: a command to a tag of a polled device (source kind 123) becomes
// the current write of its device's polling line, or waits in a queue of 999 that the 70 ms
// Timer_Bufer step feeds; the polling thread of that line performs its current write and
// clears it. Each line has a current write of its own, so a device that does not answer holds
// back only the commands of its own line; commands keep their order within a line (and so to
// each device). A device on no line known to the queue counts as on line 0.
// The current writes, the queue and the shadow words of bit commands are one state under one
// lock, so no thread ever sees a write half built.
//
// Commands that cannot be performed (not a number, out of range for the register, unbound
// tag, full queue, polling stopped) are refused with a line in "log_service.txt".
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/consumers.h"
#include "modbus/mb_bind.h"
#include "modbus/mb_master_frame.h"

namespace tamrel {

// One device write.
struct TBuferWrite {
  int32_t Nomer_dev_WRITE = 0;       // device number
  int32_t Type_REG_WRITE = 0;        // 0 coil, 3 or 4 register (a bit becomes 4)
  int32_t NOMER_REG_WRITE = 0;       // register number, from 1
  int32_t nomer_Group_of_REG = 0;
  int32_t Type_REG_4XXXX_WRITE = 0;  // value type (0 for a bit inside a register)
  double VALUE_TO_WRITE = 0;
  int32_t Rasp_Word_r = 0;           // word order of 32-bit and float values
  std::string Data_for_On_WRITE_buff;
  std::string Data_for_Off_WRITE_buff;
  uint64_t id = 0;          // distinguishes one write from the next
  int tag = 0;              // the tag commanded
  bool bit_write = false;   // holds a shadow word until it is performed or dropped

  bool operator==(const TBuferWrite&) const = default;
};

// The current write, with the single-precision form of its value.
struct TCurWriteTU : TBuferWrite {
  TFloatWords float_words;
};

class TDeviceWriteQueue final : public IDeviceCommands {
 public:
  static constexpr size_t kMaxWaiting = 999;

  // Publishes the bindings (by tag number) and the device names of the log lines.
  void Bind(TDeviceBindings bindings, std::vector<std::string> device_names);

  // The command entry's writer: builds the write from the tag's binding and makes it current
  // or queues it.
  void QueueWriteTU(int n, const std::string& value) override;
  // Timer_Bufer: when no write is current, the first waiting one becomes current. Nothing
  // before the service is ready.
  void NextWriteTU(bool service_ready);

  // The polling threads' side. A line's thread names the devices of its line once, before
  // it asks for their writes.
  void AssignLine(int line, const std::vector<int>& devices);
  // The current write of a line.
  std::optional<TCurWriteTU> Current(int line = 0) const;
  // The device number of the current write of a line, 0 when none.
  int CurrentDevice(int line = 0) const;
  // Clears that current write when it is still current (the thread performed or dropped it);
  // the line's next waiting command becomes current when the service is ready.
  void ClearCurrent(uint64_t id);
  // A word of a bit-in-register group read from the device: the register's shadow word,
  // unless a bit command on it is still waiting to be performed.
  void ReadWord(int dev, int reg, uint16_t word);

  // An idle polling line: returns when a write becomes current, `done` holds after a Wake(),
  // or `ms` have passed.
  void WaitForWrite(int64_t ms, const std::function<bool()>& done);
  // Wakes every waiting line (it then checks `done`).
  void Wake();

  // A write that was taken and not performed: a line in "log_service.txt".
  void LogFailed(const TBuferWrite& w, const std::string& reason) const;

  // Polling stops: the current write and the queue are emptied; later commands are refused.
  void Stop();

  size_t Waiting() const;

 private:
  struct Shadow {
    uint16_t word = 0;
    int pending = 0;  // bit writes on the register not yet performed or dropped
  };
  using RegKey = std::pair<int, int>;

  // The reason a command is refused ("" when accepted); fills the write.
  std::string Build(int n, const std::string& value, TBuferWrite& w, double& v);
  // Under the lock.
  int LineOf(int dev) const;
  const TCurWriteTU* CurrentOf(int line) const;
  // The first waiting write of each line without a current one becomes current (of `line`
  // only, when it is not negative); true when one did.
  bool Promote(int line);
  void Release(const TBuferWrite& w);
  void Refuse(int n, const std::string& value, const std::string& reason) const;
  void LogLine(int n, int dev, int reg, const std::string& value, const std::string& reason) const;

  mutable std::mutex mu_;
  TDeviceBindings binds_;
  std::vector<std::string> device_names_;
  std::vector<int> line_of_dev_;        // by device number
  std::vector<TCurWriteTU> current_;    // in the order they became current; one per line
  std::deque<TBuferWrite> waiting_;
  std::map<RegKey, Shadow> shadows_;
  uint64_t next_id_ = 1;
  bool stopped_ = false;

  // Never taken while mu_ is held, so a waiter's `done` may take mu_.
  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
  uint64_t wait_gen_ = 0;
};

}  // namespace tamrel
