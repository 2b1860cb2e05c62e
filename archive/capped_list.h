// A list of texts shared between threads that nothing in the system empties (the composed
// SQL insert texts, a connection's statement queue): appends are serialised by the list's
// own lock and the list keeps only its newest entries, counting what it dropped. Whether the
// lock is held at a moment can be read without taking it (the life page).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace tamrel {

class TCappedTextList {
 public:
  static constexpr size_t kDefaultCapacity = 100000;
  explicit TCappedTextList(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  void Add(std::string text);
  // Several texts that enter the list next to each other, in one hold of the lock.
  void AddAll(std::vector<std::string> texts);
  std::vector<std::string> Snapshot() const;
  size_t Count() const;
  uint64_t Dropped() const;
  void Clear();
  // True while a thread holds the list's lock.
  bool Held() const { return held_.load(std::memory_order_relaxed); }

 private:
  class Lock;
  void TrimLocked();
  const size_t capacity_;
  mutable std::mutex mu_;
  mutable std::atomic<bool> held_{false};
  std::deque<std::string> items_;
  uint64_t dropped_ = 0;
};

}  // namespace tamrel
