// The download of disturbance records into COMTRADE files, for the devices of one polling
// line. After each poll of a device that has it enabled, one attempt asks the relay for its
// list of records, picks the first one not downloaded since the thread started, has the
// relay hand it over zone by zone (each zone acknowledged), and writes the configuration
// file (with the device's replacement pairs applied) and the data file into the record
// folder as Name_yymmdd_hhnnsszzz.CFG and .DAT. At most one record per attempt.
//
// An attempt ends at the first failed exchange, a transfer that breaks off, a record that
// appears at the top of the list meanwhile, or the stop request (checked every round). A
// record whose transfer failed three times in a row, or that is larger than 591000 bytes,
// is given up: it joins the memory of downloaded records with a line in "log_service.txt".
// The files are written under temporary names and renamed, the data file first, so a
// configuration file that is there always has its data beside it. Every step writes its
// line to the line's exchange log.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "modbus/mb_cfg.h"
#include "modbus/mb_comtrade.h"
#include "modbus/mb_master.h"
#include "modbus/mb_poll_log.h"
#include "platform/stop_signal.h"

namespace tamrel {

// What the download keeps per device between attempts (the device copy's sepam_* fields).
struct TSepamDevState {
  TSepamIdent ident;                // sepam_sz_files_cfg, sepam_sz_files_data, sepam_count_zapis
  TOscDate sepam_date_Last_zapis{};  // the first listed record when the transfer began
  TOscillMemory Oscills_sepam;
  std::vector<TParam_cfg_sepam> Param_cfg_sepam;
  TOscDate failing{};  // the record whose transfers failed in a row
  int failures = 0;
  bool write_error_logged = false;  // "log_service.txt" heard of a file that could not be written
};

class TOscillDownloader {
 public:
  // `folder`: the resolved record folder; `stop`: the line's stop request (may be null).
  TOscillDownloader(std::string folder, const platform::StopSignal* stop);

  void InitSepamTypes();
  // The replacement pairs of every device of the list (from index 1) that downloads records.
  void LoadSepamCfg(const std::vector<TModBus_dev>& devices, const TPollLog& log);
  void Download_oscill_sepam(TMbMaster& master, const TModBus_dev& dev, const TPollLog& log);

  // nullptr before the device's first attempt or load (tests).
  const TSepamDevState* State(int nomer_pc) const;

 private:
  enum class Outcome { kDone, kFailed, kLeft };
  void Attempt(TMbMaster& m, const TModBus_dev& dev, TSepamDevState& st, const TPollLog& log);
  Outcome Transfer(TMbMaster& m, const TModBus_dev& dev, TSepamDevState& st, const TSepamType& ty,
                   const TOscDate& date, const TPollLog& log);
  Outcome WriteRecord(const TModBus_dev& dev, TSepamDevState& st, const TOscDate& date, const TPollLog& log);
  void GiveUp(const TModBus_dev& dev, TSepamDevState& st, const TOscDate& date, const std::string& reason,
              const TPollLog& log);
  bool Stopped() const { return stop_ && stop_->requested(); }

  std::string folder_;
  const platform::StopSignal* stop_;
  std::array<TSepamType, kSepamTypes + 1> Types_devs_{};
  std::string buf_osc;
  std::map<int, TSepamDevState> states_;  // by NomerPC
};

}  // namespace tamrel
