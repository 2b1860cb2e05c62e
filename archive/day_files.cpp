#include "archive/day_files.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>

#include "core/progdir.h"

namespace tamrel {

namespace {

// Striped file locks: writers of one file serialise, writers of different files rarely meet.
std::mutex& FileLock(std::string_view folder, std::string_view name) {
  static std::array<std::mutex, 64> locks;
  const size_t h = std::hash<std::string_view>{}(folder) * 31 + std::hash<std::string_view>{}(name);
  return locks[h % locks.size()];
}

std::string Two(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

void CreateDayFolders(const std::string& folder) {
  // folder is <program>/history/yyyy/mm/dd: make each level, ignoring failures.
  const std::string base = ProgramDir() + "/history";
  ::mkdir(base.c_str(), 0755);
  size_t pos = base.size();
  while (pos < folder.size()) {
    pos = folder.find('/', pos + 1);
    if (pos == std::string::npos) pos = folder.size();
    ::mkdir(folder.substr(0, pos).c_str(), 0755);
  }
}

bool WriteAll(int fd, std::string_view bytes, int* err) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (err) *err = errno;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// A record file (record_size > 0) of `size` bytes loses a cut record at its end, so that
// the next records, appended, go after its last whole record.
bool CutPartialRecord(int fd, size_t record_size, off_t size, int* err) {
  const off_t whole = size / static_cast<off_t>(record_size) * static_cast<off_t>(record_size);
  if (whole == size || ::ftruncate(fd, whole) == 0) return true;
  if (err) *err = errno;
  return false;
}

bool Fstat(int fd, struct stat& st, int* err) {
  if (::fstat(fd, &st) == 0) return true;
  if (err) *err = errno;
  return false;
}

bool CloseChecked(int fd, bool ok, int* err) {
  if (::close(fd) != 0 && ok) {
    if (err) *err = errno;
    return false;
  }
  return ok;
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
  const double day = std::trunc(date);
  const uint64_t generation = ProgramDirGeneration();
  if (date >= 0 && day == cached.day && generation == cached.generation) return cached.folder;
  DateTimeParts p;
  if (!DecodeDateTime(date, p)) p = DateTimeParts{1899, 12, 30};
  if (date < 0) return uncached = DayFolder(p.year, p.month, p.day);
  cached = Cached{day, generation, DayFolder(p.year, p.month, p.day)};
  return cached.folder;
}

std::string DayFolder(TDateTime date) { return CachedDayFolder(date); }

std::string DayFilePath(TDateTime date, std::string_view file_name) {
  return DayFolder(date) + "/" + std::string(file_name);
}

TFolderWatch::TFolderWatch(bool enabled)
    : fd_(enabled ? ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC) : -1) {}

TFolderWatch::~TFolderWatch() {
  if (fd_ >= 0) ::close(fd_);
}

int TFolderWatch::Add(int dfd) {
  if (fd_ < 0) return -1;
  // The watch is set on the folder open as dfd, not on whatever its path names by now.
  const std::string self = "/proc/self/fd/" + std::to_string(dfd);
  const int wd = ::inotify_add_watch(fd_, self.c_str(),
                                     IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                         IN_MOVE_SELF | IN_ONLYDIR);
  if (wd >= 0) ++users_[wd];
  return wd;
}

void TFolderWatch::Release(int wd) {
  auto it = users_.find(wd);
  if (it == users_.end() || --it->second > 0) return;
  users_.erase(it);
  ::inotify_rm_watch(fd_, wd);
}

bool TFolderWatch::Changed() {
  if (fd_ < 0) return false;
  alignas(inotify_event) char buf[4096];
  bool changed = false;
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return changed;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (!(ev->mask & IN_IGNORED)) {
        changed = true;
        continue;
      }
      // A watch taken off by its last handle says nothing; one that went while in use
      // leaves its handles' files unwatched.
      auto it = users_.find(ev->wd);
      if (it == users_.end()) continue;
      users_.erase(it);
      changed = true;
    }
  }
}

TDayFolderHandle::~TDayFolderHandle() { CloseFolder(); }

void TDayFolderHandle::OpenFolder() {
  dfd_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd_ >= 0 && watch_) wd_ = watch_->Add(dfd_);
}

void TDayFolderHandle::CloseFolder() {
  if (wd_ >= 0) watch_->Release(wd_);
  if (dfd_ >= 0) ::close(dfd_);
  wd_ = dfd_ = -1;
}

int TDayFolderHandle::OpenFile(const std::string& name) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (dfd_ < 0) OpenFolder();
    if (dfd_ >= 0) {
      // An existing file is opened without O_CREAT, which would lock the folder.
      int fd = ::openat(dfd_, name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT)
        fd = ::openat(dfd_, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0 || errno != ENOENT) return fd;
      // The folder went away since it was opened.
      CloseFolder();
    } else if (errno != ENOENT) {
      return -1;
    }
    if (attempt == 0) CreateDayFolders(folder_);
  }
  errno = ENOENT;
  return -1;
}

bool TDayFolderHandle::Append(const std::string& name, std::string_view bytes, size_t record_size,
                              std::string_view header_if_new, int* err) {
  std::lock_guard<std::mutex> g(FileLock(folder_, name));
  struct stat st {};
  bool existed = true;
  if (!header_if_new.empty()) {
    const std::string path = folder_ + "/" + name;
    existed = ::stat(path.c_str(), &st) == 0;
  }
  const int fd = OpenFile(name);
  if (fd < 0) {
    if (err) *err = errno;
    return false;
  }
  std::string with_header;
  if (!existed) {
    with_header.assign(header_if_new);
    with_header.append(bytes);
    bytes = with_header;
  }
  const bool ok = (record_size == 0 ||
                   (Fstat(fd, st, err) && CutPartialRecord(fd, record_size, st.st_size, err))) &&
                  WriteAll(fd, bytes, err);
  return CloseChecked(fd, ok, err);
}

int TDayFolderHandle::Open(const std::string& name) { return OpenFile(name); }

TOpenWrite WriteOpenDayFile(int fd, std::string_view folder, std::string_view name,
                            std::string_view bytes, size_t record_size, bool check_link,
                            bool check_end, int* err) {
  std::lock_guard<std::mutex> g(FileLock(folder, name));
  check_end = check_end && record_size > 0;
  if (check_link || check_end) {
    struct stat st {};
    if (!Fstat(fd, st, err)) return TOpenWrite::kFailed;
    if (check_link && st.st_nlink == 0) return TOpenWrite::kGone;
    if (check_end && !CutPartialRecord(fd, record_size, st.st_size, err))
      return TOpenWrite::kFailed;
  }
  return WriteAll(fd, bytes, err) ? TOpenWrite::kWritten : TOpenWrite::kFailed;
}

bool AppendDayFile(const std::string& path, std::string_view bytes, size_t record_size,
                   std::string_view header_if_new, int* err) {
  const size_t slash = path.rfind('/');
  TDayFolderHandle folder(path.substr(0, slash));
  return folder.Append(path.substr(slash + 1), bytes, record_size, header_if_new, err);
}

}  // namespace tamrel
