#include "archive/day_writer.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <deque>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <unordered_map>
#include <utility>

#include "archive/day_files.h"
#include "core/log.h"

namespace tamrel {

namespace {

struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Bytes a file keeps waiting beside its fields (ten change-file records); more go to a
// buffer of their own.
constexpr size_t kInline = 240;
// Buffers that grew for a burst are given back once it is written.
constexpr size_t kKeptCapacity = 1 << 20;
// While a batch is written the watch is read again after this long, so that a file removed
// meanwhile gets its next records in the new file.
constexpr std::chrono::microseconds kWatchPeriod{200};

}  // namespace

// One allocation: the fields a producer reads and writes, the name, the inline record
// buffer, then the rest of the fields (the lane's, and the buffer of records past the inline
// ones). A producer touches the first few cache lines only.
struct TDayWriter::File {
  struct Rest {
    std::string more;      // records waiting past the inline buffer (under the shard's lock)
    bool held = false;     // fd stays open after the write
    bool watched = false;  // opened in a watched folder
    bool report = false;   // its failures are logged
    int fd = -1;
    uint64_t sound = 0;  // the lane's watch epoch at the last whole write: no cut record at the end
    SteadyClock::time_point used{};
    void* held_in = nullptr;  // the lane's folder it is held open in
  };

  File(size_t name_hash, const std::string* folder_name, size_t name_size, size_t size)
      : hash(name_hash),
        folder_name(folder_name),
        name_size(static_cast<uint32_t>(name_size)),
        record_size(static_cast<uint32_t>(size)) {}
  static size_t InlineAt(size_t name_size) { return (sizeof(File) + name_size + 7) & ~size_t{7}; }
  static size_t RestAt(size_t name_size) {
    return (InlineAt(name_size) + kInline + alignof(Rest) - 1) & ~(alignof(Rest) - 1);
  }
  static size_t AllocSize(size_t name_size) { return RestAt(name_size) + sizeof(Rest); }

  std::string_view name() const {
    return std::string_view(reinterpret_cast<const char*>(this + 1), name_size);
  }
  std::string_view folder() const { return *folder_name; }
  std::string path() const {
    std::string p(folder());
    p += '/';
    p += name();
    return p;
  }
  Rest& rest() { return *reinterpret_cast<Rest*>(reinterpret_cast<char*>(this) + RestAt(name_size)); }
  char* inline_buffer() { return reinterpret_cast<char*>(this) + InlineAt(name_size); }
  // Asks for the lines a producer is about to read and write.
  void Prefetch() const {
    const char* p = reinterpret_cast<const char*>(this);
    for (size_t at = 0; at < InlineAt(name_size) + kInline; at += 64) __builtin_prefetch(p + at, 1);
  }

  // Under the shard's lock: the records waiting, in the inline buffer and past it in `more`.
  void Add(std::string_view bytes, bool report) {
    if (!spilled && waiting_size + bytes.size() <= kInline) {
      std::memcpy(inline_buffer() + waiting_size, bytes.data(), bytes.size());
      waiting_size += static_cast<uint32_t>(bytes.size());
    } else {
      rest().more.append(bytes);
      spilled = true;
    }
    ++waiting_count;
    waiting_report = waiting_report || report;
  }
  // Under the shard's lock: moves what waits to the end of `out`.
  void Take(std::string& out) {
    out.append(inline_buffer(), waiting_size);
    if (spilled) {
      std::string& more = rest().more;
      out.append(more);
      if (more.capacity() > kKeptCapacity / 64) std::string().swap(more);
      else more.clear();
      spilled = false;
    }
    waiting_size = 0;
  }

  const size_t hash;  // of the name
  const std::string* const folder_name;  // interned by the writer
  const uint32_t name_size;
  const uint32_t record_size;
  uint32_t waiting_size = 0;  // bytes in the inline buffer
  uint32_t waiting_count = 0;
  bool waiting_report = false;
  bool listed = false;   // in the shard's waiting list
  bool spilled = false;  // records wait in `more` too
};

TDayWriter::File* TDayWriter::NewFile(const std::string* folder, std::string_view name,
                                      size_t hash, size_t record_size) {
  static_assert(sizeof(File) <= 40, "the name starts in the fields' cache line");
  void* mem = ::operator new(File::AllocSize(name.size()), std::align_val_t{64});
  File* f = new (mem) File(hash, folder, name.size(), record_size);
  std::memcpy(reinterpret_cast<char*>(f + 1), name.data(), name.size());
  new (&f->rest()) File::Rest();
  return f;
}

void TDayWriter::FileDelete::operator()(File* f) const {
  f->rest().~Rest();
  f->~File();
  ::operator delete(f, std::align_val_t{64});
}

TDayWriter::FileTable::~FileTable() {
  const Slot* s = slots();
  for (size_t i = 0; i <= mask(); ++i)
    if (s[i].file) FileDelete{}(s[i].file);
}

void TDayWriter::FileTable::Prefetch(size_t hash) const {
  // The inline slot's address needs nothing read first; a grown table is not fetched ahead.
  __builtin_prefetch(&inline_[(hash >> 16) & (kInlineSlots - 1)]);
}

TDayWriter::File* TDayWriter::FileTable::Find(const std::string* folder, std::string_view name,
                                              size_t hash) const {
  const Slot* s = slots();
  const size_t m = mask();
  // The low bits of the hash chose the lane and the shard.
  for (size_t i = (hash >> 16) & m;; i = (i + 1) & m) {
    File* f = s[i].file;
    if (!f) return nullptr;
    if (s[i].hash != hash) continue;
    f->Prefetch();
    if (f->folder_name == folder && f->name() == name) return f;
  }
}

TDayWriter::File* TDayWriter::FileTable::Insert(const std::string* folder, std::string_view name,
                                                size_t hash, size_t record_size) {
  if ((count_ + 1) * 2 > mask() + 1) {
    std::vector<File*> all;
    all.reserve(count_);
    const Slot* s = slots();
    for (size_t i = 0; i <= mask(); ++i)
      if (s[i].file) all.push_back(s[i].file);
    Rebuild(all, (mask() + 1) * 2);
  }
  File* f = NewFile(folder, name, hash, record_size);
  Place(f);
  return f;
}

void TDayWriter::FileTable::Rebuild(const std::vector<File*>& files, size_t size) {
  inline_.fill(Slot{});
  if (size <= kInlineSlots) std::vector<Slot>().swap(grown_);
  else grown_.assign(size, Slot{});
  count_ = 0;
  for (File* f : files) Place(f);
}

void TDayWriter::FileTable::Place(File* f) {
  Slot* s = slots();
  const size_t m = mask();
  size_t i = (f->hash >> 16) & m;
  while (s[i].file) i = (i + 1) & m;
  s[i] = Slot{f->hash, f};
  ++count_;
}

void TDayWriter::FileTable::CollectOpen(std::vector<File*>& out) const {
  const Slot* s = slots();
  for (size_t i = 0; i <= mask(); ++i)
    if (s[i].file && s[i].file->rest().fd >= 0) out.push_back(s[i].file);
}

void TDayWriter::FileTable::TakeIdle(SteadyClock::time_point before, std::vector<FilePtr>& out) {
  const size_t taken = out.size();
  std::vector<File*> kept;
  const Slot* s = slots();
  for (size_t i = 0; i <= mask(); ++i) {
    File* f = s[i].file;
    if (!f) continue;
    if (!f->listed && f->rest().used <= before) out.emplace_back(f);
    else kept.push_back(f);
  }
  if (out.size() == taken) return;
  // The table is laid out anew from what is kept.
  Rebuild(kept, std::max(kInlineSlots, std::bit_ceil(kept.size() * 2)));
}

// What a lane keeps between batches: the descriptors it holds, the day folders they are
// open in and the watch on those folders.
class TDayWriter::Files {
 public:
  Files(TDayWriter& owner, Lane& lane, size_t budget, double idle_seconds)
      : owner_(owner),
        lane_(lane),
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

  // Writes the records a batch took of a file with one write.
  void Write(File& f, std::string_view bytes, bool report, SteadyClock::time_point now) {
    int err = 0;
    const bool ok = WriteFile(f, bytes, &err);
    File::Rest& r = f.rest();
    r.report = report;
    if (report) owner_.Report(f.path(), ok, err);
    r.used = now;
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
    const SteadyClock::time_point now = SteadyClock::now();
    std::vector<FilePtr> idle;
    for (Shard& sh : lane_.shards) {
      std::lock_guard<std::mutex> g(sh.mu);
      sh.files.TakeIdle(now - idle_, idle);
    }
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

  // Closes every file the lane holds open. Only the lane removes a file from its shard, so
  // the files listed under the lock stay while they are closed.
  void CloseHeld() {
    std::vector<File*> held;
    for (Shard& sh : lane_.shards) {
      std::lock_guard<std::mutex> g(sh.mu);
      sh.files.CollectOpen(held);
    }
    for (File* f : held) Close(*f);
  }

  bool WriteFile(File& f, std::string_view bytes, int* err) {
    File::Rest& rest = f.rest();
    const bool watching = watch_.Available();
    // A file removed since it was opened is opened again once.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // The watch is read again before a held file is written when a little time has passed
      // since it was last read: what was removed before that is not written to.
      if (rest.fd >= 0 && watching && SteadyClock::now() - watch_read_ >= kWatchPeriod)
        ReadWatch();
      if (rest.fd < 0 && !Open(f, err)) return false;
      // A held file is checked to be still there unless its folder is watched; a record
      // file, to end on a whole record, unless the lane's last whole write left it so.
      const bool check_link = rest.held && !(watching && rest.watched);
      const bool check_end = !watching || rest.sound != epoch_;
      const TOpenWrite r =
          WriteOpenDayFile(rest.fd, f.folder(), f.name(), bytes, f.record_size, check_link,
                           check_end, err);
      rest.sound = r == TOpenWrite::kWritten ? epoch_ : 0;
      if (r == TOpenWrite::kWritten && rest.held) return true;
      const bool closed = CloseChecked(f, r == TOpenWrite::kWritten, err);
      if (r != TOpenWrite::kGone) return closed;
    }
    if (err) *err = ENOENT;
    return false;
  }

  bool Open(File& f, int* err) {
    auto it = folders_.find(f.folder());
    if (it == folders_.end()) {
      std::string key(f.folder());
      auto folder = std::make_unique<Folder>(key, watch_);
      it = folders_.emplace(std::move(key), std::move(folder)).first;
    }
    Folder& folder = *it->second;
    File::Rest& rest = f.rest();
    const std::string file(f.name());
    rest.fd = folder.handle.Open(file);
    int e = errno;
    if (rest.fd < 0 && (e == EMFILE || e == ENFILE)) {
      // The process ran short of descriptors: every lane gives back what it holds and keeps
      // half as many from now on; the open is tried again while they do.
      owner_.Squeeze();
      GiveBack();
      for (int attempt = 0; attempt < 500 && rest.fd < 0 && (e == EMFILE || e == ENFILE);
           ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        rest.fd = folder.handle.Open(file);
        e = errno;
      }
    }
    if (rest.fd < 0) {
      if (err) *err = e;
      return false;
    }
    rest.watched = folder.handle.Watched();
    rest.held = open_ < budget_;
    if (rest.held) {
      ++open_;
      ++folder.held;
      rest.held_in = &folder;
    }
    return true;
  }

  // Closes the file; false (errno in *err) when it was ok and the close fails.
  bool CloseChecked(File& f, bool ok, int* err) {
    File::Rest& rest = f.rest();
    if (rest.fd < 0) return ok;
    const int rc = ::close(rest.fd);
    if (rc != 0 && ok && err) *err = errno;
    if (rest.held) {
      --open_;
      --static_cast<Folder*>(rest.held_in)->held;
    }
    rest.fd = -1;
    rest.held = false;
    rest.held_in = nullptr;
    return ok && rc == 0;
  }

  // Closes a held file outside a write; a failing close of a journal is reported.
  void Close(File& f) {
    int err = 0;
    const bool report = f.rest().report && f.rest().fd >= 0;
    const bool ok = CloseChecked(f, true, &err);
    if (report && !ok) owner_.Report(f.path(), false, err);
  }

  TDayWriter& owner_;
  Lane& lane_;
  size_t budget_;
  const SteadyClock::duration idle_;
  TFolderWatch watch_;  // declared before the folders, which use it
  uint64_t epoch_;  // changes with what the watch saw; no other lane nor run has it
  SteadyClock::time_point watch_read_{};
  size_t open_ = 0;
  uint64_t squeeze_seen_ = 0;
  std::unordered_map<std::string, std::unique_ptr<Folder>, ViewHash, std::equal_to<>> folders_;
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

TDayWriter::TDayWriter(size_t open_per_lane, double idle_seconds, bool watch_folders)
    : open_per_lane_(open_per_lane),
      idle_seconds_(idle_seconds),
      watch_folders_(watch_folders),
      lanes_(std::make_unique<std::array<Lane, kLanes>>()) {}

TDayWriter::~TDayWriter() { Stop(); }

bool TDayWriter::Lane::HasWork() const {
  for (const Shard& sh : shards)
    if (sh.size.load() > 0) return true;
  return false;
}

bool TDayWriter::Lane::HalfFull() const {
  for (const Shard& sh : shards)
    if (sh.size.load() >= kShardBytes / 2) return true;
  return false;
}

void TDayWriter::Start() {
  for (Lane& lane : *lanes_) {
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
  for (Lane& lane : *lanes_) {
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
  Lane& lane = (*lanes_)[h % kLanes];
  Shard& sh = lane.shards[h / kLanes % kShards];
  // The lock and the file's slot are fetched together, not one after the other.
  __builtin_prefetch(&sh, 1);
  sh.files.Prefetch(h);
  const std::string* folder_name = FolderName(folder);
  {
    std::unique_lock<std::mutex> lk(sh.mu);
    // A record larger than a shard's room is taken into an empty shard.
    sh.space_cv.wait(lk, [&] {
      const size_t size = sh.size.load(std::memory_order_relaxed);
      return !sh.running || size == 0 || size + bytes.size() <= kShardBytes;
    });
    if (sh.running) {
      // The size goes first: its store waits for the stores before it, and the file's lines
      // are not fetched yet. The lane reads the records only under the lock.
      // An empty record counts as a byte, so that the lane sees it waiting.
      const size_t size = std::max<size_t>(bytes.size(), 1);
      const size_t before = sh.size.load(std::memory_order_relaxed);
      sh.size.store(before + size);
      ++sh.queued;
      File* f = sh.files.Find(folder_name, name, h);
      if (!f) f = sh.files.Insert(folder_name, name, h, record_size);
      f->Add(bytes, report);
      if (!f->listed) {
        f->listed = true;
        sh.waiting.push_back(f);
      }
      lk.unlock();
      // A lane sleeps until a shard has records, then gathers until one is half full.
      constexpr size_t kHalf = kShardBytes / 2;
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
  // Every lane is woken first, so that they all write at once; then each is waited for.
  std::array<std::array<uint64_t, kShards>, kLanes> targets;
  std::array<bool, kLanes> waking{};
  for (size_t l = 0; l < kLanes; ++l) {
    Lane& lane = (*lanes_)[l];
    for (size_t i = 0; i < kShards; ++i) {
      Shard& sh = lane.shards[i];
      std::lock_guard<std::mutex> g(sh.mu);
      targets[l][i] = sh.queued;
      waking[l] = waking[l] || (sh.running && sh.written.load() < sh.queued);
    }
    if (!waking[l]) continue;
    ++lane.flushing;
    std::lock_guard<std::mutex> g(lane.mu);
    lane.work_cv.notify_one();
  }
  for (size_t l = 0; l < kLanes; ++l) {
    if (!waking[l]) continue;
    Lane& lane = (*lanes_)[l];
    std::unique_lock<std::mutex> lk(lane.mu);
    lane.done_cv.wait(lk, [&] {
      for (size_t i = 0; i < kShards; ++i) {
        const Shard& sh = lane.shards[i];
        if (sh.written.load() < targets[l][i] && sh.running.load()) return false;
      }
      return true;
    });
    --lane.flushing;
  }
}

void TDayWriter::Run(Lane& lane) {
  Files files(*this, lane, open_per_lane_, idle_seconds_);
  // The records taken from the shards: every file's, one after the other.
  struct Taken {
    File* file;
    size_t at;
    uint32_t size;
    uint32_t count;
    bool report;
  };
  std::string arena;
  std::vector<Taken> taken;
  std::array<size_t, kShards + 1> shard_from{};  // the shards' runs in `taken`
  std::vector<File*> listed;
  SteadyClock::time_point next_sweep = SteadyClock::now() + files.SweepPeriod();
  for (;;) {
    bool stopping;
    {
      std::unique_lock<std::mutex> lk(lane.mu);
      lane.state.store(kIdle);
      lane.work_cv.wait_until(lk, next_sweep,
                              [&] { return lane.stop || lane.HasWork() || files.SqueezeAsked(); });
      // Records came: more of them are gathered before they are taken.
      lane.state.store(kGathering);
      if (!lane.stop && lane.HasWork())
        lane.work_cv.wait_until(lk, SteadyClock::now() + kGather, [&] {
          return lane.stop || lane.flushing.load() > 0 || lane.HalfFull();
        });
      lane.state.store(kAwake);
      stopping = lane.stop;
    }
    if (files.SqueezeAsked()) files.GiveBack();
    // Take every shard's waiting files. At the stop a shard found empty is closed:
    // everything it took was written, and later records are written by their callers.
    bool open_shards = false;
    for (size_t i = 0; i < kShards; ++i) {
      shard_from[i] = taken.size();
      Shard& sh = lane.shards[i];
      std::unique_lock<std::mutex> lk(sh.mu);
      if (!sh.running) continue;
      if (stopping && sh.waiting.empty()) {
        sh.running.store(false);
        lk.unlock();
        sh.space_cv.notify_all();
        continue;
      }
      open_shards = true;
      listed.swap(sh.waiting);
      for (File* f : listed) {
        const size_t at = arena.size();
        f->Take(arena);
        taken.push_back(Taken{f, at, static_cast<uint32_t>(arena.size() - at), f->waiting_count,
                              f->waiting_report});
        f->waiting_count = 0;
        f->waiting_report = false;
        f->listed = false;
      }
      sh.size.store(0);
      lk.unlock();
      listed.clear();
      sh.space_cv.notify_all();
    }
    shard_from[kShards] = taken.size();
    const SteadyClock::time_point now = SteadyClock::now();
    files.ReadWatch();
    for (size_t i = 0; i < kShards; ++i) {
      if (shard_from[i] == shard_from[i + 1]) continue;
      uint64_t n = 0;
      for (size_t k = shard_from[i]; k < shard_from[i + 1]; ++k) {
        const Taken& t = taken[k];
        files.Write(*t.file, std::string_view(arena).substr(t.at, t.size), t.report, now);
        n += t.count;
      }
      Shard& sh = lane.shards[i];
      sh.written.store(sh.written.load() + n);
    }
    // A caller of Flush is woken once a batch, not once a shard.
    {
      std::lock_guard<std::mutex> g(lane.mu);
    }
    lane.done_cv.notify_all();
    taken.clear();
    if (arena.capacity() > kKeptCapacity) std::string().swap(arena);
    else arena.clear();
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
  for (Lane& lane : *lanes_) {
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
