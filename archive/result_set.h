// A query's result read whole: its fields (name, and whether the column holds dates or
// times) and its rows, each value a text or null. The JSON builders of the query helpers work
// on it, whatever database produced it.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/datetime.h"

namespace tamrel {

struct TResultField {
  std::string name;
  bool is_date = false;  // a date, time, date-time or time-stamp column
};

struct TResultSet {
  std::vector<TResultField> fields;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

// Reads a date-time text of a database ("yyyy-mm-dd", "yyyy-mm-dd hh:nn[:ss[.zzz]]", 'T'
// between date and time, or "hh:nn[:ss[.zzz]]") as a local date-time.
bool ParseDbDateTime(std::string_view text, TDateTime& out);

}  // namespace tamrel
