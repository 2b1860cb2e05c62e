// SQL insert texts for the archive database: event records of alarms and of discrete
// switchings for "events_log" and its twin "events_log_last", and change records of values
// for the change tables "chg_" + (id_p div 20). The texts are only composed, on the thread
// that delivered the change (alarm events on the main thread), and appended to one shared
// list that nothing in the system empties; the list keeps its newest 100000 texts.
//
// Each text value is cut to its column limit and then has every quote character (the
// configured value quote, an apostrophe when none is set) doubled; for the "mysql" protocol
// every backslash of a text field is doubled too, so no tag or object name can end a literal.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/capped_list.h"
#include "core/datetime.h"

namespace tamrel {

class TSqlRecords {
 public:
  // Two event records (events_log, then events_log_last) of an alarm raise or clear.
  void Event_to_db_alarm(const std::string& group, const std::string& sub_group,
                         const std::string& object_name, TDateTime time,
                         const std::string& message, const std::string& dispatcher,
                         int importance, int value);
  // Two event records of a discrete tag's change, from the tag's fields.
  void Event_to_db_change(int n, TDateTime time);
  // One change record of tag n.
  void Write_chg_to_db(int n, uint8_t quality, double value, TDateTime time);

  // SQL_events_list.
  TCappedTextList& List() { return list_; }

 private:
  TCappedTextList list_;
};

}  // namespace tamrel
