// The relay functions of a polling line: the clock setting of relays of type 5 and the
// download of disturbance records, one object per line, made by the polling start for the
// line's device copies and kept until its thread has been joined.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "modbus/mb_cfg.h"
#include "modbus/mb_oscill_download.h"
#include "modbus/mb_poll_relay.h"
#include "platform/stop_signal.h"

namespace tamrel {

class TRelayFunctions final : public IPollRelayFunctions {
 public:
  // `devices`: the line's device copies, from index 1. `folder`: the resolved record folder,
  // "" when downloads are off. `sleep`: the pauses between clock writes (by default a wait
  // on the stop request).
  TRelayFunctions(std::vector<TModBus_dev> devices, std::string folder, const platform::StopSignal* stop,
                  std::function<void(int ms)> sleep = {});

  void InitSepamTypes() override;
  void LoadSepamCfg(const TPollLog& log) override;
  void Download_oscill_sepam(TMbMaster& master, TModBus_dev& dev, const TPollLog& log) override;
  void SyncTimeBZP(TMbMaster& master, TModBus_dev& dev, int password, const TPollLog& log) override;

  const TOscillDownloader& Downloader() const { return download_; }

 private:
  std::vector<TModBus_dev> devices_;
  bool downloads_on_;
  TOscillDownloader download_;
  std::function<void(int ms)> sleep_;
};

// For the polling start: resolves the record folder of the configuration once (when a device
// downloads records and the folder cannot be used, "log_service.txt" says so and downloads
// stay off) and makes the relay functions of each line.
TRelayFunctionsFactory MakeRelayFunctionsFactory(const TModbusCfg& cfg);

}  // namespace tamrel
