/*
 * Builds day-folder paths below the program folder and appends whole records or lines with POSIX
 * calls. AppendDayFile opens the file with O_APPEND and creates the folder chain on a first
 * ENOENT. It then trims any partial trailing record, puts the header in front when the file is
 * empty, writes in a loop and closes. TDayWriter reuses the trimming, line-end check, folder
 * creation and whole-write helpers.
 */
#include "archive/day_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "core/progdir.h"

namespace tamrel {

namespace {

std::string Two(int v) {
  char b[8];
  // Month 3 gives "03".
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

}  // namespace

std::string DayFolder(int year, int month, int day) {
  return ProgramDir() + "/history/" + std::to_string(year) + "/" + Two(month) + "/" + Two(day);
}

const std::string& CachedDayFolder(TDateTime date) {
  // Every record of a day goes to one folder: each thread keeps the last one it made.
  struct Cached {
    double day = -1;
    uint64_t generation = 0;
    std::string folder;
  };
  thread_local Cached cached;
  thread_local std::string uncached;
  // The integer part of a TDateTime counts days, so truncating it names the day. The cache is also
  // refreshed when ProgramDirGeneration changes.
  const double day = std::trunc(date);
  const uint64_t generation = ProgramDirGeneration();
  if (date >= 0 && day == cached.day && generation == cached.generation) return cached.folder;
  DateTimeParts p;
  if (!DecodeDateTime(date, p)) p = DateTimeParts{1899, 12, 30};
  // Negative date-times bypass the cache and are rebuilt on every call into a second thread-local
  // string.
  if (date < 0) return uncached = DayFolder(p.year, p.month, p.day);
  cached = Cached{day, generation, DayFolder(p.year, p.month, p.day)};
  return cached.folder;
}

std::string DayFolder(TDateTime date) { return CachedDayFolder(date); }

std::string DayFilePath(TDateTime date, std::string_view file_name) {
  return DayFolder(date) + "/" + std::string(file_name);
}

void CreateDayFolders(const std::string& folder) {
  // folder is <program>/history/yyyy/mm/dd: make each level, ignoring failures.
  const std::string base = ProgramDir() + "/history";
  ::mkdir(base.c_str(), 0755);
  size_t pos = base.size();
  // Each '/' after the base ends one more level: for history/y/m/d, mkdir runs on history/y, then
  // history/y/m, then the full path.
  while (pos < folder.size()) {
    pos = folder.find('/', pos + 1);
    if (pos == std::string::npos) pos = folder.size();
    ::mkdir(folder.substr(0, pos).c_str(), 0755);
  }
}

bool CutPartialRecord(int fd, size_t record_size, int* err) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    if (err) *err = errno;
    return false;
  }
  // The size is rounded down to a whole number of records: 50 bytes with 24-byte records keeps 48
  // and cuts 2.
  const off_t whole = st.st_size / static_cast<off_t>(record_size) * static_cast<off_t>(record_size);
  if (whole == st.st_size || ::ftruncate(fd, whole) == 0) return true;
  if (err) *err = errno;
  return false;
}

bool EndsInCutLine(int fd, bool& cut, int* err) {
  cut = false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    if (err) *err = errno;
    return false;
  }
  if (st.st_size == 0) return true;
  char last = 0;
  const ssize_t n = ::pread(fd, &last, 1, st.st_size - 1);
  if (n < 0) {
    if (err) *err = errno;
    return false;
  }
  cut = n == 1 && last != '\n';
  return true;
}

bool AppendWhole(int fd, std::string_view bytes, int* err) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // An interrupted write is retried; any other error ends the append.
      if (errno == EINTR) continue;
      if (err) *err = errno;
      // What went out of a write cut short is taken back.
      struct stat st {};
      // The file is shrunk by the bytes this call already wrote, since O_APPEND put them at its
      // end.
      if (done > 0 && ::fstat(fd, &st) == 0)
        (void)::ftruncate(fd, st.st_size - static_cast<off_t>(done));
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool AppendDayFile(const std::string& path, std::string_view bytes, size_t record_size,
                   std::string_view header_if_new, int* err) {
  int fd = -1;
  // There are at most two opens: ENOENT on the first creates the folders, and any other error
  // stops at once.
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ENOENT && attempt == 0) CreateDayFolders(path.substr(0, path.rfind('/')));
    else if (fd < 0) break;
  }
  if (fd < 0) {
    if (err) *err = errno;
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok && err) *err = errno;
  if (ok && record_size > 0) ok = CutPartialRecord(fd, record_size, err);
  if (ok) {
    std::string with_header;
    // The size is taken before trimming, so only a file that was empty on opening gets the header,
    // in the same write as the data.
    if (st.st_size == 0 && !header_if_new.empty()) {
      with_header.assign(header_if_new);
      with_header.append(bytes);
      bytes = with_header;
    }
    ok = AppendWhole(fd, bytes, err);
  }
  // A close failure sets err only when everything before it succeeded, so an earlier errno is
  // kept.
  if (::close(fd) != 0 && ok) {
    if (err) *err = errno;
    ok = false;
  }
  return ok;
}

}  // namespace tamrel
