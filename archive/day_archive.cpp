/*
 * Writes the day archives. .dtx records are packed into a zeroed 24-byte buffer and appended
 * through the TDayWriter. Journal lines are built in UTF-8, converted to windows-1251 and also
 * appended through the writer. The snapshot table goes through AppendDayFile directly, which opens
 * and closes the file on each row.
 */
#include "archive/day_archive.h"

#include <bit>
#include <cstring>
#include <stdexcept>

#include "archive/alarm_codes.h"
#include "archive/day_files.h"
#include "core/codepage.h"
#include "core/config.h"
#include "core/display_name.h"
#include "core/log.h"
#include "core/progdir.h"
#include "core/tag.h"

namespace tamrel {

// The records are raw copies of in-memory doubles, so their byte order is the host's.
static_assert(std::endian::native == std::endian::little, "day archive records are little-endian");

namespace {

const char kJournal[] = "reg.txt";
const char kSnapshot[] = "archiv.csv";

// The journal line of tag n at a time (UTF-8, without CR LF).
std::string JournalLine(int n, const std::string& value_text, TDateTime time) {
  const Tx2& t = Core().Tx_arr[n];
  std::string line = FormatDateTime("hh:nn:ss ", time);
  line += t.Obj_Rus_Name;
  line += ' ';
  line += TagDisplayName(t);
  // "1", "-1" and "True" add the switch-on word, and "0" and "False" add the switch-off word; any
  // other text adds neither.
  if (value_text == "1" || value_text == "-1" || value_text == "True") line += " Включение ";
  else if (value_text == "0" || value_text == "False") line += " Отключение ";
  return line;
}

}  // namespace

void TDayArchive::Write_dtx_history(const std::string& tag_name, uint8_t flag, double value) {
  if (tag_name.empty() || !IsSafeNameComponent(tag_name)) {
    bool first;
    {
      std::lock_guard<std::mutex> g(refused_mu_);
      // Only the first refusal of each name is logged, and the set keeps every refused name for
      // the object's lifetime.
      first = refused_.insert(tag_name).second;
    }
    if (first)
      Write_log("Архив: имя тэга \"" + tag_name + "\" не годится для имени файла, файл .dtx не пишется",
                "log_service.txt");
    return;
  }
  const TDateTime now = Now();
  // Bytes 0–7 hold the time, 8–15 the value and 16 the flag; the zero initialiser keeps bytes
  // 17–23 zero.
  char rec[kDtxRecordSize] = {};
  std::memcpy(rec, &now, 8);
  std::memcpy(rec + 8, &value, 8);
  rec[16] = static_cast<char>(flag);
  // The file name is composed in a buffer of the thread: a change costs no allocation.
  thread_local std::string file_name;
  file_name.assign(tag_name);
  file_name += ".dtx";
  writer_.Append(CachedDayFolder(now), file_name, std::string_view(rec, sizeof rec),
                 kDtxRecordSize, false);
}

void TDayArchive::Write_reg_txt(int n, const std::string& value_text) {
  // A tag number that fails ValidTag, or a tag without Arch_Ghurnal, writes nothing.
  if (!Core().ValidTag(n) || !Core().Tx_arr[n].Arch_Ghurnal) return;
  const TDateTime now = Now();
  writer_.Append(CachedDayFolder(now), kJournal,
                 Utf8ToCp1251(JournalLine(n, value_text, now)) + "\r\n", 0, true);
}

void TDayArchive::Write_csv_archive() {
  CoreContext& c = Core();
  const int kol = c.Kol_tx.load();
  std::string header = "\"Время\";";
  const TDateTime now = Now();
  std::string row = FormatDateTime("hh:nn:ss", now) + ";";
  // Tags run from 1 to Kol_tx, and only those with Arch_Interval set become columns. The header is
  // written only when the file is new or empty.
  for (int i = 1; i <= kol; ++i) {
    const Tx2& t = c.Tx_arr[i];
    if (!t.Arch_Interval) continue;
    header += "\"" + TagDisplayName(t) + "\";";
    row += t.TextNow() + ";";
  }
  header += "\r\n";
  row += "\r\n";
  int err = 0;
  if (!AppendDayFile(DayFilePath(now, kSnapshot), Utf8ToCp1251(row), 0, Utf8ToCp1251(header), &err))
    throw std::runtime_error(std::string("archiv.csv: ") + std::strerror(err));
}

void TDayArchive::Snapshot_step(std::atomic<int>& step) {
  if (!csv_on_.load()) return;
  const TProjectConfig& cfg = Config();
  // A period of 0 counts as 10.
  const int n = cfg.Csv_archive_period == 0 ? 10 : cfg.Csv_archive_period;
  DateTimeParts p;
  // A negative period, or a time that fails to decode, skips the whole step.
  if (!DecodeDateTime(Now(), p) || n < 0) return;
  const int mode = cfg.Csv_archive_mode;
  step.store(4);
  // With mode 1 and period 5, rows are written only when the minute is a multiple of 5 and the
  // second is 0.
  if (mode == 0 && p.second % n == 0) Write_csv_archive();
  step.store(5);
  if (mode == 1 && p.minute % n == 0 && p.second == 0) Write_csv_archive();
  step.store(6);
  if (mode == 2 && p.hour % n == 0 && p.minute == 0 && p.second == 0) Write_csv_archive();
}

}  // namespace tamrel
