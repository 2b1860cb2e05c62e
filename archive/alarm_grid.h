// The alarm grid: after every alarm pass the current-alarm table is rendered as a JSON
// document for a browser grid (active alarms first, unacknowledged before acknowledged, by
// severity, then cleared rows that still wait for acknowledgement). The document is built
// aside and published whole, so a reader on another thread gets either the previous or the
// new document, never a half-built one.
#pragma once
#include <atomic>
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

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const std::string> text_;
  std::atomic<bool> busy_{false};
};

}  // namespace tamrel
