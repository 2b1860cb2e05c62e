/*
 * Handles the parts of a disturbance-record download that need no line: it turns record dates into
 * log text and file names, reads record sizes, counts and dates out of an identification zone,
 * applies replacement pairs to a record's configuration text, remembers downloaded records and
 * resolves the record folder. ParseSepamIdent bounds the listed records by SepamZoneCapacity of
 * the type's SepamTypes row, and SepamRecordDate reads each of those dates from the same zone
 * words, indexed from 1. ParseSepamCfg yields the pairs that ApplySepamReplacements then applies
 * in their order.
 */
#include "modbus/mb_comtrade.h"

#include <algorithm>
#include <cstdio>

#include "core/progdir.h"

namespace tamrel {

namespace {

// At least `width` digits, zero-padded.
std::string Digits(unsigned value, int width) {
  char buf[16];
  // The "*" takes the width as an argument, and a wider value is printed in full: Digits(7, 2)
  // gives "07", Digits(2024, 2) gives "2024".
  std::snprintf(buf, sizeof buf, "%0*u", width, value);
  return buf;
}

bool Blank(char c) { return c == ' ' || c == '\t'; }

std::string_view SkipBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && Blank(s[i])) ++i;
  return s.substr(i);
}

}  // namespace

const std::array<TSepamType, kSepamTypes + 1>& SepamTypes() {
  static const std::array<TSepamType, kSepamTypes + 1> types = {{
      {},
      {0x2205, 37, 0x2201, 0x2301, 125, 6},
      {0x2205, 109, 0x2201, 0x2301, 125, 7},
      {0x2405, 109, 0x2401, 0x2501, 125, 7},
      {0x5005, 109, 0x5001, 0x5101, 125, 7},
      {0x3FF, 80, 0x3FD, 0x501, 125, 7},
      {0xD205, 37, 0xD401, 0xD501, 125, 7},
  }};
  return types;
}

std::string OscDateText(const TOscDate& d) {
  return std::to_string(d[0]) + " " + std::to_string(d[1]) + " " + std::to_string(d[2]) + " " +
         std::to_string(d[3]);
}

std::string MakeOscillFileName(const TOscDate& d) {
  // Example: d = {24, 0x0305, 0x0E1F, 42123} gives month 3 and day 5, hour 14 and minute 31, then
  // 42 seconds and 123 ms, so the name is "240305_143142123".
  return Digits(d[0], 2) + Digits(d[1] >> 8, 2) + Digits(d[1] & 0x1F, 2) + "_" + Digits(d[2] >> 8, 2) +
         Digits(d[2] & 0x3F, 2) + Digits(d[3] / 1000, 2) + Digits(d[3] % 1000, 3);
}

int SepamZoneCapacity(const TSepamType& t) {
  // Counts the words from the first date word to the zone's last word, four per record: ident_len
  // 40 and first_date_word 9 leave 32 words, which is 8 records.
  const int room = t.ident_len - t.first_date_word + 1;
  return room > 0 ? room / 4 : 0;
}

TSepamIdent ParseSepamIdent(const TMbRegs& zone, int type) {
  TSepamIdent id;
  id.cfg_size = static_cast<uint32_t>(zone[3]);
  // Types 1 and 6 keep the data size in one word and the count in word 5; every other type keeps
  // it in words 4 and 5 (high word first) and the count in word 6.
  if (type == 1 || type == 6) {
    id.data_size = static_cast<uint32_t>(zone[4]);
    id.count = zone[5];
  } else {
    id.data_size = (static_cast<uint32_t>(zone[4]) << 16) | static_cast<uint32_t>(zone[5]);
    id.count = zone[6];
  }
  // A type outside 1..kSepamTypes has capacity 0, so nothing is listed; a negative announced count
  // is also clamped to 0.
  const int capacity = type >= 1 && type <= kSepamTypes ? SepamZoneCapacity(SepamTypes()[static_cast<size_t>(type)]) : 0;
  id.listed = std::clamp(id.count, 0, capacity);
  return id;
}

TOscDate SepamRecordDate(const TMbRegs& zone, const TSepamType& t, int i) {
  TOscDate d{};
  // Record i's four words follow record i-1's; for i = 1 they start at first_date_word. A word
  // outside 1..kMbRegCapacity is left 0 rather than read.
  const int first = t.first_date_word + 4 * (i - 1);
  for (int k = 0; k < 4; ++k) {
    const int w = first + k;
    if (w >= 1 && w <= kMbRegCapacity) d[static_cast<size_t>(k)] = static_cast<uint16_t>(zone[static_cast<size_t>(w)]);
  }
  return d;
}

std::vector<TParam_cfg_sepam> ParseSepamCfg(std::string_view bytes) {
  std::vector<TParam_cfg_sepam> out;
  size_t pos = 0;
  while (pos < bytes.size() && out.size() < kMaxSepamParams) {
    size_t end = bytes.find('\n', pos);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Runs after the CR is dropped, so blank and very short lines add no pair and do not count
    // toward kMaxSepamParams.
    if (line.size() <= 3) continue;
    TParam_cfg_sepam p;
    const size_t semi = line.find(';');
    if (semi == std::string_view::npos) {
      p.before1 = std::string(SkipBlanks(line));
      p.after1 = "0";
    } else {
      p.before1 = std::string(SkipBlanks(line.substr(0, semi)));
      std::string_view rest = SkipBlanks(line.substr(semi + 1));
      // Only leading blanks are skipped, so " A ; B;x" gives before1 "A " and after1 "B".
      p.after1 = std::string(rest.substr(0, rest.find(';')));
    }
    out.push_back(std::move(p));
  }
  return out;
}

void ApplySepamReplacements(std::string& cfg, const std::vector<TParam_cfg_sepam>& pairs,
                            const std::function<void(const TParam_cfg_sepam&)>& replaced) {
  for (const TParam_cfg_sepam& p : pairs) {
    // An empty first part would match at offset 0, so it is skipped. Each later pair searches the
    // text as the earlier pairs left it.
    if (p.before1.empty()) continue;
    const size_t at = cfg.find(p.before1);
    if (at == std::string::npos) continue;
    cfg.replace(at, p.before1.size(), p.after1);
    if (replaced) replaced(p);
  }
}

bool TOscillMemory::Contains(const TOscDate& d) const {
  return std::find(dates_.begin(), dates_.end(), d) != dates_.end();
}

void TOscillMemory::Add(const TOscDate& d) {
  dates_.push_back(d);
  // The check runs after the push, so after each Add the memory holds at most kOscillMemory - 1
  // dates.
  if (dates_.size() >= kOscillMemory) dates_.pop_front();
}

TOscillFolder ResolveOscillFolder(std::string_view text) {
  TOscillFolder f;
  std::string p(text);
  std::replace(p.begin(), p.end(), '\\', '/');
  // The check runs after the backslashes become '/', so "C:\osc" and "c:/osc" are both refused,
  // and path stays empty.
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    f.problem = "папка \"" + std::string(text) + "\" с буквой диска недоступна";
    return f;
  }
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) f.path = ProgramDir();
  else if (p.front() == '/') f.path = p;
  else f.path = ProgramDir() + "/" + p;
  return f;
}

}  // namespace tamrel
