// The day archives: the per-tag change file perem + ".dtx" (24-byte records: local date-time
// of the write, value, flag byte, 7 zero bytes, little-endian) and the journal "reg.txt" of
// discrete switchings (windows-1251, CR LF), both written by the thread that delivered the
// change before its store returns; and the interval snapshot table "archiv.csv" of the
// periodic step, which stays off unless a test switches it on (the project file carries no
// switch for it).
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "archive/day_writer.h"
#include "core/datetime.h"

namespace tamrel {

class TDayArchive {
 public:
  static constexpr size_t kDtxRecordSize = 24;

  // The service stop: the files held open are closed.
  void Stop() { writer_.CloseAll(); }

  // One record of the tag's change file; a failure drops the record silently. A name that
  // cannot be a file name is refused with one log line.
  void Write_dtx_history(const std::string& tag_name, uint8_t flag, double value);
  // One journal line of tag n; a failure to write the journal is logged.
  void Write_reg_txt(int n, const std::string& value_text);
  // The snapshot step of the periodic step: writes a row when the time is due. `step`
  // receives the progress marker (4, 5, 6 for the three mode tests). Raises on a write
  // failure.
  void Snapshot_step(std::atomic<int>& step);
  // Writes one snapshot row now.
  void Write_csv_archive();

  // Csv_archive_on: the snapshot table's switch (test hook only).
  void SetCsvArchiveOn(bool on) { csv_on_.store(on); }
  bool CsvArchiveOn() const { return csv_on_.load(); }

 private:
  TDayWriter writer_;
  std::atomic<bool> csv_on_{false};
  std::mutex refused_mu_;
  std::set<std::string> refused_;
};

}  // namespace tamrel
