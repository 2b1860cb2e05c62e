#include "archive/day_writer.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "archive/day_files.h"
#include "core/log.h"

namespace tamrel {

TDayWriter::TDayWriter() = default;

TDayWriter::~TDayWriter() { Stop(); }

void TDayWriter::Start() {
  for (Lane& lane : lanes_) {
    std::lock_guard<std::mutex> g(lane.mu);
    if (lane.running) continue;
    lane.running = true;
    lane.stop = false;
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

void TDayWriter::Append(std::string path, std::string bytes, size_t record_size, bool report) {
  Lane& lane = lanes_[std::hash<std::string>{}(path) % kLanes];
  {
    std::unique_lock<std::mutex> lk(lane.mu);
    lane.space_cv.wait(lk, [&] { return !lane.running || lane.queue.size() < kCapacity; });
    if (lane.running) {
      lane.queue.push_back(Item{std::move(path), std::move(bytes), record_size, report});
      ++lane.queued;
      if (lane.queue.size() == 1) lane.work_cv.notify_one();
      return;
    }
  }
  int err = 0;
  const bool ok = AppendDayFile(path, bytes, record_size, {}, &err);
  if (report) Report(path, ok, err);
}

void TDayWriter::Flush() {
  for (Lane& lane : lanes_) {
    std::unique_lock<std::mutex> lk(lane.mu);
    const uint64_t target = lane.queued;
    lane.done_cv.wait(lk, [&] { return lane.written >= target || !lane.running; });
  }
}

void TDayWriter::Run(Lane& lane) {
  std::vector<Item> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(lane.mu);
      lane.work_cv.wait(lk, [&] { return lane.stop || !lane.queue.empty(); });
      if (lane.queue.empty()) {
        // Stop asked and everything written: later records are written by their callers.
        lane.running = false;
        lk.unlock();
        lane.space_cv.notify_all();
        lane.done_cv.notify_all();
        return;
      }
      batch.swap(lane.queue);
    }
    lane.space_cv.notify_all();
    Write(batch);
    const size_t n = batch.size();
    batch.clear();
    {
      std::lock_guard<std::mutex> g(lane.mu);
      lane.written += n;
    }
    lane.done_cv.notify_all();
  }
}

void TDayWriter::Write(std::vector<Item>& batch) {
  // Group the batch by file, keeping each file's records in their order.
  std::unordered_map<std::string_view, size_t> index;
  std::vector<Item*> files;
  index.reserve(batch.size());
  for (Item& it : batch) {
    auto [pos, fresh] = index.try_emplace(it.path, files.size());
    if (fresh) {
      files.push_back(&it);
    } else {
      files[pos->second]->bytes.append(it.bytes);
    }
  }
  // Each day folder of the batch (mostly one) is opened once for its files.
  std::unordered_map<std::string, std::unique_ptr<TDayFolderHandle>> folders;
  for (Item* f : files) {
    const size_t slash = f->path.rfind('/');
    std::unique_ptr<TDayFolderHandle>& folder = folders[f->path.substr(0, slash)];
    if (!folder) folder = std::make_unique<TDayFolderHandle>(f->path.substr(0, slash));
    int err = 0;
    const bool ok = folder->Append(f->path.substr(slash + 1), f->bytes, f->record_size, {}, &err);
    if (f->report) Report(f->path, ok, err);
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
