/*
 * Derives Latin identifiers from the Russian object and subgroup names of the tags, then groups
 * the tags by identifier and subgroup, and resets the per-tag averaging and bounce-filter state.
 * PrepareTagGroups fills the one process-wide table in three passes over the tags; TranslitName
 * gives the keys and FindByName finds existing entries. TxGroups hands the table out read-only.
 */
#include "web_interface/tx_groups.h"

#include "core/codepage.h"
#include "core/datetime.h"
#include "core/tag.h"

namespace tamrel {

namespace {

// Heap-allocated and never freed, so readers never hit a destroyed table at process exit.
TTxGroupTable& MutableGroups() {
  static TTxGroupTable* t = new TTxGroupTable();
  return *t;
}

constexpr std::u16string_view kUpper = u"АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ";
constexpr std::u16string_view kLower = u"абвгдеёжзийклмнопрстуфхцчшщъыьэюя";
constexpr std::string_view kLatin = "ABVGDEEGZIIKLMNOPRSTYFHCCSSIIIEUA";
// The three alphabets are matched by position, so a letter's index in kUpper or kLower picks its
// Latin letter in kLatin.
static_assert(kUpper.size() == kLatin.size() && kLower.size() == kLatin.size());

constexpr std::u16string_view kSigns = u"!@#$%^&*-=+,<>?:;'\"`";

// Scans entries 1..count only, since entry 0 of every list is an unused placeholder; the first
// exact match wins, so duplicates after it are never found.
template <class List>
int FindByName(const List& list, int count, std::string_view name, bool english) {
  for (int i = 1; i <= count; ++i) {
    const auto& g = list[static_cast<size_t>(i)];
    if ((english ? g.Name_gr_En : g.Name_gr_RUS) == name) return i;
  }
  return 0;
}

}  // namespace

int TTxGroupTable::FindGroupRus(std::string_view name) const {
  return FindByName(Tx_groups_arr, Kol_tx_groups, name, false);
}
int TTxGroupTable::FindGroupEn(std::string_view name) const {
  return FindByName(Tx_groups_arr, Kol_tx_groups, name, true);
}

const TTxGroupTable& TxGroups() { return MutableGroups(); }

std::string TranslitName(std::string_view name, bool keepDots) {
  std::u16string s = Utf8ToUtf16(name);
  // The digit is replaced, not prefixed, so "1A" becomes "nA".
  if (!s.empty() && s[0] >= u'0' && s[0] <= u'9') s[0] = u'n';
  for (char16_t& c : s) {
    if (size_t i = kUpper.find(c); i != std::u16string_view::npos) {
      c = static_cast<char16_t>(kLatin[i]);
    } else if (size_t j = kLower.find(c); j != std::u16string_view::npos) {
      c = static_cast<char16_t>(kLatin[j] - 'A' + 'a');
    } else if (c == u'.') {
      if (!keepDots) c = u'_';
    } else if (c == u'№') {
      c = u'N';
    } else if (c <= 44 || kSigns.find(c) != std::u16string_view::npos) {
      c = u'_';
    }
  }
  return Utf16ToUtf8(s);
}

void PrepareTagGroups() {
  CoreContext& core = Core();
  const int kol = core.Kol_tx.load();
  TTxGroupTable& groups = MutableGroups();
  // Reset so that a second service start rebuilds the groups from scratch instead of appending to
  // the old ones.
  groups = TTxGroupTable{};

  // 1. Identifiers.
  for (int n = 1; n <= kol; ++n) {
    Tx2& t = core.Tx_arr[n];
    // A tag with no Russian object name keeps whatever Obj_Eng_Name it already had.
    if (!t.Obj_Rus_Name.empty()) t.Obj_Eng_Name = TranslitName(t.Obj_Rus_Name, false);
    t.Pod_Group_Eng = t.Pod_Group.empty() ? std::string() : TranslitName(t.Pod_Group, false);
  }

  // 2. Groups, in tag order.
  for (int j = 1; j <= kol; ++j) {
    const Tx2& t = core.Tx_arr[j];
    if (t.Obj_Eng_Name.empty()) continue;
    // Groups are keyed by the Latin identifier, so two Russian names that transliterate alike
    // share one group, named after the first tag's Russian name.
    const int a = groups.FindGroupEn(t.Obj_Eng_Name);
    if (a == 0) {
      TTx_groups g;
      g.Name_gr_En = t.Obj_Eng_Name;
      g.Name_gr_RUS = t.Obj_Rus_Name;
      g.Numbers_tags_in_group.push_back(j);
      g.Kol_tags_in_group = 1;
      TTx_pod_groups p;
      p.Name_gr_RUS = t.Pod_Group;
      p.Name_gr_En = t.Pod_Group_Eng;
      p.Numbers_tags_in_group.push_back(j);
      p.Kol_tags_in_group = 1;
      g.Tx_pod_groups.push_back(std::move(p));
      g.Kol_Pod_group = 1;
      groups.Tx_groups_arr.push_back(std::move(g));
      ++groups.Kol_tx_groups;
      continue;
    }
    TTx_groups& g = groups.Tx_groups_arr[static_cast<size_t>(a)];
    g.Numbers_tags_in_group.push_back(j);
    ++g.Kol_tags_in_group;
    // Subgroups within a group are matched by their Russian name, not by the transliteration.
    const int s = FindByName(g.Tx_pod_groups, g.Kol_Pod_group, t.Pod_Group, false);
    if (s > 0) {
      TTx_pod_groups& p = g.Tx_pod_groups[static_cast<size_t>(s)];
      p.Numbers_tags_in_group.push_back(j);
      ++p.Kol_tags_in_group;
    } else {
      TTx_pod_groups p;
      p.Name_gr_RUS = t.Pod_Group;
      p.Name_gr_En = t.Pod_Group_Eng;
      p.Numbers_tags_in_group.push_back(j);
      p.Kol_tags_in_group = 1;
      g.Tx_pod_groups.push_back(std::move(p));
      ++g.Kol_Pod_group;
    }
  }

  // 3. Averaging windows and bounce-filter state. `Second` is the bounce window of a
  // discrete tag and the averaging window (one sample per 10 s) of an analog one.
  const TDateTime now = Now();
  for (int n = 1; n <= kol; ++n) {
    Tx2& t = core.Tx_arr[n];
    TagGuard g(t);
    Tdrebezg& d = t.drebezg(g);
    Ttx_avg& avg = t.tx_avg(g);
    avg.is_avg = false;
    // Bounce filtering applies only to discrete tags with both a window and a permitted operation
    // count.
    d.is_control_drebezg = d.Second > 0 && d.permiss_Count_of_operation > 0 && t.diskr_perem;
    d.is_bad_value = false;
    d.Last_changed_time_good = now;
    d.Count_of_operation_real = 0;
    d.value_is_blocked = false;
    if (d.Second > 0 && t.analog_perem) {
      avg.is_avg = true;
      avg.is_full = false;
      avg.tek_point = 0;
      // With one sample per 10 s, a window under 10 s is raised to 10, e.g. Second 5 gives 1 point
      // and Second 35 gives 3 points.
      if (d.Second < 10) d.Second = 10;
      avg.count_of_points = d.Second / 10;
      avg.vals.assign(static_cast<size_t>(avg.count_of_points) + 2, 0.0);
      avg.Last_time_recalc = now;
    }
  }
}

}  // namespace tamrel
