// Mimic scheme preparation: the project's schemes (SVG drawings kept line by line in the
// project file, bound to tags by element ids and "{{...}}" markers) become prepared schemes
// for the browser front-end. Per-group copies of the common schemes are built for the user
// schemes first; then every line of every scheme is rewritten (value and format markers,
// blinking of unacknowledged states, control and navigation handlers, pop-ups, the alarm
// grid, range colours), the tags each scheme uses are recorded, the result is written as
// "svg_tmp/" + name + ".svg2" (windows-1251, CR LF) and the jQuery statements of the
// scheme's attribute bindings are composed.
//
// The preparation works on its own copy of the scheme tables (the project configuration is
// not changed) and reads only the configuration fields of the tags and the tag groups, which
// nothing changes once the start-up has prepared them.
#pragma once
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"

namespace tamrel {

// One scheme: the project file's record and what the preparation fills in. Lists are used
// from index 1.
struct TPreparedScheme : TList_schemes {
  bool Is_need_kvitir_t = false;       // the scheme has blinking or range bindings
  std::vector<int> tx_a{0};            // numbers of the tags the scheme uses, 1..Kol_tx_a
  int Kol_tx_a = 0;
  std::vector<int> tx_range_out{0};    // tags with range bindings, 1..Kol_tx_range_out
  int Kol_tx_range_out = 0;
  bool is_prepare = false;             // rewritten and written to its file
  std::vector<std::string> jquery_set_attrs;
  bool Is_alarm_foreignObject = false;  // the scheme holds the alarm grid
};

// One user scheme and the index in Schemes_arr of the scheme built for it (0 when none).
struct TUserScheme : TList_users_schemes {
  int Link_to_sheme_svg = 0;
};

struct TSvgSchemeTable {
  std::vector<TPreparedScheme> Schemes_arr{1};  // 1..Kol_schemes
  int Kol_schemes = 0;
  std::vector<TUserScheme> Users_schemes_arr{1};  // 1..Kol_users_schemes
  int Kol_users_schemes = 0;

  static TSvgSchemeTable FromConfig(const TProjectConfig& cfg);
};

// Appends a copy of its common scheme for every user scheme built from one, with the tags
// of its group and subgroup put in.
void BuildUserSchemes(TSvgSchemeTable& t);

// Rewrites the lines of scheme i in memory and records the tags it uses (no file).
void RewriteScheme(TSvgSchemeTable& t, int i);

// The jQuery statements of scheme i's attribute bindings; the tags they name join tx_a.
void ComposeJquery(TSvgSchemeTable& t, int i);

// The whole preparation: user schemes, every scheme rewritten and written to "svg_tmp",
// then the jQuery lists. Returns false when it ended early: `stop` was set, or "svg_tmp"
// or a file could not be written (logged to "log_service.txt"). A scheme whose name would
// leave "svg_tmp" gets no file and a log line; the others go on.
bool PrepareSvgSchemes(TSvgSchemeTable& t, const std::atomic<bool>* stop = nullptr);

// 1-based number of the first tag named `name`, 0 when none.
int FindVariableIndex(std::string_view name);

}  // namespace tamrel
