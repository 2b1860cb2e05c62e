// LoadMainGpr: reads the project file "main.gpr" into the tag table and the configuration.
//
// The file is positional: a count stands before its list, per-tag lists hold one entry per
// tag in tag order. The sections up to the alarm types are read without a guard: a
// malformed number there, or a tag count above 25101, makes the result fatal (the start
// must stop). Everything after the alarm types is read under one guard: a malformed number
// ends the reading at that line, what was read before it stays and the rest keeps its
// defaults. Either error is logged to "log_service.txt" with its step and line. The end of
// the file is no error: further reads give empty texts and zero numbers; but a file that is
// missing, empty or ends before its last block (a file without the keyword line of the
// extended block ends after the settings) is logged with the step and line reached.
//
// Every count is bounded: a negative count reads as 0; a count above its table's capacity
// still consumes the lines of all its entries, keeps the first ones and logs the excess.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/gpr_lines.h"
#include "core/tag.h"

namespace tamrel {

struct TGprLoadResult {
  bool file_found = false;
  // The start must stop: an error before the settings block, or a tag count above 25101.
  bool fatal = false;
  // The error that ended the reading (fatal or in the guarded block).
  std::optional<TGprError> error;
  // The keyword line "Mirvex" was found and the extended block read.
  bool extended_block = false;
  // The file is missing, or it ended before its last block was read: where reading stopped.
  // The start goes on with the defaults from there; it is logged.
  std::optional<TGprError> ended_early;
  // Logged notes: counts above capacity and the like.
  std::vector<std::string> notes;
};

// Reads the file at `path` (a missing file: no tags, default settings, a log line) into
// `core` (freshly reset) and `cfg` (freshly constructed). Errors and notes are logged to
// "log_service.txt" when `write_log` is set.
TGprLoadResult LoadMainGpr(CoreContext& core, TProjectConfig& cfg, const std::string& path,
                           bool write_log = true);
// The same from the file's bytes (windows-1251).
TGprLoadResult LoadMainGprBytes(CoreContext& core, TProjectConfig& cfg, std::string_view bytes,
                                bool write_log = true);

// Collapses runs of blanks to one and drops one leading and one trailing blank, as the
// display names are stored (the last pair of characters is left as it is).
std::string Del_double_spaces(std::string s);

// Turns a scrambled read-only script back into text: groups of four hexadecimal
// characters c give the UTF-16 units ((c xor key_b) - key_a) mod 65536; a rest shorter than
// four characters is ignored. False when a group is not hexadecimal.
bool UnscrambleScriptText(int32_t key_a, std::string_view text, int32_t key_b, std::string& out);

}  // namespace tamrel
