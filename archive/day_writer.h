// The writer of the day archives. Change-file records and journal lines are composed and
// time-stamped on the thread that delivered the change and queued in arrival order; the
// writer's threads (each file belongs to one of them, so a file's records stay in order)
// write them a batch at a time, grouped per file: each file of a batch is opened once, its
// records go in with one write in their order, and it is closed. Under load the batches
// grow, so the cost of opening a file is shared by more records.
//
// The queues are bounded: a producer waits for room rather than drop a record. Stop drains
// the queues and joins the threads; while they do not run a record is written at once on
// the calling thread.
#pragma once
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tamrel {

class TDayWriter {
 public:
  static constexpr size_t kLanes = 4;
  static constexpr size_t kCapacity = 65536;  // records waiting per lane

  TDayWriter();
  ~TDayWriter();
  TDayWriter(const TDayWriter&) = delete;
  TDayWriter& operator=(const TDayWriter&) = delete;

  void Start();
  // Writes what is queued, then joins the threads. Safe when Start never ran.
  void Stop();
  // Queues bytes for the file at `path` (record_size > 0: fixed-size records). A failure to
  // write a file marked `report` is logged once until such a write succeeds again.
  void Append(std::string path, std::string bytes, size_t record_size, bool report);
  // Returns when everything queued before the call has been written.
  void Flush();

 private:
  struct Item {
    std::string path;
    std::string bytes;
    size_t record_size = 0;
    bool report = false;
  };
  // One queue with its thread.
  struct Lane {
    std::mutex mu;
    std::condition_variable work_cv, space_cv, done_cv;
    std::vector<Item> queue;
    bool running = false;
    bool stop = false;
    uint64_t queued = 0;   // items queued since start
    uint64_t written = 0;  // items written since start
    std::thread thread;
  };
  void Run(Lane& lane);
  void Write(std::vector<Item>& batch);
  void Report(const std::string& path, bool ok, int err);

  std::array<Lane, kLanes> lanes_;
  std::mutex report_mu_;
  bool failing_ = false;
};

}  // namespace tamrel
