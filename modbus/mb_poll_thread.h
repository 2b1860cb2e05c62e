// The polling thread of one line (TOpros_device): passes over the line's devices until it is
// told to stop. A pass polls each device in turn, reading the register groups due in the
// device's cycle (a group of poll period k in every k-th cycle, every group in cycle 1), with
// retries; it hands every group read to the main thread, which stores the values into the
// tags; a device whose read failed is left alone until its reconnection pause has passed, and
// then every group is read again. A pending command for a device of the line ends the device
// loop at the next device boundary; it is executed and the pass goes on with the next device,
// so no device starves while commands keep arriving. The line has its current command of its
// own (the queue knows the line's devices from the thread), so another line's silent device
// does not hold this line's commands back.
//
// When every device of the line waits out its reconnection pause, the thread sleeps until
// the first pause ends, a command for the line arrives or the stop is asked for, rather than
// running empty passes.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/datetime.h"
#include "modbus/mb_cfg.h"
#include "modbus/mb_decode.h"
#include "modbus/mb_master.h"
#include "modbus/mb_poll_lines.h"
#include "modbus/mb_poll_log.h"
#include "modbus/mb_poll_relay.h"
#include "modbus/mb_poll_transport.h"
#include "modbus/mb_write_queue.h"
#include "platform/stop_signal.h"

namespace tamrel {

// What a polling thread reaches outside its line.
struct TPollThreadEnv {
  TDeviceWriteQueue* queue = nullptr;
  // PutValuesToTableSync: runs the register-to-tag step of one group read on the main thread
  // and waits for it; false when the main thread no longer takes hand-overs (the thread then
  // ends).
  std::function<bool(const TGroupHandOver&)> hand_over;
  std::function<bool()> service_ready;
  int retry_count = 0;                   // Modbus_retry_count
  std::atomic<int>* timeout = nullptr;   // T of every line
  IPollRelayFunctions* relay = nullptr;  // nullptr: none
  int default_password = 7391;
  // The thread's waits; false when the stop was asked for. By default they wait on the stop.
  std::function<bool(int ms)> sleep;
  // With `sleep` set, an idle line waits in slices of this length, looking for a command
  // between them; otherwise it is woken by the command queue.
  int idle_slice_ms = 100;
};

// Per device of the line.
struct TAlarms {
  bool Alarm = false;
  TDateTime Last_opros_Time = 0;
  int64_t last_opros_mono = 0;  // the same moment on the monotonic clock
  bool read_once = false;       // Last_opros_Time was set
};

class TOpros_device {
 public:
  // `devices`: the line's device copies, used from index 1; `stop` is the line's stop request,
  // shared with its transport.
  TOpros_device(TPollLineConf conf, std::vector<TModBus_dev> devices, IPollLine& line,
                const platform::StopSignal& stop, TPollThreadEnv env);
  ~TOpros_device();
  TOpros_device(const TOpros_device&) = delete;
  TOpros_device& operator=(const TOpros_device&) = delete;

  // Starts the thread at lower priority.
  void Resume();
  // Joins the thread; the stop must have been asked for on the stop signal.
  void Join();

  // The thread body and its parts (tests run them on their own thread).
  void Execute();
  void StartBody();
  // The devices from the current position to the end of the list or to a pending command,
  // then WriteTU. Returns false when the thread must end.
  bool Pass();
  void EndBody(bool normal);
  void oprosdev();
  void WriteTU();
  void SendStrTU(const std::string& text);
  bool IsDeviceInThread(int device_number) const;
  // A round of the transparent relay: a command for a device of the line is dropped.
  void DropCommandForRelay();

  // State, read by tests between passes.
  const TPollLineConf& conf() const { return conf_; }
  int Kol_Devices_In_Thread() const { return static_cast<int>(devices_.size()) - 1; }
  const TModBus_dev& Device(int i) const { return devices_[static_cast<size_t>(i)]; }
  const TAlarms& Alarms(int i) const { return alarms_[static_cast<size_t>(i)]; }
  int Tek_Cicle_opros(int i) const { return cycles_[static_cast<size_t>(i)]; }
  int Tekush_Nomer() const { return Tekush_Nomer_; }
  TMbMaster& master() { return master_; }

 private:
  bool Terminated() const { return ended_ || stop_.requested(); }
  bool Sleep(int ms) const;
  bool CommandForLine() const;
  void ReadGroup(const TModBus_dev& d, const TREG_MB& g);
  // Every device waits out its reconnection pause: the milliseconds until the first one
  // ends, else -1.
  int64_t IdleFor() const;
  void IdleWait(int64_t ms);
  void Log(const std::string& text) const { log_(text); }
  void Failed(const TCurWriteTU& w, const std::string& reason) const;

  TPollLineConf conf_;
  std::vector<TModBus_dev> devices_;
  IPollLine& line_;
  const platform::StopSignal& stop_;
  TPollThreadEnv env_;
  TPollLog log_;
  TMbMaster master_;
  std::vector<TAlarms> alarms_;
  std::vector<int> cycles_;
  std::vector<int64_t> last_clock_sync_;  // monotonic ms of the last clock setting
  int Tekush_Nomer_ = 1;
  int Tekush_Nomer_REGISTRA_MB = 0;
  bool Tekush_Alarm = false;
  TMbRegs REG_TO_OPC{};
  int next_device_ = 1;     // where the pass goes on after a command
  bool ended_ = false;      // the main thread took no more values
  std::thread thread_;
};

}  // namespace tamrel
