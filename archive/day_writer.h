// The writer of the day archives. Change-file records and journal lines are composed and
// time-stamped on the thread that delivered the change and queued in arrival order; the
// writer's threads (each file belongs to one of them, so a file's records stay in order)
// write them a batch at a time, grouped per file: the records of a file in a batch go in with
// one write in their order. After a batch a lane waits as long as writing it took (at most
// kGather; not at all for Flush and Stop, nor once a queue is half full): a short burst is
// written at once, and under a steady load each write carries more of a file's records.
//
// A lane keeps the files it writes open between batches, up to its share of the process's
// descriptor limit (the rest is left to sockets, serial lines and databases): a day file is
// written over and over, and opening and closing it costs more than the write. A file that
// went unused for `idle_seconds` is closed; so are all of them at stop, and all of every
// lane's when an open finds the process out of descriptors (each lane then keeps half as
// many, and the open is tried again while they close theirs). A file removed while
// held open is opened again (and created anew) before its next write, so nothing goes into
// a file that is no longer there.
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
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tamrel {

class TDayWriter {
 public:
  static constexpr size_t kLanes = 8;
  static constexpr size_t kCapacity = 32768;  // records waiting per lane
  static constexpr std::chrono::milliseconds kGather{50};

  // Files each lane may hold open: a share of RLIMIT_NOFILE that leaves at least 512
  // descriptors (and a quarter of the limit) to the rest of the process.
  static size_t DefaultOpenPerLane();

  explicit TDayWriter(size_t open_per_lane = DefaultOpenPerLane(), double idle_seconds = 60);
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
  // A queued record; its path (folder '/' name) and bytes are in the queue's arena.
  struct Entry {
    size_t path_at;
    uint32_t path_size;
    uint32_t name_at;  // within the path
    size_t bytes_at;
    uint32_t bytes_size;
    uint32_t record_size;
    bool report;
  };
  struct Queue {
    std::string arena;
    std::vector<Entry> entries;
  };
  // A queue of a lane with its own lock, so that producers storing to different files
  // rarely meet; each file belongs to one shard, which keeps its records in order.
  struct Shard {
    std::mutex mu;
    std::condition_variable space_cv, done_cv;
    Queue queue;
    std::atomic<size_t> size{0};  // entries in the queue, read by the lane without the lock
    bool running = false;
    uint64_t queued = 0;   // records queued since start
    uint64_t written = 0;  // records written since start
  };
  static constexpr size_t kShards = 8;  // per lane
  static constexpr size_t kShardCapacity = kCapacity / kShards;
  // The shards written by one thread.
  struct Lane {
    std::array<Shard, kShards> shards;
    std::mutex mu;  // the thread's sleep and stop
    std::condition_variable work_cv;
    std::atomic<bool> sleeping{false};
    std::atomic<int> flushing{0};  // callers of Flush waiting
    bool stop = false;
    std::thread thread;
    // Any shard with records; any shard half full.
    bool HasWork() const;
    bool HalfFull() const;
  };
  class Files;
  void Run(Lane& lane);
  // Asks every lane to give back the files it holds (the process is short of descriptors).
  void Squeeze();
  void Report(const std::string& path, bool ok, int err);

  const size_t open_per_lane_;
  const double idle_seconds_;
  std::array<Lane, kLanes> lanes_;
  std::atomic<uint64_t> squeeze_{0};
  std::mutex report_mu_;
  bool failing_ = false;
};

}  // namespace tamrel
