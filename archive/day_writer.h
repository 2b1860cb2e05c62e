// The writer of the day archives' change files and journal. A record is written by the thread
// that stored the change, with one write() to its file, before Append returns: nothing of it
// waits in the process, so a crash loses no change that a peer saw acknowledged.
//
// The files stay open between records (appending), up to a share of the process's descriptor
// limit; beyond it a record opens and closes its file. A file unused for `idle_seconds` is
// closed, and so is every file at CloseAll (the service stop) and, when an open finds the
// process out of descriptors, every file held (the share is then halved).
//
// A day folder is compared with its path every kFolderCheck, by the first record after that
// time: when its device or inode differ (history/ moved away, or a volume mounted over it)
// or the path is gone, the folder and its files are opened again where the path leads now;
// when its entries changed (its change time), each file held open in it is checked before
// its next write to be still there, and one removed or replaced is opened again (created
// anew). So a record goes to the file its name leads to, at most kFolderCheck after a change
// of the folder.
//
// A write cut short (a full disk) is undone: what went out of it is cut off again, so the
// next line or record never joins a partial one. A cut record at the end of a change file (a
// crash's) is cut off before the first record the file gets from this writer; a text file
// whose last line has no line end (cut by a power loss or an outside copy) gets one in front
// of the first line this writer appends.
//
// Failed writes are counted in spells, one for the change files and one for the files marked
// `report` (the journal): the first failure of a spell is logged with its reason, and the
// first write that works again ends the spell with a line giving the number lost in it.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tamrel {

class TDayWriter {
 public:
  static constexpr std::chrono::milliseconds kFolderCheck{20};

  // Files that may stay open: a share of RLIMIT_NOFILE that leaves at least 512 descriptors
  // (and a quarter of the limit) to the rest of the process.
  static size_t DefaultOpenFiles();

  explicit TDayWriter(size_t max_open = DefaultOpenFiles(), double idle_seconds = 60);
  ~TDayWriter();
  TDayWriter(const TDayWriter&) = delete;
  TDayWriter& operator=(const TDayWriter&) = delete;

  // Appends `bytes` to the file `name` of the day folder `folder` (record_size > 0: a file of
  // fixed-size records, else one of CR LF lines), creating the file and its folders when
  // needed; false on failure. A file marked `report` (the journal, which every discrete tag
  // writes) is held open beyond the share.
  bool Append(std::string_view folder, std::string_view name, std::string_view bytes,
              size_t record_size, bool report);
  // Closes every file and folder held open; later records open them again.
  void CloseAll();

 private:
  struct Folder;
  struct FileKey;
  struct FileKeyView;
  struct KeyHash;
  struct KeyEq;
  struct OpenFile;
  struct Shard;
  static constexpr size_t kShards = 256;

  Folder& FolderOf(std::string_view path);
  void CheckFolder(Folder& f, int64_t now);
  bool WriteLocked(Shard& s, Folder& f, const std::string& name, OpenFile& e,
                   std::string_view bytes, size_t record_size, bool always_held, int64_t now,
                   int* err);
  bool Open(Shard& shard, Folder& f, const std::string& name, OpenFile& e, bool always_held,
            int* err);
  void Close(OpenFile& e);
  // Closes the files held open (those of shards in use elsewhere are left) and, with `halve`,
  // keeps half as many from now on: the process is short of descriptors. `locked`: the
  // caller's shard.
  void Squeeze(Shard& locked, bool halve);
  void MaybeSweep(int64_t now);
  // Closes the files and folders unused since `before` (monotonic milliseconds).
  void Sweep(int64_t before);
  // The failures since the last write that worked, of one kind of file.
  struct Spell {
    std::atomic<uint64_t> lost{0};
  };
  void Report(Spell& spell, bool journal, std::string_view folder, std::string_view name, bool ok,
              int err);

  const uint64_t id_;  // no other writer of the process has had it
  const int64_t idle_ms_;
  std::atomic<size_t> max_open_;
  std::atomic<size_t> held_{0};
  std::atomic<int64_t> next_sweep_{0};
  std::mutex folders_mu_;
  std::deque<std::unique_ptr<Folder>> folders_;  // one per day; kept while the writer lives
  std::unique_ptr<std::array<Shard, kShards>> shards_;
  Spell record_spell_;
  Spell journal_spell_;
};

}  // namespace tamrel
