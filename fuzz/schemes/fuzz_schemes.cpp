// Arbitrary bytes as the lines of a mimic scheme (split at line feeds), rewritten over a
// small tag table with every kind of binding, plus a user scheme copied from it. Nothing may
// read outside a text, whatever the markers, ids, quotes and brackets of the lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/tag.h"
#include "web_interface/svg_scheme.h"
#include "web_interface/svg_scheme_edit.h"
#include "web_interface/tx_groups.h"

namespace {

// Fills tags 1 to 5 of the core table with both analog and discrete tags, every control mode from
// 0 to 2 and each pair of acknowledge flags, plus names holding a brace, a quote and spaces;
// EndLoad gets the count n, which is 5 here, and the tag groups are prepared only after that.
void LoadTags() {
  struct T {
    const char* perem;
    const char* rus;
    const char* format;
    bool discrete;
    int upr;
    bool k0, k1;
    const char* in_group;
  } tags[] = {
      {"T1", "Темп. 1", "0.0 N", false, 2, false, false, "temp"},
      {"Q1", "Выкл: Q1", "", true, 1, true, false, "sw"},
      {"Q", "", "", true, 0, false, true, "s"},
      {"x}", "a\"b", "N N", false, 1, false, false, ""},
      {"_on", "y", "", true, 2, true, true, "on"},
  };
  tamrel::CoreContext& c = tamrel::Core();
  int n = 0;
  for (const T& t : tags) {
    tamrel::Tx2& x = c.Tx_arr[++n];
    x.perem = t.perem;
    x.Rus_name = t.rus;
    x.format_v = t.format;
    x.unit_of_measure = "°C";
    x.diskr_perem = t.discrete;
    x.Upravlenie = t.upr;
    x.Kvitir0 = t.k0;
    x.Kvitir1 = t.k1;
    x.name_in_group = t.in_group;
    x.Obj_Rus_Name = "ПС";
    x.Pod_Group = "Ввод";
  }
  c.EndLoad(n);
  tamrel::PrepareTagGroups();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The comma expression runs LoadTags once per process, on the first input, and the static only
  // records that it ran.
  static const bool loaded = (LoadTags(), true);
  (void)loaded;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  tamrel::TSvgSchemeTable t;
  tamrel::TPreparedScheme s;
  s.Name_sh = "common";
  s.Show_by_group = true;
  // The test is p <= size, so a trailing line feed still yields a last, empty line: "a\n" gives
  // p=0, nl=1, "a", then p=2, nl=2, "", then p=3 and the loop ends; an empty input gives one empty
  // line.
  for (size_t p = 0; p <= bytes.size();) {
    size_t nl = bytes.find('\n', p);
    if (nl == std::string_view::npos) nl = bytes.size();
    s.SVG.emplace_back(bytes.substr(p, nl - p));
    p = nl + 1;
  }
  // Element 0 is left default and element 1 carries up to the first 64 input bytes, matching the
  // count of 1 set next.
  s.change_gr_prim = {tamrel::Tchange_gr_prim{}, {"id", "fill", "css", "#", std::string(bytes.substr(0, 64)), 2}};
  s.Kol_change_gr_prim = 1;
  t.Schemes_arr.push_back(s);
  t.Kol_schemes = 1;
  tamrel::TUserScheme u;
  u.Name_sh = "user.html";
  u.common_sheme = true;
  u.name_common_sheme = "common";
  u.Name_group = "ПС";
  u.Name_podgroup = "Ввод";
  t.Users_schemes_arr.push_back(u);
  t.Kol_users_schemes = 1;
  tamrel::BuildUserSchemes(t);
  // Covers both the common scheme and the one BuildUserSchemes copied from it for the user scheme;
  // each is rewritten before its jQuery part is composed.
  for (int i = 1; i <= t.Kol_schemes; ++i) {
    tamrel::RewriteScheme(t, i);
    tamrel::ComposeJquery(t, i);
  }
  // These are the raw input lines of the local s, not the rewritten copies stored in t.
  for (const std::string& line : s.SVG) {
    (void)tamrel::svg::InsertAlarmsGrid(line);
    (void)tamrel::svg::AddPopupLink("a.html", line.substr(0, 8), line);
  }
  // The user scheme must have added exactly one scheme: two counted schemes in three array
  // entries.
  if (t.Kol_schemes != 2 || t.Schemes_arr.size() != 3) __builtin_trap();
  return 0;
}
