/*
 * Every public method takes the Lock wrapper, which holds mu_ and sets held_ for as long as it
 * lives, so Held can report the lock without taking it. Appends push first and then trim from the
 * front.
 */
#include "archive/capped_list.h"

#include <utility>

namespace tamrel {

// The list's lock, marked held from its taking to its release.
class TCappedTextList::Lock {
 public:
  explicit Lock(const TCappedTextList& l) : l_(l), g_(l.mu_) { l_.held_.store(true, std::memory_order_relaxed); }
  ~Lock() { l_.held_.store(false, std::memory_order_relaxed); }

 private:
  const TCappedTextList& l_;
  std::lock_guard<std::mutex> g_;
};

void TCappedTextList::TrimLocked() {
  // The oldest entries go first. With capacity 3 and four items, one pop_front leaves the newest
  // three and dropped_ becomes 1.
  while (items_.size() > capacity_) {
    items_.pop_front();
    ++dropped_;
  }
}

void TCappedTextList::Add(std::string text) {
  Lock g(*this);
  items_.push_back(std::move(text));
  TrimLocked();
}

void TCappedTextList::AddAll(std::vector<std::string> texts) {
  Lock g(*this);
  for (std::string& t : texts) items_.push_back(std::move(t));
  TrimLocked();
}

std::vector<std::string> TCappedTextList::Snapshot() const {
  Lock g(*this);
  return {items_.begin(), items_.end()};
}

size_t TCappedTextList::Count() const {
  Lock g(*this);
  return items_.size();
}

uint64_t TCappedTextList::Dropped() const {
  Lock g(*this);
  return dropped_;
}

void TCappedTextList::Clear() {
  Lock g(*this);
  items_.clear();
  dropped_ = 0;
}

}  // namespace tamrel
