// The relay functions a polling thread calls for protection relays: the register map and the
// replacement pairs of the disturbance-record download at thread start, one download attempt
// after each poll of a device that has it enabled, and the clock setting of relay type 5.
// The default does nothing; modbus/mb_relay.h holds the relay functions of a line.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "modbus/mb_cfg.h"
#include "modbus/mb_master.h"
#include "modbus/mb_poll_log.h"
#include "platform/stop_signal.h"

namespace tamrel {

class IPollRelayFunctions {
 public:
  virtual ~IPollRelayFunctions() = default;
  // Thread start.
  virtual void InitSepamTypes() {}
  virtual void LoadSepamCfg(const TPollLog& /*log*/) {}
  // After the poll of a device whose Download_oscill is set.
  virtual void Download_oscill_sepam(TMbMaster& /*master*/, TModBus_dev& /*dev*/,
                                     const TPollLog& /*log*/) {}
  // A relay of type 5, at most every 1 min 11 s.
  virtual void SyncTimeBZP(TMbMaster& /*master*/, TModBus_dev& /*dev*/, int /*password*/,
                           const TPollLog& /*log*/) {}
};

// Makes the relay functions of one line for its device copies (from index 1) and its stop
// request; they live until the line's thread has been joined.
using TRelayFunctionsFactory = std::function<std::unique_ptr<IPollRelayFunctions>(
    const std::vector<TModBus_dev>& devices, const platform::StopSignal& stop)>;

// The relay password of a device: the decimal value of its pwd_bzp, else the default.
int RelayPassword(const std::string& pwd_bzp, int default_password);
// "cnf.ini" [Modbus] Default_pwd_bzp, 7391 when not set.
int ReadDefaultRelayPassword();

}  // namespace tamrel
