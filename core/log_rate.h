// Log lines that a peer can repeat at will (a junk frame, a refused address, an overflow it
// causes) are bounded: the same fault of one peer is written at most once a second, and the
// number of its lines left out in between goes with the next one written.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tamrel {

class LogRateLimit {
 public:
  static constexpr int64_t kIntervalMs = 1000;
  // Keys kept at most; beyond that the ones quiet for an interval are forgotten.
  static constexpr size_t kMaxKeys = 4096;

  // True when the line under `key` (the peer and the fault) may be written now; `left_out`
  // then holds the number of its lines left out since the last one written.
  bool Allow(const std::string& key, size_t& left_out);

 private:
  struct Entry {
    int64_t last_ms = 0;
    size_t left_out = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// Writes `text` to `file_name` when `limit` allows it under `key`, with the count of the lines
// left out before it (" (пропущено строк: N)").
void Write_log_limited(LogRateLimit& limit, const std::string& key, std::string_view text,
                       std::string_view file_name);

}  // namespace tamrel
