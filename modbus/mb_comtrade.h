// The pieces of a disturbance-record download that need no line: the register map of the six
// relay types, the identification and transfer zones as the relay fills them, the stamp of a
// record's file name, the replacement pairs of "param\" + device + ".cfg", the memory of the
// records already downloaded, and the record folder.
//
// A relay holds each record as a pair of COMTRADE files (configuration text, data). It lists
// its records in an identification zone, takes the date of the record wanted in a request
// zone, and hands the two files over, one after the other, through a transfer zone: word 1
// holds the exchange number (high byte) and the number of valid bytes (low byte), the bytes
// follow from word 2 on, high byte first; each zone read is acknowledged by writing its
// exchange number back. Register numbers count from 1, as everywhere in device polling.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "modbus/mb_master_frame.h"

namespace tamrel {

// The register map of one relay type (Types_devs_).
struct TSepamType {
  uint16_t ident_reg = 0;     // identification zone: first register
  uint16_t ident_len = 0;     // and length in words
  uint16_t request_reg = 0;   // request zone: first register
  uint16_t transfer_reg = 0;  // transfer zone: first register
  uint16_t transfer_len = 0;  // and length in words
  int32_t first_date_word = 0;  // the first record date's first word in the identification zone
};

constexpr int kSepamTypes = 6;
// Rows 1..6 by Type_device (row 0 unused): InitSepamTypes.
const std::array<TSepamType, kSepamTypes + 1>& SepamTypes();

// Data bytes of one full transfer zone; a zone announcing more fails the attempt.
constexpr int kSepamZoneBytes = 248;
// A record (configuration and data) larger than this is given up.
constexpr uint32_t kMaxSepamRecordBytes = 591000;
// Records kept in the memory of downloaded ones: reaching this drops the oldest.
constexpr size_t kOscillMemory = 70;
// Replacement pairs kept per device.
constexpr size_t kMaxSepamParams = 39;

// A record date as the relay lists it: the year of the century; the month (high byte) and
// the day (low 5 bits); the hour (high byte) and the minute (low 6 bits); the milliseconds
// of the minute.
using TOscDate = std::array<uint16_t, 4>;
// The four words in the logs: "w1 w2 w3 w4".
std::string OscDateText(const TOscDate& d);
// MakeOscillFileName: "yymmdd_hhnnsszzz" (zero-padded; a wider value written in full).
std::string MakeOscillFileName(const TOscDate& d);

// What the identification zone announces (words of the zone from index 1).
struct TSepamIdent {
  uint32_t cfg_size = 0;   // sepam_sz_files_cfg
  uint32_t data_size = 0;  // sepam_sz_files_data
  int count = 0;           // sepam_count_zapis, as announced
  int listed = 0;          // records whose dates the zone holds (at most count)
};
// Records whose four date words fit in the type's identification zone.
int SepamZoneCapacity(const TSepamType& t);
TSepamIdent ParseSepamIdent(const TMbRegs& zone, int type);
// Date i (from 1) of the identification zone.
TOscDate SepamRecordDate(const TMbRegs& zone, const TSepamType& t, int i);

// One replacement pair of a configuration file: the first occurrence of `before1` is
// replaced by `after1`. Both hold the bytes of the replacement file (windows-1251).
struct TParam_cfg_sepam {
  std::string before1;
  std::string after1;
  bool operator==(const TParam_cfg_sepam&) const = default;
};
// The pairs of a replacement file's bytes: one a line ("find;put"), lines of 3 characters or
// fewer skipped, leading blanks of both parts skipped, the second part ending at a further
// ';' or the line end, "0" for a line without ';'; the first kMaxSepamParams kept.
std::vector<TParam_cfg_sepam> ParseSepamCfg(std::string_view bytes);
// Replaces in the configuration bytes the first occurrence of each pair's first part, pair
// by pair in order; `replaced` hears each pair that replaced something.
void ApplySepamReplacements(std::string& cfg, const std::vector<TParam_cfg_sepam>& pairs,
                            const std::function<void(const TParam_cfg_sepam&)>& replaced);

// Oscills_sepam with its count Kol_Oscills_: the records downloaded (or given up) since the
// thread started, oldest first.
class TOscillMemory {
 public:
  bool Contains(const TOscDate& d) const;
  // When the count reaches kOscillMemory the oldest entry is dropped.
  void Add(const TOscDate& d);
  int Kol_Oscills_() const { return static_cast<int>(dates_.size()); }
  const std::deque<TOscDate>& Entries() const { return dates_; }

 private:
  std::deque<TOscDate> dates_;
};

// The record folder of "Modbus.cfg" as this system uses it: '\' becomes '/'; an absolute
// folder is kept, a relative one lies below the program folder. A folder with a drive letter
// cannot be used: `problem` says why and downloads stay off.
struct TOscillFolder {
  std::string path;
  std::string problem;
};
TOscillFolder ResolveOscillFolder(std::string_view text);

}  // namespace tamrel
