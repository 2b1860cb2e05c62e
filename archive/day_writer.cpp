#include "archive/day_writer.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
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

namespace {

using SteadyClock = std::chrono::steady_clock;

struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Buffers that grew for a burst are given back once it is written.
constexpr size_t kKeptCapacity = size_t{1} << 20;
constexpr size_t kKeptFileCapacity = 4096;
// While a batch is written the watch is read again after this long, so that a file removed
// meanwhile gets its next records in the new file.
constexpr std::chrono::microseconds kWatchPeriod{200};

// What precedes a record's name and bytes in a queue.
struct RecordHead {
  int64_t time;  // the monotonic clock when it was queued
  size_t hash;   // of the name
  const std::string* folder;
  uint32_t name_size;
  uint32_t size;
  uint32_t record_size;
  bool report;
};

RecordHead HeadAt(const char* at) {
  RecordHead h;
  std::memcpy(&h, at, sizeof h);
  return h;
}

// A file of a lane, known to its thread alone: the records of the batch being written and
// the descriptor held between batches.
struct DayFile {
  DayFile(const std::string* folder_name, std::string_view file_name, size_t name_hash,
          size_t size)
      : hash(name_hash),
        folder(folder_name),
        name(file_name),
        record_size(static_cast<uint32_t>(size)) {}
  std::string path() const { return *folder + "/" + name; }

  const size_t hash;
  const std::string* const folder;  // interned by the writer
  const std::string name;
  const uint32_t record_size;
  std::string pending;  // this batch's records
  bool listed = false;  // in this batch
  bool mixed = false;   // this batch's records came from more than one queue
  uint32_t source = 0;  // the queue of its first record in this batch
  bool report = false;  // its failures are logged
  bool held = false;    // fd stays open after the write
  bool watched = false;  // opened in a watched folder
  int fd = -1;
  uint64_t sound = 0;  // the lane's watch epoch at the last whole write: no cut record at the end
  SteadyClock::time_point used{};
  void* held_in = nullptr;  // the lane's folder it is held open in
};

// A lane's files by folder and name: open addressing over the name's hash.
class FileTable {
 public:
  FileTable() = default;
  FileTable(const FileTable&) = delete;
  FileTable& operator=(const FileTable&) = delete;

  DayFile* Find(const std::string* folder, std::string_view name, size_t hash) const {
    if (slots_.empty()) return nullptr;
    const size_t m = slots_.size() - 1;
    for (size_t i = hash & m;; i = (i + 1) & m) {
      const Slot& s = slots_[i];
      if (!s.file) return nullptr;
      if (s.hash == hash && s.file->folder == folder && s.file->name == name) return s.file;
    }
  }
  DayFile* Insert(const std::string* folder, std::string_view name, size_t hash,
                  size_t record_size) {
    if ((files_.size() + 1) * 2 > slots_.size()) Rebuild(std::max<size_t>(64, slots_.size() * 2));
    files_.push_back(std::make_unique<DayFile>(folder, name, hash, record_size));
    Place(files_.back().get());
    return files_.back().get();
  }
  // Ask for the lines a lookup of the hash reads: its slot, then (once the slot is there) its
  // file.
  void PrefetchSlot(size_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  }
  void PrefetchFile(size_t hash) const {
    if (slots_.empty()) return;
    if (const DayFile* f = slots_[hash & (slots_.size() - 1)].file) {
      __builtin_prefetch(f);
      __builtin_prefetch(reinterpret_cast<const char*>(f) + 64);
    }
  }
  template <class F>
  void ForEach(F&& f) {
    for (auto& file : files_) f(*file);
  }
  // Takes out the files with nothing pending that went unused since `before`.
  void TakeIdle(SteadyClock::time_point before, std::vector<std::unique_ptr<DayFile>>& out) {
    const size_t taken = out.size();
    for (size_t i = 0; i < files_.size();) {
      if (!files_[i]->listed && files_[i]->used <= before) {
        out.push_back(std::move(files_[i]));
        files_[i] = std::move(files_.back());
        files_.pop_back();
      } else {
        ++i;
      }
    }
    if (out.size() != taken) Rebuild(std::max<size_t>(64, std::bit_ceil(files_.size() * 2)));
  }

 private:
  struct Slot {
    size_t hash = 0;
    DayFile* file = nullptr;
  };
  void Rebuild(size_t size) {
    slots_.assign(size, Slot{});
    for (auto& f : files_) Place(f.get());
  }
  void Place(DayFile* f) {
    const size_t m = slots_.size() - 1;
    size_t i = f->hash & m;
    while (slots_[i].file) i = (i + 1) & m;
    slots_[i] = Slot{f->hash, f};
  }
  std::vector<std::unique_ptr<DayFile>> files_;
  std::vector<Slot> slots_;  // a power of two, at most half used
};

// The live writers, so that a thread that ends can let go of its queues of a writer that
// still exists.
std::mutex g_writers_mu;
std::unordered_map<uint64_t, void*>& LiveWriters() {
  static auto* live = new std::unordered_map<uint64_t, void*>();
  return *live;
}
std::atomic<uint64_t> g_writer_ids{0};

}  // namespace

// A producing thread's records toward one lane, in the order it queued them. Only that
// thread adds to it; the lane takes all of it at once.
struct TDayWriter::Queue {
  std::mutex mu;
  std::condition_variable space_cv;
  std::string records;           // under mu
  std::atomic<size_t> size{0};   // bytes in records; read by the lane without the lock
  bool open = false;             // under mu: the lane takes the records; else they are written at once
  bool orphan = false;           // under the lane's lock: its thread has ended
};

// The queues of this thread, per writer it stored to.
struct TDayWriter::LocalQueues {
  struct Entry {
    uint64_t writer = 0;
    std::array<Queue*, kLanes> queues{};
  };
  Entry current;
  std::vector<Entry> others;
  ~LocalQueues() {
    others.push_back(current);
    std::lock_guard<std::mutex> g(g_writers_mu);
    for (const Entry& e : others) {
      auto it = LiveWriters().find(e.writer);
      if (it == LiveWriters().end()) continue;
      auto* w = static_cast<TDayWriter*>(it->second);
      for (size_t l = 0; l < kLanes; ++l) {
        if (!e.queues[l]) continue;
        std::lock_guard<std::mutex> gl(w->lanes_[l].mu);
        e.queues[l]->orphan = true;
      }
    }
  }
};

// What a lane keeps between batches: its files, the descriptors it holds, the day folders
// they are open in and the watch on those folders.
class TDayWriter::Files {
 public:
  Files(TDayWriter& owner, size_t budget, double idle_seconds)
      : owner_(owner),
        budget_(budget),
        idle_(std::chrono::duration_cast<SteadyClock::duration>(
            std::chrono::duration<double>(idle_seconds))),
        watch_(owner.watch_folders_),
        epoch_(++owner.epochs_) {}
  ~Files() {
    CloseHeld();
    folders_.clear();
  }
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  // The file a record of the batch goes to.
  DayFile& Of(const RecordHead& head, std::string_view name) {
    DayFile* f = table_.Find(head.folder, name, head.hash);
    return f ? *f : *table_.Insert(head.folder, name, head.hash, head.record_size);
  }

  void PrefetchSlot(size_t hash) const { table_.PrefetchSlot(hash); }
  void PrefetchFile(size_t hash) const { table_.PrefetchFile(hash); }

  // Writes the records a batch gathered for a file with one write.
  void Write(DayFile& f, SteadyClock::time_point now) {
    int err = 0;
    const bool ok = WriteFile(f, f.pending, &err);
    if (f.report) owner_.Report(f.path(), ok, err);
    if (f.pending.capacity() > kKeptFileCapacity) std::string().swap(f.pending);
    else f.pending.clear();
    f.listed = false;
    f.used = now;
  }

  // Reads what the watch saw. Any file removed or renamed in a watched folder, or a folder
  // gone, and every held file is closed: each is opened again by its path.
  void ReadWatch() {
    watch_read_ = SteadyClock::now();
    if (!watch_.Changed()) return;
    epoch_ = ++owner_.epochs_;
    CloseHeld();
    folders_.clear();
  }

  // After a squeeze asked by any lane: the held files are closed and half as many are kept.
  bool SqueezeAsked() const { return owner_.squeeze_.load() != squeeze_seen_; }
  void GiveBack() {
    squeeze_seen_ = owner_.squeeze_.load();
    budget_ = open_ / 2;
    CloseHeld();
  }

  // Closes and forgets the files unused for the idle time, and the folders no file is held
  // open in.
  void Sweep() {
    std::vector<std::unique_ptr<DayFile>> idle;
    table_.TakeIdle(SteadyClock::now() - idle_, idle);
    for (auto& f : idle) Close(*f);
    std::erase_if(folders_, [](const auto& kv) { return kv.second->held == 0; });
  }

  SteadyClock::duration SweepPeriod() const {
    return std::min<SteadyClock::duration>(idle_, std::chrono::seconds(10));
  }

 private:
  struct Folder {
    Folder(std::string path, TFolderWatch& watch) : handle(std::move(path), &watch) {}
    TDayFolderHandle handle;
    size_t held = 0;  // files held open in it
  };

  void CloseHeld() {
    table_.ForEach([this](DayFile& f) {
      if (f.fd >= 0) Close(f);
    });
  }

  bool WriteFile(DayFile& f, std::string_view bytes, int* err) {
    const bool watching = watch_.Available();
    // A file removed since it was opened is opened again once.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // The watch is read again before a held file is written when a little time has passed
      // since it was last read: what was removed before that is not written to.
      if (f.fd >= 0 && watching && SteadyClock::now() - watch_read_ >= kWatchPeriod) ReadWatch();
      if (f.fd < 0 && !Open(f, err)) return false;
      // A held file is checked to be still there unless its folder is watched; a record
      // file, to end on a whole record, unless the lane's last whole write left it so.
      const bool check_link = f.held && !(watching && f.watched);
      const bool check_end = !watching || f.sound != epoch_;
      const TOpenWrite r = WriteOpenDayFile(f.fd, *f.folder, f.name, bytes, f.record_size,
                                            check_link, check_end, err);
      f.sound = r == TOpenWrite::kWritten ? epoch_ : 0;
      if (r == TOpenWrite::kWritten && f.held) return true;
      const bool closed = CloseChecked(f, r == TOpenWrite::kWritten, err);
      if (r != TOpenWrite::kGone) return closed;
    }
    if (err) *err = ENOENT;
    return false;
  }

  bool Open(DayFile& f, int* err) {
    auto it = folders_.find(*f.folder);
    if (it == folders_.end())
      it = folders_.emplace(*f.folder, std::make_unique<Folder>(*f.folder, watch_)).first;
    Folder& folder = *it->second;
    f.fd = folder.handle.Open(f.name);
    int e = errno;
    if (f.fd < 0 && (e == EMFILE || e == ENFILE)) {
      // The process ran short of descriptors: every lane gives back what it holds and keeps
      // half as many from now on; the open is tried again while they do.
      owner_.Squeeze();
      GiveBack();
      for (int attempt = 0; attempt < 500 && f.fd < 0 && (e == EMFILE || e == ENFILE); ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        f.fd = folder.handle.Open(f.name);
        e = errno;
      }
    }
    if (f.fd < 0) {
      if (err) *err = e;
      return false;
    }
    f.watched = folder.handle.Watched();
    f.held = open_ < budget_;
    if (f.held) {
      ++open_;
      ++folder.held;
      f.held_in = &folder;
    }
    return true;
  }

  // Closes the file; false (errno in *err) when it was ok and the close fails.
  bool CloseChecked(DayFile& f, bool ok, int* err) {
    if (f.fd < 0) return ok;
    const int rc = ::close(f.fd);
    if (rc != 0 && ok && err) *err = errno;
    if (f.held) {
      --open_;
      --static_cast<Folder*>(f.held_in)->held;
    }
    f.fd = -1;
    f.held = false;
    f.held_in = nullptr;
    return ok && rc == 0;
  }

  // Closes a held file outside a write; a failing close of a journal is reported.
  void Close(DayFile& f) {
    int err = 0;
    const bool report = f.report && f.fd >= 0;
    const bool ok = CloseChecked(f, true, &err);
    if (report && !ok) owner_.Report(f.path(), false, err);
  }

  TDayWriter& owner_;
  size_t budget_;
  const SteadyClock::duration idle_;
  TFolderWatch watch_;  // declared before the folders, which use it
  uint64_t epoch_;  // changes with what the watch saw; no other lane nor run has it
  SteadyClock::time_point watch_read_{};
  size_t open_ = 0;
  uint64_t squeeze_seen_ = 0;
  std::unordered_map<std::string, std::unique_ptr<Folder>, ViewHash, std::equal_to<>> folders_;
  FileTable table_;  // declared after the folders: its files are held open in them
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

size_t TDayWriter::LaneOf(std::string_view name) {
  return std::hash<std::string_view>{}(name) % kLanes;
}

TDayWriter::TDayWriter(size_t open_per_lane, double idle_seconds, bool watch_folders)
    : open_per_lane_(open_per_lane),
      idle_seconds_(idle_seconds),
      watch_folders_(watch_folders),
      id_(++g_writer_ids) {
  std::lock_guard<std::mutex> g(g_writers_mu);
  LiveWriters().emplace(id_, this);
}

TDayWriter::~TDayWriter() {
  Stop();
  std::lock_guard<std::mutex> g(g_writers_mu);
  LiveWriters().erase(id_);
}

bool TDayWriter::Lane::HasWork() const {
  for (const auto& q : queues)
    if (q->size.load() > 0) return true;
  return false;
}

bool TDayWriter::Lane::HalfFull() const {
  for (const auto& q : queues)
    if (q->size.load() >= kQueueBytes / 2) return true;
  return false;
}

void TDayWriter::Start() {
  for (Lane& lane : lanes_) {
    std::lock_guard<std::mutex> g(lane.mu);
    if (lane.thread.joinable()) continue;
    lane.stop = false;
    lane.open = true;
    for (auto& q : lane.queues) {
      std::lock_guard<std::mutex> gq(q->mu);
      q->open = true;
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

TDayWriter::Queue& TDayWriter::QueueOf(size_t l) {
  thread_local LocalQueues local;
  LocalQueues::Entry& e = local.current;
  if (e.writer != id_) {
    if (e.writer != 0) local.others.push_back(e);
    auto it = std::find_if(local.others.begin(), local.others.end(),
                           [&](const LocalQueues::Entry& o) { return o.writer == id_; });
    if (it != local.others.end()) {
      e = *it;
      local.others.erase(it);
    } else {
      e = LocalQueues::Entry{id_, {}};
    }
  }
  if (!e.queues[l]) {
    Lane& lane = lanes_[l];
    auto q = std::make_unique<Queue>();
    e.queues[l] = q.get();
    std::lock_guard<std::mutex> g(lane.mu);
    q->open = lane.open;
    lane.queues.push_back(std::move(q));
  }
  return *e.queues[l];
}

void TDayWriter::Append(std::string_view folder, std::string_view name, std::string_view bytes,
                        size_t record_size, bool report) {
  const size_t hash = std::hash<std::string_view>{}(name);
  const size_t l = hash % kLanes;
  Lane& lane = lanes_[l];
  Queue& q = QueueOf(l);
  RecordHead head{SteadyClock::now().time_since_epoch().count(),
                  hash,
                  FolderName(folder),
                  static_cast<uint32_t>(name.size()),
                  static_cast<uint32_t>(bytes.size()),
                  static_cast<uint32_t>(record_size),
                  report};
  const size_t size = sizeof head + name.size() + bytes.size();
  {
    std::unique_lock<std::mutex> lk(q.mu);
    // A record larger than a queue's room is taken into an empty queue.
    q.space_cv.wait(lk, [&] {
      const size_t waiting = q.size.load(std::memory_order_relaxed);
      return !q.open || waiting == 0 || waiting + size <= kQueueBytes;
    });
    if (q.open) {
      const size_t before = q.records.size();
      q.records.append(reinterpret_cast<const char*>(&head), sizeof head);
      q.records.append(name);
      q.records.append(bytes);
      q.size.store(before + size);
      lk.unlock();
      // A lane sleeps until a queue has records, then gathers until one is half full.
      constexpr size_t kHalf = kQueueBytes / 2;
      const int state = lane.state.load();
      if ((state == kIdle && before == 0) ||
          (state != kAwake && before < kHalf && before + size >= kHalf)) {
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

const std::string* TDayWriter::FolderName(std::string_view folder) {
  const std::string* last = last_folder_.load(std::memory_order_acquire);
  if (last && *last == folder) return last;
  std::lock_guard<std::mutex> g(folders_mu_);
  auto it = std::find(folder_names_.rbegin(), folder_names_.rend(), folder);
  const std::string* name = it != folder_names_.rend() ? &*it : &folder_names_.emplace_back(folder);
  last_folder_.store(name, std::memory_order_release);
  return name;
}

void TDayWriter::Flush() {
  // Every lane is asked first, so that they all write at once; then each is waited for. The
  // batch waited for is the one after any batch begun before the call: it takes everything
  // queued before the call.
  std::array<uint64_t, kLanes> target{};
  for (size_t l = 0; l < kLanes; ++l) {
    Lane& lane = lanes_[l];
    std::lock_guard<std::mutex> g(lane.mu);
    if (!lane.open) continue;
    target[l] = lane.started.load() + 1;
    if (lane.flush_to.load() < target[l]) lane.flush_to.store(target[l]);
    lane.work_cv.notify_one();
  }
  for (size_t l = 0; l < kLanes; ++l) {
    if (target[l] == 0) continue;
    Lane& lane = lanes_[l];
    std::unique_lock<std::mutex> lk(lane.mu);
    lane.done_cv.wait(lk, [&] { return lane.finished.load() >= target[l] || !lane.open; });
  }
}

void TDayWriter::Run(Lane& lane) {
  Files files(*this, open_per_lane_, idle_seconds_);
  std::vector<std::string> taken;  // the queues' records of this batch
  std::vector<std::string> spare;  // emptied buffers, given to the queues in exchange
  std::vector<DayFile*> batch;     // the files with records in this batch
  // A record of the batch: where it is, and its file.
  struct Rec {
    const char* at;
    DayFile* file;
    uint32_t queue;
  };
  std::vector<Rec> recs;
  std::vector<size_t> order;
  SteadyClock::time_point next_sweep = SteadyClock::now() + files.SweepPeriod();
  for (;;) {
    bool closed = false;
    {
      std::unique_lock<std::mutex> lk(lane.mu);
      auto flush_asked = [&] { return lane.flush_to.load() > lane.finished.load(); };
      lane.state.store(kIdle);
      lane.work_cv.wait_until(lk, next_sweep, [&] {
        return lane.stop || lane.HasWork() || flush_asked() || files.SqueezeAsked();
      });
      // Records came: more of them are gathered before they are taken.
      lane.state.store(kGathering);
      if (!lane.stop && !flush_asked() && lane.HasWork())
        lane.work_cv.wait_until(lk, SteadyClock::now() + kGather,
                                [&] { return lane.stop || flush_asked() || lane.HalfFull(); });
      lane.state.store(kAwake);
      lane.started.store(lane.started.load() + 1);
      // Take every queue's records; a queue whose thread has ended goes once it is empty.
      for (auto it = lane.queues.begin(); it != lane.queues.end();) {
        Queue& q = **it;
        {
          std::lock_guard<std::mutex> g(q.mu);
          if (!q.records.empty()) {
            taken.emplace_back();
            if (!spare.empty()) {
              taken.back().swap(spare.back());
              spare.pop_back();
            }
            taken.back().swap(q.records);
            q.size.store(0);
          }
        }
        q.space_cv.notify_all();
        if (q.orphan) it = lane.queues.erase(it);
        else ++it;
      }
      // At the stop, once a pass finds every queue empty, the queues are closed: later
      // records are written by their callers.
      if (lane.stop && taken.empty()) {
        closed = true;
        for (auto& q : lane.queues) {
          std::lock_guard<std::mutex> g(q->mu);
          if (q->records.empty()) q->open = false;
          else closed = false;
        }
        if (closed) lane.open = false;
      }
    }
    if (files.SqueezeAsked()) files.GiveBack();
    // Each queue's records in the order it queued them, grouped per file. The files of the
    // records a few ahead are fetched while a record is put to its file.
    recs.clear();
    for (uint32_t qi = 0; qi < taken.size(); ++qi) {
      const std::string& t = taken[qi];
      for (const char* at = t.data(); at < t.data() + t.size();) {
        const RecordHead h = HeadAt(at);
        recs.push_back(Rec{at, nullptr, qi});
        at += sizeof h + h.name_size + h.size;
      }
    }
    bool mixed = false;
    for (size_t i = 0; i < recs.size(); ++i) {
      if (i + 8 < recs.size()) files.PrefetchSlot(HeadAt(recs[i + 8].at).hash);
      if (i + 4 < recs.size()) files.PrefetchFile(HeadAt(recs[i + 4].at).hash);
      Rec& r = recs[i];
      const RecordHead h = HeadAt(r.at);
      DayFile& f = files.Of(h, std::string_view(r.at + sizeof h, h.name_size));
      r.file = &f;
      if (!f.listed) {
        f.listed = true;
        f.report = false;
        f.mixed = false;
        f.source = r.queue;
        batch.push_back(&f);
      } else if (f.source != r.queue) {
        mixed = mixed || !f.mixed;
        f.mixed = true;
      }
      f.pending.append(r.at + sizeof h + h.name_size, h.size);
      f.report = f.report || h.report;
    }
    // A file's records from several queues are put back in the order they were queued (by
    // the monotonic clock; the order of the queues where it cannot tell).
    if (mixed) {
      order.clear();
      for (size_t i = 0; i < recs.size(); ++i)
        if (recs[i].file->mixed) order.push_back(i);
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return HeadAt(recs[a].at).time < HeadAt(recs[b].at).time;
      });
      for (DayFile* f : batch)
        if (f->mixed) f->pending.clear();
      for (size_t i : order) {
        const RecordHead h = HeadAt(recs[i].at);
        recs[i].file->pending.append(recs[i].at + sizeof h + h.name_size, h.size);
      }
    }
    const SteadyClock::time_point now = SteadyClock::now();
    files.ReadWatch();
    for (size_t i = 0; i < batch.size(); ++i) {
      // The next files' fields and records are fetched while this one is written.
      if (i + 2 < batch.size()) __builtin_prefetch(batch[i + 2]);
      if (i + 1 < batch.size()) __builtin_prefetch(batch[i + 1]->pending.data());
      files.Write(*batch[i], now);
    }
    batch.clear();
    for (std::string& t : taken) {
      if (t.capacity() > kKeptCapacity) continue;
      t.clear();
      spare.push_back(std::move(t));
    }
    taken.clear();
    {
      std::lock_guard<std::mutex> g(lane.mu);
      lane.finished.store(lane.started.load());
    }
    // A caller of Flush is woken once a batch.
    lane.done_cv.notify_all();
    // The files are closed before Stop's join returns.
    if (closed) return;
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
