// The alarm grid: after every alarm pass the current-alarm table is rendered as a JSON
// document for a browser grid (active alarms first, unacknowledged before acknowledged, by
// severity, then cleared rows that still wait for acknowledgement). Each row's record is
// rendered when the row's state or value changed, outside the table's lock, and kept; a pass
// with nothing changed renders nothing. A rebuild publishes the records in their order with
// the time of the pass, so a reader on another thread gets either the previous or the new
// document, never a half-built one; the text is put together when it is read.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tamrel {

class TAlarmTable;

class TAlarmGrid {
 public:
  // Order of the states among the active rows.
  static constexpr int kAlarm_state_order[7] = {3, 10, 12, 2, 11, 13, 1};

  void Alarms_to_JSON(const TAlarmTable& table);

  // Alarms_JSON_list: the document as one text, each line ended by CR LF; nullptr before
  // the first build.
  std::shared_ptr<const std::string> Text() const;
  // The same as a copy ("" before the first build), and split into its lines.
  std::string Document() const;
  std::vector<std::string> Lines() const;
  // Alarms_JSON_busy: a rebuild is under way.
  bool Busy() const { return busy_.load(); }
  // Records the last rebuild rendered.
  int Rendered() const { return rendered_.load(); }

 private:
  using Record = std::shared_ptr<const std::string>;
  struct Published;

  // What only the rebuilds (one thread) use: per row its place in the grid (-1: not listed)
  // and its record, and the rows listed in their order.
  uint64_t build_ = 0;
  uint64_t version_ = 0;
  std::vector<int> place_;
  std::vector<Record> record_;
  std::vector<int> order_;
  std::shared_ptr<const std::vector<Record>> ordered_;

  mutable std::mutex mu_;
  std::shared_ptr<Published> published_;
  std::atomic<bool> busy_{false};
  std::atomic<int> rendered_{0};
};

}  // namespace tamrel
