// The writer of the day archives. Change-file records and journal lines are composed and
// time-stamped on the thread that delivered the change and queued on that thread's own
// queue toward the writer thread (lane) that owns the file: a producer touches only memory
// of its own, which the lane takes a batch at a time (a queue goes when its thread has ended
// and it is empty). Each file belongs to one lane, which groups the records per file, puts a
// file's records from several threads back in the order they were queued (by the monotonic
// clock) and appends each file's records with one write. A lane that
// finds records waits kGather before it takes them (not at all for Flush and Stop, nor once a
// queue is half full): a record reaches its file within about that time, and under a load
// each write carries more of a file's records. A cut record at the end of a change file (a
// crash's) is cut off at the file's first write of a run.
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
#include <cstddef>
#include <cstdint>
#include <deque>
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
  // Bytes a producing thread may have waiting toward one lane.
  static constexpr size_t kQueueBytes = size_t{1} << 20;
  static constexpr std::chrono::milliseconds kGather{250};

  // Files each lane may hold open: a share of RLIMIT_NOFILE that leaves at least 512
  // descriptors (and a quarter of the limit) to the rest of the process.
  static size_t DefaultOpenPerLane();
  // The lane of a file name.
  static size_t LaneOf(std::string_view name);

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
  struct Queue;
  struct LocalQueues;
  class Files;
  enum { kAwake, kIdle, kGathering };
  // One writer thread with the queues of the threads that store to its files.
  struct Lane {
    std::mutex mu;  // the thread's sleep and stop, and the list of queues
    std::condition_variable work_cv;
    std::condition_variable done_cv;  // a batch was written, or the lane stopped
    std::vector<std::unique_ptr<Queue>> queues;
    bool open = false;  // new queues take records (the thread runs)
    bool stop = false;
    // What wakes the thread: a first record while it is idle; a half-full queue while it
    // gathers; a flush.
    std::atomic<int> state{kAwake};
    std::atomic<uint64_t> started{0};   // batches begun
    std::atomic<uint64_t> finished{0};  // batches written
    std::atomic<uint64_t> flush_to{0};  // the batch a caller of Flush waits for
    std::thread thread;
    bool HasWork() const;   // under mu
    bool HalfFull() const;  // under mu
  };
  // This thread's queue toward a lane, made and listed with the lane at its first use.
  Queue& QueueOf(size_t lane);
  void Run(Lane& lane);
  // Asks every lane to give back the files it holds (the process is short of descriptors).
  void Squeeze();
  void Report(const std::string& path, bool ok, int err);
  // The folder's one copy, compared by address: a folder per day, kept while the writer lives.
  const std::string* FolderName(std::string_view folder);

  const size_t open_per_lane_;
  const double idle_seconds_;
  const bool watch_folders_;
  const uint64_t id_;  // no other writer of the process has had it
  std::mutex folders_mu_;
  std::deque<std::string> folder_names_;
  std::atomic<const std::string*> last_folder_{nullptr};
  std::array<Lane, kLanes> lanes_;
  std::atomic<uint64_t> squeeze_{0};
  std::atomic<uint64_t> epochs_{0};  // the lanes' watch epochs
  std::mutex report_mu_;
  bool failing_ = false;
};

}  // namespace tamrel
