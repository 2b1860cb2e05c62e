/*
 * Keeps an INI file as a vector of windows-1251 lines and answers every query by scanning them
 * from the top, so comments, blank lines and unknown lines survive a rewrite untouched. Callers
 * use UTF-8: section, key and value are converted to windows-1251 before they are compared or
 * stored, and back again on the way out. Load or FromText builds the lines, Get and the Read
 * methods find values, Set edits the lines in place, and ToText or Save writes them out. The free
 * Ini functions load the file afresh on each call under one process-wide mutex, and IniWriteString
 * holds it across the read, the change and the write.
 */
#include "core/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "core/codepage.h"
#include "core/log.h"
#include "core/numfmt.h"

namespace tamrel {

namespace {

// Allocated once and never deleted, so the lock stays usable even from code that runs during
// static destruction.
std::mutex& IniLock() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Case folding of windows-1251 bytes: ASCII, А..Я and Ё.
unsigned char Fold(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 32);
  if (c >= 0xC0 && c <= 0xDF) return static_cast<unsigned char>(c + 32);
  if (c == 0xA8) return 0xB8;
  return c;
}

// Compares byte by byte, so names match only when their lengths are equal: "Main" matches "MAIN"
// but not "Main ", which is why callers trim first.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(static_cast<unsigned char>(a[i])) != Fold(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "[name]" → name; otherwise nullopt.
std::optional<std::string_view> SectionOf(std::string_view line) {
  std::string_view t = Trim(line);
  // A line that starts with '[' after trimming is a header, and text after the first ']' is
  // ignored, so "[Net] ; note" names the section "Net".
  if (t.size() < 2 || t.front() != '[') return std::nullopt;
  size_t close = t.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return Trim(t.substr(1, close - 1));
}

bool KeyOf(std::string_view line, std::string_view& key, std::string_view& value) {
  // Splits at the first '=', so a value may itself hold '=': "a = b=c" gives key "a" and value
  // "b=c".
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  key = Trim(line.substr(0, eq));
  value = Trim(line.substr(eq + 1));
  return true;
}

// One pair is stripped only when both ends carry the same quote character; "'x\"" keeps both
// quotes.
std::string Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  return std::string(v);
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::string& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  std::string out;
  char buf[65536];
  for (;;) {
    // Reads until end of file and retries reads interrupted by a signal; any other error closes
    // the descriptor, and bytes is assigned only on success.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  bytes = std::move(out);
  return true;
}

bool WriteFileAtomic(const std::string& path, std::string_view bytes) {
  // The temporary sits next to the target, so the final rename stays within one file system and
  // replaces the target in one step.
  const std::string tmp = path + ".tmp~";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so the renamed file's contents are already stored; on
  // any failure the temporary is removed and the target is left as it was.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

IniFile IniFile::FromText(std::string_view text) {
  IniFile f;
  size_t pos = 0;
  // Splits on LF and drops one CR before it, so CR LF and LF files both load; a final line end
  // adds no empty line: "a\r\nb\r\n" gives ["a","b"], and empty text gives no lines.
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.size() - pos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f.lines_.emplace_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return f;
}

IniFile IniFile::Load(const std::string& path) {
  std::string bytes;
  if (!ReadWholeFile(path, bytes)) return IniFile{};
  return FromText(bytes);
}

std::optional<std::string> IniFile::Get(std::string_view section, std::string_view key) const {
  const std::string sec = Utf8ToCp1251(Trim(section));
  const std::string k = Utf8ToCp1251(Trim(key));
  bool in = false;
  for (const auto& line : lines_) {
    // Each header turns the search on or off, so the key is looked for in every section of that
    // name, and the first match from the top wins.
    if (auto s = SectionOf(line)) {
      in = EqualFold(*s, sec);
      continue;
    }
    if (!in) continue;
    std::string_view lk, lv;
    if (KeyOf(line, lk, lv) && EqualFold(lk, k)) return Cp1251ToUtf8(Unquote(lv));
  }
  return std::nullopt;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view def) const {
  auto v = Get(section, key);
  return v ? *v : std::string(def);
}

long long IniFile::ReadInteger(std::string_view section, std::string_view key, long long def) const {
  auto v = Get(section, key);
  long long r;
  // A value that is missing or not a whole integer that fits long long, such as "12abc" or "1.5",
  // yields def.
  if (v && ParseInteger(*v, r)) return r;
  return def;
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  // Any nonzero integer is true: "0" gives false, "2" or "-1" give true, and a non-integer such as
  // "yes" gives def.
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

double IniFile::ReadFloat(std::string_view section, std::string_view key, double def) const {
  auto v = Get(section, key);
  double r;
  if (v && ParseNumber(*v, r)) return r;
  return def;
}

std::vector<std::string> IniFile::Sections() const {
  std::vector<std::string> out;
  for (const auto& line : lines_)
    if (auto s = SectionOf(line)) out.push_back(Cp1251ToUtf8(*s));
  return out;
}

std::vector<std::string> IniFile::Keys(std::string_view section) const {
  const std::string sec = Utf8ToCp1251(Trim(section));
  std::vector<std::string> out;
  bool in = false;
  for (const auto& line : lines_) {
    if (auto s = SectionOf(line)) {
      in = EqualFold(*s, sec);
      continue;
    }
    std::string_view lk, lv;
    // Collects keys from every section of that name, in file order and with repeats; lines without
    // '=' are skipped.
    if (in && KeyOf(line, lk, lv)) out.push_back(Cp1251ToUtf8(lk));
  }
  return out;
}

void IniFile::Set(std::string_view section, std::string_view key, std::string_view value) {
  const std::string sec = Utf8ToCp1251(Trim(section));
  const std::string k = Utf8ToCp1251(Trim(key));
  std::string v = Utf8ToCp1251(value);
  // CR and LF become blanks so the entry stays on one line and no part of the value can start a
  // line of its own.
  for (char& c : v)
    if (c == '\r' || c == '\n') c = ' ';
  const std::string entry = k + "=" + v;
  bool in = false;
  long last_in_section = -1;  // last non-blank line of the wanted section
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (auto s = SectionOf(lines_[i])) {
      // Only the first section of that name is edited: the scan stops at the next header after it.
      if (in) break;
      in = EqualFold(*s, sec);
      // The header itself is where the entry goes when the section has no non-blank line.
      if (in) last_in_section = static_cast<long>(i);
      continue;
    }
    if (!in) continue;
    std::string_view lk, lv;
    if (KeyOf(lines_[i], lk, lv) && EqualFold(lk, k)) {
      // The whole line is replaced, so the old entry's spacing and quotes are lost and the value
      // is written bare.
      lines_[i] = entry;
      return;
    }
    if (!Trim(lines_[i]).empty()) last_in_section = static_cast<long>(i);
  }
  if (last_in_section >= 0) {
    // Inserting after the last non-blank line leaves blank lines that separate this section from
    // the next one below the new entry.
    lines_.insert(lines_.begin() + last_in_section + 1, entry);
    return;
  }
  while (!lines_.empty() && lines_.back().empty()) lines_.pop_back();
  if (!lines_.empty()) lines_.emplace_back();
  lines_.push_back("[" + sec + "]");
  lines_.push_back(entry);
}

std::string IniFile::ToText() const {
  std::string out;
  // Every line, the last one included, ends with CR LF.
  for (const auto& l : lines_) {
    out.append(l);
    out.append("\r\n");
  }
  return out;
}

bool IniFile::Save(const std::string& path) const { return WriteFileAtomic(path, ToText()); }

std::string IniReadString(const std::string& path, std::string_view section, std::string_view key,
                          std::string_view def) {
  std::lock_guard<std::mutex> g(IniLock());
  // The file is read in full on each call; the lock orders this read against writes made through
  // IniWriteString in this process.
  return IniFile::Load(path).ReadString(section, key, def);
}

long long IniReadInteger(const std::string& path, std::string_view section, std::string_view key,
                         long long def) {
  std::lock_guard<std::mutex> g(IniLock());
  return IniFile::Load(path).ReadInteger(section, key, def);
}

bool IniReadBool(const std::string& path, std::string_view section, std::string_view key, bool def) {
  std::lock_guard<std::mutex> g(IniLock());
  return IniFile::Load(path).ReadBool(section, key, def);
}

double IniReadFloat(const std::string& path, std::string_view section, std::string_view key,
                    double def) {
  std::lock_guard<std::mutex> g(IniLock());
  return IniFile::Load(path).ReadFloat(section, key, def);
}

bool IniWriteString(const std::string& path, std::string_view section, std::string_view key,
                    std::string_view value) {
  std::lock_guard<std::mutex> g(IniLock());
  // Only a missing file counts as empty: one that is there but cannot be read is kept, or
  // its other keys would be lost.
  std::string bytes;
  IniFile f;
  if (ReadWholeFile(path, bytes)) {
    f = IniFile::FromText(bytes);
  } else {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) {
      Write_log("Ошибка записи INI-файла " + path + ": файл не читается, запись отменена",
                "log_service.txt");
      return false;
    }
  }
  // For a missing file f is still empty, so Set appends the section and key, and Save creates the
  // file.
  f.Set(section, key, value);
  return f.Save(path);
}

}  // namespace tamrel
