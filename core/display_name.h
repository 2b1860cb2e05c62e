// The display name of a tag, as the alarm list, the journal, the event records and the
// scripts show it: its Rus_name, or its name perem when it has none.
#pragma once
#include <string>

#include "core/tag.h"

namespace tamrel {

inline const std::string& TagDisplayName(const Tx2& t) {
  return t.Rus_name.empty() ? t.perem : t.Rus_name;
}

}  // namespace tamrel
