// The writer of the day archives. Change-file records and journal lines are composed and
// time-stamped on the thread that delivered the change and queued per file: a file's
// records wait together, in arrival order. The writer's threads (each file belongs to one
// of them, so a file's records stay in order) take the waiting files a batch at a time and
// append each file's records with one write. A lane that finds records waits kGather before
// it takes them (not at all for Flush and Stop, nor once a queue is half full): a record
// reaches its file within about that time, and under a load each write carries more of a
// file's records. A cut record at the end of a change file (a crash's) is cut off at the
// file's first write of a run.
//
// A lane keeps the files it writes open between batches, up to its share of the process's
// descriptor limit (the rest is left to sockets, serial lines and databases): a day file is
// written over and over, and opening and closing it costs more than the write. A file that
// went unused for `idle_seconds` is closed and forgotten; so are all of them at stop, and
// all of every lane's when an open finds the process out of descriptors (each lane then
// keeps half as many, and the open is tried again while they close theirs). A file removed
// or replaced while held open is opened again (and created anew) before its next write, so
// nothing goes into a file that is no longer there: each lane watches the day folders it
// holds files in (inotify) and, when a file in them is removed or renamed or a folder goes
// away, closes everything it holds; without a watch each write first checks that its file
// is still there.
//
// The queues are bounded: a producer waits for room rather than drop a record. Stop drains
// the queues and joins the threads; while they do not run a record is written at once on
// the calling thread.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tamrel {

class TDayWriter {
 public:
  static constexpr size_t kLanes = 8;
  static constexpr size_t kShards = 64;  // queues per lane; a file's by its name's hash
  static constexpr size_t kCapacityBytes = size_t{16} << 20;  // bytes waiting, all lanes
  static constexpr std::chrono::milliseconds kGather{250};

  // Files each lane may hold open: a share of RLIMIT_NOFILE that leaves at least 512
  // descriptors (and a quarter of the limit) to the rest of the process.
  static size_t DefaultOpenPerLane();

  // `watch_folders`: the folders of held files are watched (tests also run without).
  explicit TDayWriter(size_t open_per_lane = DefaultOpenPerLane(), double idle_seconds = 60,
                      bool watch_folders = true);
  ~TDayWriter();
  TDayWriter(const TDayWriter&) = delete;
  TDayWriter& operator=(const TDayWriter&) = delete;

  void Start();
  // Writes what is queued, then joins the threads (closing the files they hold). Safe when
  // Start never ran.
  void Stop();
  // Queues bytes for the file `name` of the day folder `folder` (record_size > 0:
  // fixed-size records). A failure to write a file marked `report` is logged once until
  // such a write succeeds again.
  void Append(std::string_view folder, std::string_view name, std::string_view bytes,
              size_t record_size, bool report);
  // Returns when everything queued before the call has been written.
  void Flush();

 private:
  using SteadyClock = std::chrono::steady_clock;
  // A file of a shard: its records waiting, and what its lane keeps of it.
  struct File;
  struct FileDelete {
    void operator()(File* f) const;
  };
  using FilePtr = std::unique_ptr<File, FileDelete>;
  static File* NewFile(const std::string* folder, std::string_view name, size_t hash,
                       size_t record_size);
  // The files of a shard by folder and name: open addressing over the name's hash, so that a
  // lookup mostly touches one slot and the file it finds. The first slots lie in the table
  // itself, where a producer can fetch them together with the shard's lock.
  class FileTable {
   public:
    FileTable() = default;
    ~FileTable();
    FileTable(const FileTable&) = delete;
    FileTable& operator=(const FileTable&) = delete;
    File* Find(const std::string* folder, std::string_view name, size_t hash) const;
    File* Insert(const std::string* folder, std::string_view name, size_t hash, size_t record_size);
    // The files with a descriptor open.
    void CollectOpen(std::vector<File*>& out) const;
    // Takes out the files with nothing waiting that went unused since `before`.
    void TakeIdle(SteadyClock::time_point before, std::vector<FilePtr>& out);
    // Asks for the lines a lookup of the hash reads first.
    void Prefetch(size_t hash) const;

   private:
    struct Slot {
      size_t hash = 0;
      File* file = nullptr;
    };
    static constexpr size_t kInlineSlots = 128;
    Slot* slots() { return grown_.empty() ? inline_.data() : grown_.data(); }
    const Slot* slots() const { return grown_.empty() ? inline_.data() : grown_.data(); }
    size_t mask() const { return (grown_.empty() ? kInlineSlots : grown_.size()) - 1; }
    void Place(File* f);
    void Rebuild(const std::vector<File*>& files, size_t size);
    size_t count_ = 0;
    std::vector<Slot> grown_;  // a power of two above the inline slots, at most half used
    std::array<Slot, kInlineSlots> inline_{};
  };
  // A queue of a lane with its own lock, so that producers storing to different files
  // rarely meet; each file belongs to one shard. What a producer touches comes first.
  struct alignas(64) Shard {
    std::mutex mu;
    std::atomic<size_t> size{0};  // bytes waiting; read by the lane without the lock
    uint64_t queued = 0;          // records queued since start
    std::atomic<bool> running{false};  // written under the lock
    std::vector<File*> waiting;   // the files with records waiting
    std::condition_variable space_cv;
    std::atomic<uint64_t> written{0};  // records written since start; only the lane writes it
    FileTable files;  // every file the shard knows; only its lane removes one
  };
  static constexpr size_t kShardBytes = kCapacityBytes / kLanes / kShards;
  enum { kAwake, kIdle, kGathering };
  // The shards written by one thread.
  struct Lane {
    std::array<Shard, kShards> shards;
    std::mutex mu;  // the thread's sleep and stop
    std::condition_variable work_cv;
    std::condition_variable done_cv;  // a batch was written, or the lane stopped
    // What wakes the thread: a first record while it is idle; a half-full shard while it
    // gathers.
    std::atomic<int> state{kAwake};
    std::atomic<int> flushing{0};  // callers of Flush waiting
    bool stop = false;
    std::thread thread;
    // Any shard with records; any shard half full.
    bool HasWork() const;
    bool HalfFull() const;
  };
  class Files;
  void Run(Lane& lane);
  // The folder's one copy, compared by address: a folder per day, kept while the writer lives.
  const std::string* FolderName(std::string_view folder);
  // Asks every lane to give back the files it holds (the process is short of descriptors).
  void Squeeze();
  void Report(const std::string& path, bool ok, int err);

  const size_t open_per_lane_;
  const double idle_seconds_;
  const bool watch_folders_;
  std::mutex folders_mu_;
  std::deque<std::string> folder_names_;  // outlive the files that point to them
  std::atomic<const std::string*> last_folder_{nullptr};
  std::unique_ptr<std::array<Lane, kLanes>> lanes_;  // too large for a caller's stack
  std::atomic<uint64_t> squeeze_{0};
  std::atomic<uint64_t> epochs_{0};  // the lanes' watch epochs
  std::mutex report_mu_;
  bool failing_ = false;
};

}  // namespace tamrel
