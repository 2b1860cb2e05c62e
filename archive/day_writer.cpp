#include "archive/day_writer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "archive/day_files.h"
#include "core/datetime.h"
#include "core/log.h"

namespace tamrel {

namespace {

// Files unused for a while are looked for this often.
constexpr int64_t kSweepMs = 10000;
std::atomic<uint64_t> g_writer_ids{0};

}  // namespace

// A day folder the writer has files in: its descriptor (the files are opened in it) and the
// device and inode it had when it was opened.
struct TDayWriter::Folder {
  explicit Folder(std::string p) : path(std::move(p)) {}
  const std::string path;
  // dfd, dev and ino: the opens of its files share it, what changes dfd takes it alone.
  std::shared_mutex mu;
  int dfd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  // Changes each time the folder is let go: a file opened before is opened again.
  std::atomic<uint64_t> generation{1};
  // Changes when the folder's entries may have changed (a file created, removed or renamed
  // in it): a file held open is then checked to be still there before its next write.
  std::atomic<uint64_t> changes{1};
  timespec ctime{};  // the folder's change time at the last check (under mu, alone)
  std::atomic<int64_t> next_check{0};
  std::atomic<int64_t> used{0};

  // Under mu, alone.
  bool OpenLocked() {
    dfd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    struct stat st {};
    if (::fstat(dfd, &st) != 0) {
      CloseLocked();
      return false;
    }
    dev = st.st_dev;
    ino = st.st_ino;
    ctime = st.st_ctim;
    return true;
  }
  void CloseLocked() {
    if (dfd >= 0) ::close(dfd);
    dfd = -1;
    generation.fetch_add(1);
  }
  // Under mu, shared or alone.
  int OpenAt(const std::string& name) const {
    // An existing file is opened without O_CREAT, which would lock the folder.
    // Read and write: the last octet of a text file is looked at before its first line.
    int fd = ::openat(dfd, name.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
      fd = ::openat(dfd, name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    return fd;
  }
  // Opens the file `name` for appending, creating it (and the folders) when needed; -1 with
  // errno on failure. `gen` receives the folder's generation it was opened in.
  int OpenFile(const std::string& name, uint64_t& gen) {
    {
      std::shared_lock<std::shared_mutex> g(mu);
      if (dfd >= 0) {
        gen = generation.load();
        const int fd = OpenAt(name);
        if (fd >= 0 || errno != ENOENT) return fd;
      }
    }
    // The folder is not open, or it was removed since it was opened.
    std::unique_lock<std::shared_mutex> g(mu);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (dfd < 0 && !OpenLocked()) {
        if (errno != ENOENT) return -1;
        CreateDayFolders(path);
        if (!OpenLocked()) return -1;
      }
      gen = generation.load();
      const int fd = OpenAt(name);
      if (fd >= 0 || errno != ENOENT) return fd;
      CloseLocked();
    }
    errno = ENOENT;
    return -1;
  }
};

struct TDayWriter::FileKey {
  const Folder* folder;
  std::string name;
  size_t hash;
};
struct TDayWriter::FileKeyView {
  const Folder* folder;
  std::string_view name;
  size_t hash;
};
struct TDayWriter::KeyHash {
  using is_transparent = void;
  size_t operator()(const FileKey& k) const { return k.hash; }
  size_t operator()(const FileKeyView& k) const { return k.hash; }
};
struct TDayWriter::KeyEq {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return a.hash == b.hash && a.folder == b.folder && std::string_view(a.name) == b.name;
  }
};

struct TDayWriter::OpenFile {
  int fd = -1;
  uint64_t generation = 0;  // of its folder when it was opened
  uint64_t changes = 0;     // of its folder when it was last known to be there
  int64_t used = 0;
  bool held = false;   // counted in held_: it stays open after a write
  bool whole = false;  // found to end on a whole record, or a text file on a line end
};

// The files whose keys hash to it; their writes and opens happen under its lock.
struct alignas(64) TDayWriter::Shard {
  std::mutex mu;
  std::unordered_map<FileKey, OpenFile, KeyHash, KeyEq> files;
};

size_t TDayWriter::DefaultOpenFiles() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  const size_t limit =
      rl.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : static_cast<size_t>(rl.rlim_cur);
  const size_t reserve = std::max<size_t>(512, limit / 4);
  if (limit <= reserve) return 0;
  return std::min<size_t>(limit - reserve, 65536);
}

TDayWriter::TDayWriter(size_t max_open, double idle_seconds)
    : id_(++g_writer_ids),
      idle_ms_(static_cast<int64_t>(idle_seconds * 1000)),
      max_open_(max_open),
      shards_(std::make_unique<std::array<Shard, kShards>>()) {}

TDayWriter::~TDayWriter() { CloseAll(); }

TDayWriter::Folder& TDayWriter::FolderOf(std::string_view path) {
  // A thread writes into one day folder for a whole day: it keeps the last one.
  struct Last {
    uint64_t writer = 0;
    Folder* folder = nullptr;
  };
  thread_local Last last;
  if (last.writer == id_ && last.folder->path == path) return *last.folder;
  std::lock_guard<std::mutex> g(folders_mu_);
  auto it = std::find_if(folders_.rbegin(), folders_.rend(),
                         [&](const std::unique_ptr<Folder>& f) { return f->path == path; });
  Folder* f = it != folders_.rend()
                  ? it->get()
                  : folders_.emplace_back(std::make_unique<Folder>(std::string(path))).get();
  last = Last{id_, f};
  return *f;
}

void TDayWriter::CheckFolder(Folder& f, int64_t now) {
  int64_t next = f.next_check.load(std::memory_order_relaxed);
  if (now < next) return;
  // One thread checks; the others write on meanwhile.
  if (!f.next_check.compare_exchange_strong(next, now + kFolderCheck.count())) return;
  std::unique_lock<std::shared_mutex> g(f.mu);
  if (f.dfd < 0) return;
  struct stat st {};
  // Moved away, removed, or another volume mounted on the way: the path leads elsewhere now.
  if (::stat(f.path.c_str(), &st) != 0 || st.st_dev != f.dev || st.st_ino != f.ino) {
    f.CloseLocked();
    return;
  }
  // An entry of the folder changed. A change time this recent may yet be followed by another
  // within the same tick of the file system's clock, which would leave it as it is: the
  // change is counted again at each check until it is older.
  timespec wall{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  const int64_t age_ms = (wall.tv_sec - st.st_ctim.tv_sec) * 1000 +
                         (wall.tv_nsec - st.st_ctim.tv_nsec) / 1000000;
  if (st.st_ctim.tv_sec != f.ctime.tv_sec || st.st_ctim.tv_nsec != f.ctime.tv_nsec ||
      age_ms < 100) {
    f.ctime = st.st_ctim;
    f.changes.fetch_add(1);
  }
}

bool TDayWriter::Append(std::string_view folder, std::string_view name, std::string_view bytes,
                        size_t record_size, bool report) {
  Folder& f = FolderOf(folder);
  const int64_t now = MonoMs();
  CheckFolder(f, now);
  // Written by every thread that stores: only when the millisecond changed.
  if (f.used.load(std::memory_order_relaxed) != now) f.used.store(now, std::memory_order_relaxed);
  const size_t hash =
      std::hash<std::string_view>{}(name) ^ (reinterpret_cast<uintptr_t>(&f) >> 4);
  Shard& s = (*shards_)[hash % kShards];
  int err = 0;
  bool ok;
  {
    std::lock_guard<std::mutex> g(s.mu);
    auto it = s.files.find(FileKeyView{&f, name, hash});
    if (it == s.files.end())
      it = s.files.emplace(FileKey{&f, std::string(name), hash}, OpenFile{}).first;
    ok = WriteLocked(s, f, it->first.name, it->second, bytes, record_size, report, now, &err);
    // A file that failed is opened anew for its next record.
    if (!ok) {
      Close(it->second);
      s.files.erase(it);
    }
  }
  MaybeSweep(now);
  Report(report ? journal_spell_ : record_spell_, report, folder, name, ok, err);
  return ok;
}

bool TDayWriter::WriteLocked(Shard& s, Folder& f, const std::string& name, OpenFile& e,
                             std::string_view bytes, size_t record_size, bool always_held,
                             int64_t now, int* err) {
  if (e.fd >= 0 && e.generation != f.generation.load()) Close(e);
  if (e.fd >= 0 && e.changes != f.changes.load()) {
    // The folder changed: a file removed or replaced since it was opened is opened again, so
    // the record goes to the file of that name now.
    e.changes = f.changes.load();
    struct stat st {};
    if (::fstat(e.fd, &st) != 0) {
      if (err) *err = errno;
      return false;
    }
    if (st.st_nlink == 0) {
      Close(e);
      e.whole = false;
    }
  }
  if (e.fd < 0 && !Open(s, f, name, e, always_held, err)) return false;
  std::string joined;
  if (!e.whole) {
    if (record_size > 0) {
      if (!CutPartialRecord(e.fd, record_size, err)) return false;
    } else {
      bool cut = false;
      if (!EndsInCutLine(e.fd, cut, err)) return false;
      // The cut line is ended, so the first line of this writer starts a line of its own.
      if (cut) {
        joined.reserve(2 + bytes.size());
        joined.append("\r\n").append(bytes);
        bytes = joined;
      }
    }
    e.whole = true;
  }
  const bool ok = AppendWhole(e.fd, bytes, err);
  e.used = now;
  if (ok && !e.held) Close(e);
  return ok;
}

bool TDayWriter::Open(Shard& s, Folder& f, const std::string& name, OpenFile& e,
                      bool always_held, int* err) {
  uint64_t gen = 0;
  // A change of the folder from now on is one the file may not have seen.
  e.changes = f.changes.load();
  int fd = f.OpenFile(name, gen);
  // Out of descriptors: the files held open are given back, and the open is tried again while
  // the threads that write the others give theirs back too.
  for (int attempt = 0; fd < 0 && (errno == EMFILE || errno == ENFILE) && attempt < 500; ++attempt) {
    Squeeze(s, attempt == 0);
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fd = f.OpenFile(name, gen);
  }
  if (fd < 0) {
    if (err) *err = errno;
    return false;
  }
  e.fd = fd;
  // A file of a folder opened anew is checked for a cut record again.
  if (e.generation != gen) e.whole = false;
  e.generation = gen;
  e.held = held_.fetch_add(1) < max_open_.load() || always_held;
  if (!e.held) held_.fetch_sub(1);
  return true;
}

void TDayWriter::Close(OpenFile& e) {
  if (e.fd < 0) return;
  ::close(e.fd);
  e.fd = -1;
  if (e.held) held_.fetch_sub(1);
  e.held = false;
}

void TDayWriter::Squeeze(Shard& locked, bool halve) {
  if (halve) max_open_.store(max_open_.load() / 2);
  for (Shard& s : *shards_) {
    std::unique_lock<std::mutex> lk(s.mu, std::defer_lock);
    if (&s != &locked && !lk.try_lock()) continue;
    for (auto& [key, file] : s.files) Close(file);
  }
}

void TDayWriter::MaybeSweep(int64_t now) {
  int64_t next = next_sweep_.load(std::memory_order_relaxed);
  if (now < next) return;
  if (!next_sweep_.compare_exchange_strong(next, now + kSweepMs) || next == 0) return;
  Sweep(now - idle_ms_);
}

void TDayWriter::Sweep(int64_t before) {
  for (Shard& s : *shards_) {
    std::lock_guard<std::mutex> g(s.mu);
    for (auto it = s.files.begin(); it != s.files.end();) {
      if (it->second.used > before) {
        ++it;
        continue;
      }
      Close(it->second);
      it = s.files.erase(it);
    }
  }
  std::lock_guard<std::mutex> g(folders_mu_);
  for (auto& f : folders_) {
    if (f->used.load(std::memory_order_relaxed) > before) continue;
    std::unique_lock<std::shared_mutex> gf(f->mu);
    if (f->dfd >= 0) f->CloseLocked();
  }
}

void TDayWriter::CloseAll() { Sweep(std::numeric_limits<int64_t>::max()); }

void TDayWriter::Report(Spell& spell, bool journal, std::string_view folder,
                        std::string_view name, bool ok, int err) {
  if (ok) {
    // Every write of every storing thread looks here: one load while nothing is lost.
    if (spell.lost.load(std::memory_order_relaxed) == 0) return;
    const uint64_t lost = spell.lost.exchange(0);
    if (lost == 0) return;
    Write_log(journal ? "Архив: журнал снова пишется, строк журнала не записано: " + std::to_string(lost)
                      : "Архив: файлы изменений (.dtx) снова пишутся, записей не записано: " +
                            std::to_string(lost),
              "log_service.txt");
    return;
  }
  if (spell.lost.fetch_add(1) != 0) return;
  Write_log("Ошибка архива " + std::string(folder) + "/" + std::string(name) + ": " +
                std::strerror(err),
            "log_service.txt");
}

}  // namespace tamrel
