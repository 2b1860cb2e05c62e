// Tag groups: the Latin identifiers derived at start from the Russian object and subgroup
// names of the tags, the groups of tags by object and, within an object, by subgroup, and the
// per-tag averaging windows and bounce-filter state. The groups are the folders of the OPC UA
// server, the object list of the current-value pages and the basis of the per-group schemes.
//
// Built once by PrepareTagGroups on the service thread right after the project file is read,
// before any source or server starts; read-only afterwards, so readers need no lock.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

// One subgroup; its key within the group is Name_gr_RUS. Lists are used from index 1.
struct TTx_pod_groups {
  std::string Name_gr_En;
  std::string Name_gr_RUS;
  int Kol_tags_in_group = 0;
  std::vector<int> Numbers_tags_in_group{0};
};

// One object group; its key is Name_gr_En. Lists are used from index 1.
struct TTx_groups {
  std::string Name_gr_En;
  std::string Name_gr_RUS;  // the Russian name of the first tag that opened the group
  int Kol_tags_in_group = 0;
  std::vector<int> Numbers_tags_in_group{0};
  std::vector<TTx_pod_groups> Tx_pod_groups{1};
  int Kol_Pod_group = 0;
};

struct TTxGroupTable {
  std::vector<TTx_groups> Tx_groups_arr{1};  // groups 1..Kol_tx_groups
  int Kol_tx_groups = 0;

  // 1-based index of the first group whose name equals `name` exactly; 0 when none.
  int FindGroupRus(std::string_view name) const;
  int FindGroupEn(std::string_view name) const;
};

// The process's groups (empty until PrepareTagGroups ran).
const TTxGroupTable& TxGroups();
inline int FindGroupRus(std::string_view name) { return TxGroups().FindGroupRus(name); }
inline int FindGroupEn(std::string_view name) { return TxGroups().FindGroupEn(name); }

// A Latin identifier of a (Russian) name: a leading digit becomes "n", Cyrillic letters their
// Latin letter, blanks and signs '_', '№' "N"; '.' stays when keepDots.
std::string TranslitName(std::string_view name, bool keepDots);

// Fills Obj_Eng_Name and Pod_Group_Eng of every tag, the group table, the averaging windows
// and the bounce-filter state. Runs before any other thread touches the tags.
void PrepareTagGroups();

}  // namespace tamrel
