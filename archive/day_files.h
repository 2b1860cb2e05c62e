// The day folders of the archives, below "history" in the program folder (the folder of the
// project file): history/yyyy/mm/dd by the local date of the write. Writers append to a file
// of a day folder with one write under the file's lock, so concurrent writers lose nothing;
// a missing folder is created on the way (each level on its own, a failure ignored).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/datetime.h"

namespace tamrel {

// The day folder of a local date-time (no trailing '/').
std::string DayFolder(TDateTime date);
std::string DayFolder(int year, int month, int day);
// The same, kept by the calling thread until the day or the program folder changes.
const std::string& CachedDayFolder(TDateTime date);
// A file of that day folder.
std::string DayFilePath(TDateTime date, std::string_view file_name);

// The watches (inotify) of the day folders a lane of the archive writer holds files in: a
// file removed or renamed in them, a folder removed or moved. A folder named by two paths
// has one watch, taken off when the last of its handles lets it go.
class TFolderWatch {
 public:
  // Without watches when not enabled, or when the process can get no inotify instance.
  explicit TFolderWatch(bool enabled = true);
  ~TFolderWatch();
  TFolderWatch(const TFolderWatch&) = delete;
  TFolderWatch& operator=(const TFolderWatch&) = delete;
  bool Available() const { return fd_ >= 0; }
  // Watches the folder open as `dfd`; the watch's descriptor, or -1 when it is not watched.
  int Add(int dfd);
  void Release(int wd);
  // Reads what was seen since the last call: true when something watched changed (or
  // events were lost), so that no file held open may be taken to be still there.
  bool Changed();

 private:
  int fd_;
  std::unordered_map<int, int> users_;  // handles per watch
};

// A day folder held open for a series of writes to its files (a lane of the archive
// writer); a folder that goes away in between is created and opened again.
class TDayFolderHandle {
 public:
  // With a watch, the folder is watched from before any file is opened in it.
  explicit TDayFolderHandle(std::string folder, TFolderWatch* watch = nullptr)
      : folder_(std::move(folder)), watch_(watch) {}
  ~TDayFolderHandle();
  TDayFolderHandle(const TDayFolderHandle&) = delete;
  TDayFolderHandle& operator=(const TDayFolderHandle&) = delete;
  // AppendDayFile for the file `name` of this folder.
  bool Append(const std::string& name, std::string_view bytes, size_t record_size,
              std::string_view header_if_new, int* err);
  // Opens the file `name` for appending writes by WriteOpenDayFile (creating it and the
  // folders when needed); -1 with errno on failure.
  int Open(const std::string& name);
  // Whether the files opened since the folder was last opened are watched.
  bool Watched() const { return wd_ >= 0; }

 private:
  int OpenFile(const std::string& name);
  void OpenFolder();
  void CloseFolder();
  std::string folder_;
  TFolderWatch* watch_;
  int dfd_ = -1;
  int wd_ = -1;
};

// Appends bytes to a file of a day folder (its full path) in one write under the file's
// lock, creating the folders when needed. With record_size > 0 the bytes go after the last
// whole record (a cut record at the end is overwritten). A file that did not exist gets
// `header_if_new` in front of the bytes. False on failure, with errno in *err.
bool AppendDayFile(const std::string& path, std::string_view bytes, size_t record_size,
                   std::string_view header_if_new, int* err);

// A write to a day file held open (TDayFolderHandle::Open), under the same lock and with the
// same placement as AppendDayFile. `check_link`: the file is first checked to be still
// there (kGone: it was removed or replaced since it was opened, nothing was written; it must
// be opened again). `check_end`: a cut record at the end is cut off first (record files).
enum class TOpenWrite { kWritten, kFailed, kGone };
TOpenWrite WriteOpenDayFile(int fd, std::string_view folder, std::string_view name,
                            std::string_view bytes, size_t record_size, bool check_link,
                            bool check_end, int* err);

}  // namespace tamrel
