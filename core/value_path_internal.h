// Internals shared by the value entry, the fan-out, the command entry and the saved-state
// restore.
#pragma once
#include <string>

#include "core/datetime.h"
#include "core/tag.h"

namespace tamrel {

// True when the fan-out runs the tag's formula on its changes: a formula is set and the
// kind is neither 7 nor 21 nor an INI-file tag (whose ItemName is an INI key).
inline bool HasFormulaStep(const Tx2& t) {
  return !t.Formula.empty() && t.slot != 7 && t.slot != 21 && t.slot != kSlotIniFile;
}

// The value entry for the restore of saved values: stores only when no source has stored
// into the tag since start, tested and claimed in the same step as the store; the time is
// both time stamps and the one the change record must not archive again; the tag's formula
// is not applied a second time to its saved result.
void Restore_saved_value(const std::string& name, int n, const std::string& text, int quality,
                         TDateTime time);

// The change fan-out; `restored` (a saved value coming back) skips the formula step.
void FanOut(const std::string& name, int n, const std::string& text, const std::string& old_text,
            bool restored);

}  // namespace tamrel
