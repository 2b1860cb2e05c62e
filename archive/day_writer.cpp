#include "archive/day_writer.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>
#include <utility>

#include "archive/day_files.h"
#include "core/log.h"

namespace tamrel {

using SteadyClock = std::chrono::steady_clock;

namespace {

struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Buffers that grew for a burst are given back once it is over.
constexpr size_t kKeptCapacity = 1 << 20;
constexpr size_t kKeptEntries = 4096;

void Release(std::string& s) {
  s.clear();
  if (s.capacity() > kKeptCapacity) std::string().swap(s);
}

}  // namespace

// The files of one lane: the records of a batch gathered per file, the descriptors held
// open between batches and the day folders the files are opened in.
class TDayWriter::Files {
 public:
  Files(TDayWriter& owner, size_t budget, double idle_seconds)
      : owner_(owner),
        budget_(budget),
        idle_(std::chrono::duration_cast<SteadyClock::duration>(
            std::chrono::duration<double>(idle_seconds))) {}
  ~Files() {
    for (auto& [path, slot] : slots_) Close(path, slot);
  }
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  // Writes the records of a batch, each file's in their order with one write.
  void Write(const Queue& q) {
    ++batch_;
    touched_.clear();
    for (const Entry& e : q.entries) {
      const std::string_view path(q.arena.data() + e.path_at, e.path_size);
      auto it = slots_.find(path);
      if (it == slots_.end()) {
        it = slots_.try_emplace(std::string(path)).first;
        it->second.name_at = e.name_at;
      }
      Slot& s = it->second;
      if (s.batch != batch_) {
        s.batch = batch_;
        s.record_size = e.record_size;
        s.report = false;
        touched_.push_back(&*it);
      }
      s.pending.append(q.arena, e.bytes_at, e.bytes_size);
      s.report = s.report || e.report;
    }
    const SteadyClock::time_point now = SteadyClock::now();
    for (auto* entry : touched_) {
      Slot& s = entry->second;
      int err = 0;
      const bool ok = WriteSlot(entry->first, s, &err);
      if (s.report) owner_.Report(entry->first, ok, err);
      if (s.pending.capacity() > kKeptCapacity / 16) std::string().swap(s.pending);
      else s.pending.clear();
      s.used = now;
    }
  }

  // After a squeeze asked by any lane: the held files are closed and half as many are kept.
  bool SqueezeAsked() const { return owner_.squeeze_.load() != squeeze_seen_; }
  void GiveBack() {
    squeeze_seen_ = owner_.squeeze_.load();
    budget_ = open_ / 2;
    for (auto& [path, slot] : slots_)
      if (slot.held) Close(path, slot);
  }

  // Closes the files unused for the idle time and forgets them; the folders are opened anew.
  void Sweep() {
    const SteadyClock::time_point now = SteadyClock::now();
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (now - it->second.used >= idle_) {
        Close(it->first, it->second);
        it = slots_.erase(it);
      } else {
        ++it;
      }
    }
    folders_.clear();
  }

  SteadyClock::duration SweepPeriod() const {
    return std::min<SteadyClock::duration>(idle_, std::chrono::seconds(10));
  }

 private:
  struct Slot {
    uint32_t name_at = 0;  // the file name within the path
    int fd = -1;
    bool held = false;  // fd stays open after the write
    bool report = false;
    uint32_t record_size = 0;
    uint64_t batch = 0;
    SteadyClock::time_point used{};
    std::string pending;
  };
  using SlotMap = std::unordered_map<std::string, Slot, ViewHash, std::equal_to<>>;

  bool WriteSlot(const std::string& path, Slot& s, int* err) {
    const std::string_view folder(path.data(), s.name_at - 1);
    const std::string_view name(path.data() + s.name_at, path.size() - s.name_at);
    // A file removed since it was opened is opened again once.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (s.fd < 0 && !Open(folder, name, s, err)) return false;
      const TOpenWrite r = WriteOpenDayFile(s.fd, folder, name, s.pending, s.record_size, err);
      if (r == TOpenWrite::kWritten && s.held) return true;
      const bool closed = CloseChecked(s, r == TOpenWrite::kWritten, err);
      if (r != TOpenWrite::kGone) return closed;
    }
    if (err) *err = ENOENT;
    return false;
  }

  bool Open(std::string_view folder, std::string_view name, Slot& s, int* err) {
    auto it = folders_.find(folder);
    if (it == folders_.end()) {
      std::string key(folder);
      auto handle = std::make_unique<TDayFolderHandle>(key);
      it = folders_.emplace(std::move(key), std::move(handle)).first;
    }
    const std::string file(name);
    s.fd = it->second->Open(file, s.record_size);
    int e = errno;
    if (s.fd < 0 && (e == EMFILE || e == ENFILE)) {
      // The process ran short of descriptors: every lane gives back what it holds and keeps
      // half as many from now on; the open is tried again while they do.
      owner_.Squeeze();
      GiveBack();
      for (int attempt = 0; attempt < 500 && s.fd < 0 && (e == EMFILE || e == ENFILE); ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        s.fd = it->second->Open(file, s.record_size);
        e = errno;
      }
    }
    if (s.fd < 0) {
      if (err) *err = e;
      return false;
    }
    s.held = open_ < budget_;
    if (s.held) ++open_;
    return true;
  }

  // Closes the slot's file; false (errno in *err) when it was ok and the close fails.
  bool CloseChecked(Slot& s, bool ok, int* err) {
    if (s.fd < 0) return ok;
    const int rc = ::close(s.fd);
    if (rc != 0 && ok && err) *err = errno;
    if (s.held) --open_;
    s.fd = -1;
    s.held = false;
    return ok && rc == 0;
  }

  // Closes a held file outside a write; a failing close of a journal is reported.
  void Close(const std::string& path, Slot& s) {
    int err = 0;
    const bool report = s.report && s.fd >= 0;
    const bool ok = CloseChecked(s, true, &err);
    if (report && !ok) owner_.Report(path, false, err);
  }

  TDayWriter& owner_;
  size_t budget_;
  const SteadyClock::duration idle_;
  size_t open_ = 0;
  uint64_t squeeze_seen_ = 0;
  uint64_t batch_ = 0;
  SlotMap slots_;
  std::vector<SlotMap::value_type*> touched_;
  std::unordered_map<std::string, std::unique_ptr<TDayFolderHandle>, ViewHash, std::equal_to<>>
      folders_;
};

size_t TDayWriter::DefaultOpenPerLane() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  const size_t limit =
      rl.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : static_cast<size_t>(rl.rlim_cur);
  const size_t reserve = std::max<size_t>(512, limit / 4);
  if (limit <= reserve) return 0;
  return std::min<size_t>(limit - reserve, 65536) / kLanes;
}

TDayWriter::TDayWriter(size_t open_per_lane, double idle_seconds)
    : open_per_lane_(open_per_lane), idle_seconds_(idle_seconds) {}

TDayWriter::~TDayWriter() { Stop(); }

bool TDayWriter::Lane::HasWork() const {
  for (const Shard& sh : shards)
    if (sh.size.load() > 0) return true;
  return false;
}

bool TDayWriter::Lane::HalfFull() const {
  for (const Shard& sh : shards)
    if (sh.size.load() >= kShardCapacity / 2) return true;
  return false;
}

void TDayWriter::Start() {
  for (Lane& lane : lanes_) {
    std::lock_guard<std::mutex> g(lane.mu);
    if (lane.thread.joinable()) continue;
    lane.stop = false;
    for (Shard& sh : lane.shards) {
      std::lock_guard<std::mutex> gs(sh.mu);
      sh.running = true;
    }
    lane.thread = std::thread([this, &lane] { Run(lane); });
  }
}

void TDayWriter::Stop() {
  for (Lane& lane : lanes_) {
    std::thread th;
    {
      std::lock_guard<std::mutex> g(lane.mu);
      if (!lane.thread.joinable()) continue;
      lane.stop = true;
      th = std::move(lane.thread);
    }
    lane.work_cv.notify_all();
    th.join();
  }
}

void TDayWriter::Append(std::string_view folder, std::string_view name, std::string_view bytes,
                        size_t record_size, bool report) {
  const size_t h = std::hash<std::string_view>{}(name);
  Lane& lane = lanes_[h % kLanes];
  Shard& sh = lane.shards[h / kLanes % kShards];
  {
    std::unique_lock<std::mutex> lk(sh.mu);
    sh.space_cv.wait(lk, [&] { return !sh.running || sh.queue.entries.size() < kShardCapacity; });
    if (sh.running) {
      Queue& q = sh.queue;
      Entry e{};
      e.path_at = q.arena.size();
      q.arena.append(folder);
      q.arena.push_back('/');
      q.arena.append(name);
      e.path_size = static_cast<uint32_t>(q.arena.size() - e.path_at);
      e.name_at = static_cast<uint32_t>(folder.size() + 1);
      e.bytes_at = q.arena.size();
      q.arena.append(bytes);
      e.bytes_size = static_cast<uint32_t>(bytes.size());
      e.record_size = static_cast<uint32_t>(record_size);
      e.report = report;
      q.entries.push_back(e);
      ++sh.queued;
      const size_t n = q.entries.size();
      sh.size.store(n);
      lk.unlock();
      // The lane sleeps until a shard has records, and gathers until one is half full.
      if ((n == 1 || n == kShardCapacity / 2) && lane.sleeping.load()) {
        std::lock_guard<std::mutex> g(lane.mu);
        lane.work_cv.notify_one();
      }
      return;
    }
  }
  std::string path(folder);
  path += '/';
  path += name;
  int err = 0;
  const bool ok = AppendDayFile(path, bytes, record_size, {}, &err);
  if (report) Report(path, ok, err);
}

void TDayWriter::Flush() {
  for (Lane& lane : lanes_)
    for (Shard& sh : lane.shards) {
      std::unique_lock<std::mutex> lk(sh.mu);
      const uint64_t target = sh.queued;
      auto done = [&] { return sh.written >= target || !sh.running; };
      if (done()) continue;
      lk.unlock();
      ++lane.flushing;
      {
        std::lock_guard<std::mutex> g(lane.mu);
        lane.work_cv.notify_one();
      }
      lk.lock();
      sh.done_cv.wait(lk, done);
      --lane.flushing;
    }
}

void TDayWriter::Run(Lane& lane) {
  Files files(*this, open_per_lane_, idle_seconds_);
  std::array<Queue, kShards> batches;
  SteadyClock::time_point next_sweep = SteadyClock::now() + files.SweepPeriod();
  // The lane waits after a batch as long as it took to write it (at most kGather), so that
  // under a steady load a write carries more records, and a short burst is written at once.
  SteadyClock::time_point gathered{};
  for (;;) {
    bool stopping;
    {
      std::unique_lock<std::mutex> lk(lane.mu);
      lane.sleeping.store(true);
      lane.work_cv.wait_until(lk, next_sweep,
                              [&] { return lane.stop || lane.HasWork() || files.SqueezeAsked(); });
      if (!lane.stop && lane.HasWork())
        lane.work_cv.wait_until(lk, gathered, [&] {
          return lane.stop || lane.flushing.load() > 0 || lane.HalfFull();
        });
      lane.sleeping.store(false);
      stopping = lane.stop;
    }
    if (files.SqueezeAsked()) files.GiveBack();
    // Take every shard's records. At the stop a shard found empty is closed: everything it
    // took was written, and later records are written by their callers.
    bool open_shards = false;
    for (size_t i = 0; i < kShards; ++i) {
      Shard& sh = lane.shards[i];
      std::unique_lock<std::mutex> lk(sh.mu);
      if (!sh.running) continue;
      if (stopping && sh.queue.entries.empty()) {
        sh.running = false;
        lk.unlock();
        sh.space_cv.notify_all();
        sh.done_cv.notify_all();
        continue;
      }
      open_shards = true;
      std::swap(batches[i], sh.queue);
      sh.size.store(0);
      lk.unlock();
      sh.space_cv.notify_all();
    }
    const SteadyClock::time_point taken = SteadyClock::now();
    for (size_t i = 0; i < kShards; ++i) {
      Queue& batch = batches[i];
      if (batch.entries.empty()) continue;
      files.Write(batch);
      const size_t n = batch.entries.size();
      batch.entries.clear();
      if (batch.entries.capacity() > kKeptEntries) std::vector<Entry>().swap(batch.entries);
      Release(batch.arena);
      Shard& sh = lane.shards[i];
      {
        std::lock_guard<std::mutex> g(sh.mu);
        sh.written += n;
      }
      sh.done_cv.notify_all();
    }
    const SteadyClock::time_point written = SteadyClock::now();
    gathered = written + std::min<SteadyClock::duration>(written - taken, kGather);
    // The files are closed before Stop's join returns.
    if (stopping && !open_shards) return;
    if (SteadyClock::now() >= next_sweep) {
      files.Sweep();
      next_sweep = SteadyClock::now() + files.SweepPeriod();
    }
  }
}

void TDayWriter::Squeeze() {
  ++squeeze_;
  for (Lane& lane : lanes_) {
    std::lock_guard<std::mutex> g(lane.mu);
    lane.work_cv.notify_all();
  }
}

void TDayWriter::Report(const std::string& path, bool ok, int err) {
  std::lock_guard<std::mutex> g(report_mu_);
  if (ok) {
    failing_ = false;
    return;
  }
  if (failing_) return;
  failing_ = true;
  Write_log("Ошибка архива " + path + ": " + std::strerror(err), "log_service.txt");
}

}  // namespace tamrel
