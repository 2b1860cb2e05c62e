/*
 * Both entry points do nothing while Save_Obmen_v_File_flag is off and swallow any exception, so
 * logging cannot disturb the polling thread.
 */
#include "modbus/mb_poll_log.h"

#include "core/datetime.h"
#include "core/log.h"
#include "core/progdir.h"

namespace tamrel {

void TPollLog::operator()(std::string_view message) const {
  if (!Save_Obmen_v_File_flag) return;
  try {
    // The time is joined to the message with no separator, so messages carry their own leading
    // space.
    Plain(FormatDateTime("hh:nn:ss", Now()) + std::string(message));
  } catch (...) {
  }
}

void TPollLog::Plain(std::string_view message) const {
  if (!Save_Obmen_v_File_flag) return;
  try {
    AppendLogLine(ProgPath("Thread" + std::to_string(number_) + ".txt"), message);
  } catch (...) {
  }
}

}  // namespace tamrel
