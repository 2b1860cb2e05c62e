/*
 * Hands the polling line's relay calls on: record downloads go to a downloader built from the
 * line's device copies and folder, and clock settings go to SyncRelayClock with the stored pause
 * function. The factory resolves the record folder once and captures it by value, so every line's
 * object gets the same folder text.
 */
#include "modbus/mb_relay.h"

#include "core/log.h"
#include "modbus/mb_comtrade.h"
#include "modbus/mb_relay_clock.h"

namespace tamrel {

TRelayFunctions::TRelayFunctions(std::vector<TModBus_dev> devices, std::string folder,
                                 const platform::StopSignal* stop, std::function<void(int ms)> sleep)
    : devices_(std::move(devices)),
      downloads_on_(!folder.empty()),
      download_(std::move(folder), stop),
      sleep_(std::move(sleep)) {
  // With no pause given but a stop signal, pauses wait on that signal; with neither, sleep_ stays
  // empty and the clock writes follow each other without pauses.
  if (!sleep_ && stop) sleep_ = [stop](int ms) { stop->sleep_ms(ms); };
}

void TRelayFunctions::InitSepamTypes() { download_.InitSepamTypes(); }

void TRelayFunctions::LoadSepamCfg(const TPollLog& log) { download_.LoadSepamCfg(devices_, log); }

void TRelayFunctions::Download_oscill_sepam(TMbMaster& master, TModBus_dev& dev, const TPollLog& log) {
  if (downloads_on_) download_.Download_oscill_sepam(master, dev, log);
}

void TRelayFunctions::SyncTimeBZP(TMbMaster& master, TModBus_dev& dev, int password, const TPollLog& log) {
  SyncRelayClock(master, dev.AdressOfUstr, password, log, sleep_);
}

TRelayFunctionsFactory MakeRelayFunctionsFactory(const TModbusCfg& cfg) {
  std::string folder;
  bool downloads = false;
  for (int i = 1; i <= cfg.Kol_Modbus_devs; ++i) downloads = downloads || cfg.Modbus_devs_arr[static_cast<size_t>(i)].Download_oscill;
  if (downloads) {
    const TOscillFolder f = ResolveOscillFolder(cfg.Oscill_folder);
    if (!f.problem.empty())
      Write_log("Опрос устройств: осциллограммы не скачиваются: " + f.problem, "log_service.txt");
    folder = f.path;
  }
  // When no device downloads records, folder stays "" and downloads_on_ is false in every line's
  // object.
  return [folder](const std::vector<TModBus_dev>& devices, const platform::StopSignal& stop) {
    return std::make_unique<TRelayFunctions>(devices, folder, &stop);
  };
}

}  // namespace tamrel
