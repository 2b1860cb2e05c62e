#include "archive/capped_list.h"

#include <utility>

namespace tamrel {

void TCappedTextList::TrimLocked() {
  while (items_.size() > capacity_) {
    items_.pop_front();
    ++dropped_;
  }
}

void TCappedTextList::Add(std::string text) {
  std::lock_guard<std::mutex> g(mu_);
  items_.push_back(std::move(text));
  TrimLocked();
}

void TCappedTextList::AddAll(std::vector<std::string> texts) {
  std::lock_guard<std::mutex> g(mu_);
  for (std::string& t : texts) items_.push_back(std::move(t));
  TrimLocked();
}

std::vector<std::string> TCappedTextList::Snapshot() const {
  std::lock_guard<std::mutex> g(mu_);
  return {items_.begin(), items_.end()};
}

size_t TCappedTextList::Count() const {
  std::lock_guard<std::mutex> g(mu_);
  return items_.size();
}

uint64_t TCappedTextList::Dropped() const {
  std::lock_guard<std::mutex> g(mu_);
  return dropped_;
}

void TCappedTextList::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  items_.clear();
  dropped_ = 0;
}

}  // namespace tamrel
