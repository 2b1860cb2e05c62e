// Live values across restarts: "tmp.val2" and "tmp.kvt", one line per tag in table order.
#include "core/saved_state.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/codepage.h"
#include "core/ini.h"
#include "core/numfmt.h"
#include "core/progdir.h"
#include "core/tag.h"
#include "core/value_path.h"
#include "core/value_path_internal.h"

namespace tamrel {

namespace {

// Both names resolve through ProgPath against the program folder.
constexpr const char* kValFile = "tmp.val2";
constexpr const char* kKvtFile = "tmp.kvt";

// Line breaks inside a value become spaces, so each tag stays on exactly one line and line k of a
// file maps back to tag k on load.
void AppendLine(std::string& out, std::string line) {
  for (char& ch : line)
    if (ch == '\r' || ch == '\n') ch = ' ';
  out += line;
  out += "\r\n";
}

void WriteOrThrow(const char* file, const std::string& utf8) {
  const std::string path = ProgPath(file);
  // The text is stored in code page 1251, converted from UTF-8.
  if (!WriteFileAtomic(path, Utf8ToCp1251(utf8)))
    throw std::runtime_error(std::string("cannot write ") + path);
}

// Lines of a saved file, or nothing when it does not exist.
bool ReadLines(const char* file, std::vector<std::string>& lines) {
  const std::string path = ProgPath(file);
  std::error_code ec;
  // An error while checking existence counts as no file.
  if (!std::filesystem::exists(path, ec)) return false;
  std::string bytes;
  if (!ReadWholeFile(path, bytes)) throw std::runtime_error(std::string("cannot read ") + path);
  const std::string text = Cp1251ToUtf8(bytes);
  size_t pos = 0;
  while (pos < text.size()) {
    // Splits on '\n' and drops a trailing '\r', so both CRLF and LF files read; a last line
    // without a break is kept, and a final break adds no empty line.
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    pos = end + 1;
  }
  return true;
}

void Remove(const char* file) {
  std::error_code ec;
  std::filesystem::remove(ProgPath(file), ec);
}

}  // namespace

void Save_tmp_values() {
  CoreContext& c = Core();
  const int kol = c.Kol_tx.load();
  std::string val, kvt;
  // Tags 1..Kol_tx in table order: tag k goes to line k of each file.
  for (int k = 1; k <= kol; ++k) {
    const Tx2& t = c.Tx_arr[k];
    std::string text;
    TDateTime src;
    bool need_kvitir;
    {
      // Text, source time and acknowledgement mark are read under one guard so they belong to the
      // same moment; the guard is released before any formatting.
      TagGuard g(t);
      text = t.Text(g);
      src = t.Source_timestamp1(g);
      need_kvitir = t.Need_kvitir(g);
    }
    AppendLine(val, t.perem + "=" + text + ";time=" + FormatNumber(src));
    // Only a discrete tag can save a pending acknowledgement; every other tag saves "=0".
    AppendLine(kvt, t.perem + (t.diskr_perem && need_kvitir ? "=1" : "=0"));
  }
  // The value file goes first; if it fails, the exception leaves the acknowledgement file
  // unwritten.
  WriteOrThrow(kValFile, val);
  WriteOrThrow(kKvtFile, kvt);
}

void Load_tmp_values() {
  CoreContext& c = Core();
  const int kol = c.Kol_tx.load();
  std::vector<std::string> lines;
  if (ReadLines(kValFile, lines)) {
    // Lines past the current table are ignored, and tags beyond the last line stay untouched.
    const int have = static_cast<int>(std::min<size_t>(lines.size(), static_cast<size_t>(kol)));
    for (int k = 1; k <= have; ++k) {
      Tx2& t = c.Tx_arr[k];
      const std::string& line = lines[static_cast<size_t>(k - 1)];
      const std::string prefix = t.perem + "=";
      // A line matches by position and name: when tag k now has another name, its line is skipped.
      if (line.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string rest = line.substr(prefix.size());
      std::string value = rest, time_text = rest;
      // "T1=5;time=45000.5" splits into value "5" and time "45000.5"; without ";time=" both hold
      // the whole rest, so the time text is the value itself.
      const size_t sep = rest.find(";time=");
      if (sep != std::string::npos) {
        value = rest.substr(0, sep);
        time_text = rest.substr(sep + 6);
      }
      // A text holding a capital "E" comes back only when it is a number ("1E-7"), not a
      // word such as "TRUE".
      double as_number = 0;
      if (value.empty() || (value.find('E') != std::string::npos && !ParseNumber(value, as_number)))
        continue;
      const int quality = value.find('?') != std::string::npos ? 0 : 192;
      double tm = 0;
      if (!ParseNumber(time_text, tm)) tm = 0;
      // A missing, unreadable or small time (below 4000) is replaced by the tag's own source time
      // when that is at least 4000, else by Now().
      if (tm < 4000) {
        const TDateTime own = t.Value().Source_timestamp1;
        tm = own >= 4000 ? own : Now();
      }
      // Stores only when no source has delivered a value since start.
      Restore_saved_value(t.perem, k, value, quality, tm);
    }
    // Removed after reading, skipped lines included, so the saved values are applied only once.
    Remove(kValFile);
  }
  lines.clear();
  if (ReadLines(kKvtFile, lines)) {
    const int have = static_cast<int>(std::min<size_t>(lines.size(), static_cast<size_t>(kol)));
    for (int k = 1; k <= have; ++k) {
      Tx2& t = c.Tx_arr[k];
      const std::string& line = lines[static_cast<size_t>(k - 1)];
      const std::string prefix = t.perem + "=";
      if (line.compare(0, prefix.size(), prefix) != 0) continue;
      // Only the exact text "1" on a discrete tag sets the mark; nothing here clears it.
      if (line.substr(prefix.size()) == "1" && t.diskr_perem) {
        TagGuard g(t);
        t.Need_kvitir(g) = true;
      }
    }
    Remove(kKvtFile);
  }
}

}  // namespace tamrel
