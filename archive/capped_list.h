// A list of texts shared between threads that nothing in the system empties (the composed
// SQL insert texts, a connection's statement queue): appends are serialised by the list's
// own lock and the list keeps only its newest entries, counting what it dropped.
#pragma once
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

 private:
  void TrimLocked();
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<std::string> items_;
  uint64_t dropped_ = 0;
};

}  // namespace tamrel
