/*
 * Downloads at most one disturbance record per attempt from a relay over Modbus and writes it as a
 * configuration file and a data file. Download_oscill_sepam guards Attempt, which reads the
 * relay's identification block, picks the first listed record date missing from the device's
 * memory and passes it to Transfer. Transfer writes that date to the request register, then pulls
 * zone after zone from the transfer register into buf_osc, acknowledging each one, and WriteRecord
 * splits buf_osc into the two files. Each device's state lives in states_, keyed by NomerPC, and
 * survives between attempts: the remembered dates, the replacement pairs from LoadSepamCfg, and a
 * count of consecutive failures for one date. The register map comes from Types_devs_, which
 * InitSepamTypes fills.
 */
#include "modbus/mb_oscill_download.h"

#include <sys/stat.h>

#include "core/codepage.h"
#include "core/datetime.h"
#include "core/ini.h"
#include "core/log.h"
#include "core/progdir.h"

namespace tamrel {

namespace {

// The time allowed for one transfer loop, counted on MonoMs from the moment the date is written:
// 14 minutes, or 840000 ms.
constexpr int64_t kTransferLimitMs = 14 * 60 * 1000;
// The value of the status word REG4[1] while the relay has accepted the request but its zone is
// not ready yet.
constexpr int kNotReady = 0xFFFF;
// After 51 rereads that still return the not-ready word, the transfer counts as failed.
constexpr int kMaxNotReadyReads = 51;
// This many consecutive failed transfers of the same date make GiveUp mark that record as
// downloaded.
constexpr int kGiveUpAfter = 3;

// Writes to log_service.txt rather than to the line's exchange log, prefixed with the device name.
void ServiceLog(const TModBus_dev& dev, const std::string& text) {
  Write_log("Опрос устройств: устройство " + dev.Name + ": " + text, "log_service.txt");
}

std::string NotReadyText() {
  return " \"кадр запроса\" учтен, но результат в \"зоне ответа\" еще не готов ";
}

}  // namespace

// stop may be null; Stopped() then reports false.
TOscillDownloader::TOscillDownloader(std::string folder, const platform::StopSignal* stop)
    : folder_(std::move(folder)), stop_(stop) {}

void TOscillDownloader::InitSepamTypes() { Types_devs_ = SepamTypes(); }

// Returns a pointer into states_, which a std::map keeps valid across later insertions; it is
// nullptr for a device that has never been loaded or attempted.
const TSepamDevState* TOscillDownloader::State(int nomer_pc) const {
  const auto it = states_.find(nomer_pc);
  return it == states_.end() ? nullptr : &it->second;
}

void TOscillDownloader::LoadSepamCfg(const std::vector<TModBus_dev>& devices, const TPollLog& log) {
  log(" Start Load cgf SEPAMS ");
  // Index 0 is skipped because device numbers start at 1.
  for (size_t i = 1; i < devices.size(); ++i) {
    const TModBus_dev& d = devices[i];
    if (!d.Download_oscill) continue;
    // The state is created here even when the name or the file is rejected below, so State() is
    // non-null for every device that downloads records.
    TSepamDevState& st = states_[d.NomerPC];
    // The name becomes part of a file path both here and in WriteRecord, so an unsuitable name
    // stops this device's load.
    if (!IsSafeNameComponent(d.Name)) {
      log(" имя устройства " + d.Name + " не годится для имени файла: осциллограммы не скачиваются ");
      ServiceLog(d, "имя не годится для имени файла (содержит '/', '\\', NUL или \"..\"): осциллограммы не скачиваются");
      continue;
    }
    // For example, Name "F1" reads ProgPath("param\\") + "F1.cfg".
    const std::string path = ProgPath("param\\") + d.Name + ".cfg";
    struct stat sb {};
    // A missing file skips the device before the clear below, so pairs loaded earlier stay in
    // place; a file that exists but cannot be read leaves the list empty.
    if (::stat(path.c_str(), &sb) != 0) {
      log(" не найден файл" + path);
      continue;
    }
    st.Param_cfg_sepam.clear();
    std::string bytes;
    // A path that is not a regular file is refused before any read.
    if (!S_ISREG(sb.st_mode) || !ReadWholeFile(path, bytes)) {
      log(" не удалось прочитать файл " + path + ", замены не выполняются ");
      ServiceLog(d, "файл замен " + path + " не прочитан: осциллограммы скачиваются без замен");
      continue;
    }
    st.Param_cfg_sepam = ParseSepamCfg(bytes);
    log(" Считана для " + d.Name);
    for (const TParam_cfg_sepam& p : st.Param_cfg_sepam)
      log.Plain(Cp1251ToUtf8(p.before1) + "=>" + Cp1251ToUtf8(p.after1));
  }
  log(" END Load cgf SEPAMS ");
}

// Any exception from the attempt is logged and swallowed, so it does not reach the caller's
// polling loop.
void TOscillDownloader::Download_oscill_sepam(TMbMaster& master, const TModBus_dev& dev, const TPollLog& log) {
  TSepamDevState& st = states_[dev.NomerPC];
  try {
    Attempt(master, dev, st, log);
  } catch (...) {
    log(" ошибка в Download_oscill_sepam ");
  }
}

void TOscillDownloader::Attempt(TMbMaster& m, const TModBus_dev& dev, TSepamDevState& st, const TPollLog& log) {
  log(" start scan sepam for Oscill ");
  const int t = dev.Type_device;
  // A type of 0 or less means the device has no download; a type above kSepamTypes has no entry in
  // Types_devs_.
  if (t <= 0) {
    log(" typ_dev<=0 / EXIT ");
    return;
  }
  // No register map for such a type: the attempt fails as a guarded error would.
  if (t > kSepamTypes || !IsSafeNameComponent(dev.Name)) {
    log(" ошибка в Download_oscill_sepam ");
    return;
  }
  const TSepamType& ty = Types_devs_[static_cast<size_t>(t)];
  const int slave = dev.AdressOfUstr;
  // The identification block read into REG4 holds the counts and the list of record dates; both
  // are parsed from this same buffer below.
  m.ReadRegsToBuf(slave, ty.ident_reg, ty.ident_len);
  if (m.Alarm || Stopped()) {
    log(" Error in answer of device / EXIT ");
    return;
  }
  st.ident = ParseSepamIdent(m.REG4, t);
  // Summed in 64 bits, so two large sizes cannot overflow.
  const uint64_t total = uint64_t{st.ident.cfg_size} + st.ident.data_size;
  log(" размер файлов конфигурации записей = " + std::to_string(st.ident.cfg_size));
  log(" размер файлов данных записей = " + std::to_string(st.ident.data_size));
  log(" количество записей = " + std::to_string(st.ident.count));
  log(" Сверка со списком скачанных осц ");
  if (st.ident.count <= 0) {
    log(" В сепаме нет осциллограмм ");
    return;
  }
  bool found = false;
  TOscDate date{};
  // Scans the listed dates from position 1 and stops at the first one not yet remembered. For
  // example, with listed = 3, dates A, B, C and A already downloaded, it picks B. When every date
  // is known, the attempt ends here.
  for (int i = 1; i <= st.ident.listed && !found; ++i) {
    date = SepamRecordDate(m.REG4, ty, i);
    found = !st.Oscills_sepam.Contains(date);
  }
  if (!found) {
    log(" END scan sepam for Oscill ");
    return;
  }
  log(" найдена дата для скачивания " + OscDateText(date));
  // Transfer compares position 1 against this date every round and leaves once a different record
  // appears there.
  st.sepam_date_Last_zapis = SepamRecordDate(m.REG4, ty, 1);
  // An oversized record is given up before any transfer starts.
  if (total > kMaxSepamRecordBytes) {
    GiveUp(dev, st, date, "размер " + std::to_string(total) + " байт больше " + std::to_string(kMaxSepamRecordBytes), log);
    return;
  }

  // kDone resets the failure count, while kLeft (stop, a new record, a file write error) leaves it
  // unchanged.
  switch (Transfer(m, dev, st, ty, date, log)) {
    case Outcome::kDone:
      st.failures = 0;
      log(" END scan sepam for Oscill ");
      break;
    case Outcome::kFailed:
      // Failures count up only while the same date keeps failing, and a different date starts
      // again at 1. For example, date D failing three times gives 1, 2, 3 and then GiveUp.
      if (st.failures > 0 && st.failing == date) {
        ++st.failures;
      } else {
        st.failing = date;
        st.failures = 1;
      }
      if (st.failures >= kGiveUpAfter)
        GiveUp(dev, st, date, std::to_string(kGiveUpAfter) + " неудачные попытки скачивания", log);
      break;
    case Outcome::kLeft: break;
  }
}

// Each round re-reads the identification block (alarm and new-record check), reads the transfer
// block, waits out not-ready words, unpacks the zone from REG4[2] onward, and acknowledges it.
TOscillDownloader::Outcome TOscillDownloader::Transfer(TMbMaster& m, const TModBus_dev& dev, TSepamDevState& st,
                                                       const TSepamType& ty, const TOscDate& date,
                                                       const TPollLog& log) {
  const int slave = dev.AdressOfUstr;
  const uint64_t total = uint64_t{st.ident.cfg_size} + st.ident.data_size;
  if (!m.WriteRegsFC16(slave, ty.request_reg, date)) {
    log(" Ошибка записи даты в 4 регистра " + OscDateText(date));
    // A write that failed because of the stop counts as leaving, so a stop does not move the
    // record toward GiveUp.
    return Stopped() ? Outcome::kLeft : Outcome::kFailed;
  }
  log(" Начинаю скачивание осц " + OscDateText(date));
  const int64_t t0 = MonoMs();
  uint64_t received = 0;
  int prev_exchange = -1;
  // cur and prev start at a full zone, so the first round always runs. Afterwards, a zone smaller
  // than the one before ends the loop (for example zones full, full, 30), as does a zero zone, all
  // bytes received, or the time limit.
  int cur = kSepamZoneBytes, prev = kSepamZoneBytes, zone = 1;
  buf_osc.clear();
  buf_osc.reserve(static_cast<size_t>(total));
  const auto stopped = [&] {
    if (!Stopped()) return false;
    log(" остановка опроса. Выходим ");
    return true;
  };
  const auto read_transfer = [&] { m.ReadRegsToBuf(slave, ty.transfer_reg, ty.transfer_len); };

  while ((cur >= prev || cur == kSepamZoneBytes) && zone > 0 && received < total && MonoMs() < t0 + kTransferLimitMs) {
    if (stopped()) return Outcome::kLeft;
    m.ReadRegsToBuf(slave, ty.ident_reg, ty.ident_len);
    if (stopped()) return Outcome::kLeft;
    if (m.Alarm) {
      log(" Ошибка в ответе от устройства. выходим ");
      return Outcome::kFailed;
    }
    // Another record at position 1 ends the transfer without counting a failure.
    if (SepamRecordDate(m.REG4, ty, 1) != st.sepam_date_Last_zapis) {
      log(" появилась новая запись. выходим ");
      return Outcome::kLeft;
    }
    read_transfer();
    if (stopped()) return Outcome::kLeft;
    if (m.Alarm) {
      log(" Ошибка при считывании осциллограммы. Выходим ");
      return Outcome::kFailed;
    }
    for (int extra = 0; m.REG4[1] == kNotReady && !m.Alarm; ++extra) {
      if (extra == kMaxNotReadyReads) return Outcome::kFailed;
      log(NotReadyText());
      read_transfer();
      if (stopped()) return Outcome::kLeft;
    }
    // An alarm raised on a reread ends the wait above with the alarm still set.
    if (m.Alarm) return Outcome::kFailed;

    const int w1 = m.REG4[1];
    prev = cur;
    // The low byte is the zone's byte count and the high byte is the exchange number; for example,
    // 0x0512 gives exchange 5 and 18 bytes.
    zone = w1 & 0xFF;
    const int exchange = (w1 >> 8) & 0xFF;
    cur = zone;
    if (w1 == 0) {
      log(" ни один \"кадр запроса считывания\" еще не сформулирован. EXIT ");
      return Outcome::kFailed;
    }
    // The exchange number must change every round; a repeated number fails the transfer.
    if (exchange == prev_exchange) {
      log(" Повторяется номер передачи= " + std::to_string(exchange) + " Выходим ");
      return Outcome::kFailed;
    }
    prev_exchange = exchange;
    log(" Номер передачи  = " + std::to_string(exchange));
    // A zero zone ends the loop through its zone > 0 condition.
    if (zone == 0) log(" Кол-во байтов в зоне передачи = " + std::to_string(zone));
    if (zone > kSepamZoneBytes) {
      log(" Кол-во байтов в зоне передачи = " + std::to_string(zone) + " больше " +
          std::to_string(kSepamZoneBytes) + ". Выходим ");
      return Outcome::kFailed;
    }
    // Bytes past kMaxSepamRecordBytes are dropped and not counted in received.
    const auto append = [&](int byte) {
      if (buf_osc.size() >= kMaxSepamRecordBytes) return;
      buf_osc += static_cast<char>(byte);
      ++received;
    };
    // The data words start at REG4[2], high byte first. For example, zone 5 takes REG4[2] and
    // REG4[3] whole (4 bytes) plus the high byte of REG4[4].
    for (int w = 2; w <= zone / 2 + 1; ++w) {
      append((m.REG4[static_cast<size_t>(w)] >> 8) & 0xFF);
      append(m.REG4[static_cast<size_t>(w)] & 0xFF);
    }
    if (zone % 2 != 0) append((m.REG4[static_cast<size_t>(zone / 2 + 2)] >> 8) & 0xFF);
    // Acknowledges the zone with the exchange number in the high byte; for example, exchange 5
    // writes 1280.
    m.WriteRegFC06Str(slave, ty.transfer_reg, exchange * 256);
  }
  // The stop is checked again because the loop can also end on time or zone while a stop is
  // pending.
  if (stopped()) return Outcome::kLeft;

  log(" окончание скачиван осц " + OscDateText(date));
  log(" разбор осциллограммы ");
  log(" Count_buf_osc = " + std::to_string(received) + " All_buf_data = " + std::to_string(total));
  // Any shortfall, such as an early short zone, the time limit or a zero zone, fails the transfer,
  // so a partial record is never written.
  if (received != total) {
    log(" Количество байт, принятых от устройства не совпадает с тем, что должно быть ");
    return Outcome::kFailed;
  }
  return WriteRecord(dev, st, date, log);
}

// buf_osc holds the configuration bytes first and the data bytes after them; the replacement pairs
// change only the configuration part.
TOscillDownloader::Outcome TOscillDownloader::WriteRecord(const TModBus_dev& dev, TSepamDevState& st,
                                                          const TOscDate& date, const TPollLog& log) {
  std::string cfg = buf_osc.substr(0, st.ident.cfg_size);
  const std::string dat = buf_osc.substr(st.ident.cfg_size, st.ident.data_size);
  ApplySepamReplacements(cfg, st.Param_cfg_sepam, [&](const TParam_cfg_sepam& p) {
    log(" Заменен " + Cp1251ToUtf8(p.before1) + " на " + Cp1251ToUtf8(p.after1));
  });
  const std::string base = folder_ + "/" + dev.Name + "_" + MakeOscillFileName(date);
  // The data file is written before the configuration file.
  const std::pair<std::string, const std::string*> files[] = {{base + ".DAT", &dat}, {base + ".CFG", &cfg}};
  for (const auto& [path, bytes] : files) {
    if (WriteFileAtomic(path, *bytes)) continue;
    log(" ошибка в Download_oscill_sepam ");
    // Logged once per run of write failures. The kLeft result leaves the date unremembered, so a
    // later attempt retries it without counting toward GiveUp.
    if (!st.write_error_logged) ServiceLog(dev, "файл осциллограммы " + path + " не записан");
    st.write_error_logged = true;
    return Outcome::kLeft;
  }
  st.write_error_logged = false;
  // The date is remembered only after both files have been written.
  st.Oscills_sepam.Add(date);
  log(" Занесение в память, что осцил считана " + OscDateText(date));
  log(" Kol_Oscills_= " + std::to_string(st.Oscills_sepam.Kol_Oscills_()));
  std::string all;
  for (const TOscDate& d : st.Oscills_sepam.Entries()) all += (all.empty() ? "" : "; ") + OscDateText(d);
  log(" ModBus_dev_Thread[Tek_nom].Oscills_sepam.date= " + all);
  return Outcome::kDone;
}

// Remembers the date so Attempt no longer picks it, clears the failure count, and reports in both
// logs; no file is written.
void TOscillDownloader::GiveUp(const TModBus_dev& dev, TSepamDevState& st, const TOscDate& date,
                               const std::string& reason, const TPollLog& log) {
  st.Oscills_sepam.Add(date);
  st.failures = 0;
  const std::string name = dev.Name + "_" + MakeOscillFileName(date);
  log(" Осциллограмма " + name + " пропущена: " + reason);
  ServiceLog(dev, "осциллограмма " + name + " пропущена: " + reason);
}

}  // namespace tamrel
