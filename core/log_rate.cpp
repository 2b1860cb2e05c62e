/*
 * Allow keeps, for each key, the time of the last line it allowed and how many lines it refused
 * since then, all under one mutex; Write_log_limited asks it and adds the refused count to the
 * line it writes. For lines at 0, 300, 700 and 1200 ms, the first is written, the next two are
 * counted, and the last is written with a count of 2.
 */
#include "core/log_rate.h"

#include "core/datetime.h"
#include "core/log.h"

namespace tamrel {

bool LogRateLimit::Allow(const std::string& key, size_t& left_out) {
  const int64_t now = MonoMs();
  std::lock_guard<std::mutex> g(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // When the map is full, keys that have been quiet for a whole interval with nothing left
    // unreported are dropped before the new key is added.
    if (entries_.size() >= kMaxKeys) {
      for (auto e = entries_.begin(); e != entries_.end();) {
        if (now - e->second.last_ms >= kIntervalMs && e->second.left_out == 0) e = entries_.erase(e);
        else ++e;
      }
    }
    entries_[key] = Entry{now, 0};
    left_out = 0;
    return true;
  }
  Entry& e = it->second;
  if (now - e.last_ms < kIntervalMs) {
    ++e.left_out;
    return false;
  }
  left_out = e.left_out;
  e = Entry{now, 0};
  return true;
}

void Write_log_limited(LogRateLimit& limit, const std::string& key, std::string_view text,
                       std::string_view file_name) {
  size_t left_out = 0;
  if (!limit.Allow(key, left_out)) return;
  if (left_out == 0) {
    Write_log(text, file_name);
    return;
  }
  Write_log(std::string(text) + " (пропущено строк: " + std::to_string(left_out) + ")", file_name);
}

}  // namespace tamrel
