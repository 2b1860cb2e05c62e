// Tag groups: the Latin identifiers, the grouping by object and subgroup, the averaging
// windows and the bounce-filter state prepared at start.
#include <gtest/gtest.h>

#include "core/tag.h"
#include "tests/support/tag_fixture.h"
#include "web_interface/tx_groups.h"

namespace tamrel {
namespace {

TEST(TranslitName, Table) {
  struct Row {
    const char* in;
    bool keep_dots;
    const char* out;
  } rows[] = {
      {"Подстанция 1", false, "Podstancia_1"},
      {"1-я секция", false, "n_a_sekcia"},
      {"Щит №2 (0,4 кВ)", false, "Sit_N2__0_4_kV_"},
      {"ТП-10.4", false, "TP_10_4"},
      {"ТП-10.4", true, "TP_10.4"},
      {"Ёж", false, "Eg"},
      {"Еж", false, "Eg"},
      {"ЖХЦЧШЩЪЫЬЭЮЯ", false, "GHCCSSIIIEUA"},
      {"жхцчшщъыьэюя у", false, "ghccssiiieua_y"},
      {"a!b@c#d$e%f^g&h*i-j=k+l,m<n>o?p:q;r's\"t`u", false, "a_b_c_d_e_f_g_h_i_j_k_l_m_n_o_p_q_r_s_t_u"},
      {"A/B\\C[D]{E}|~", false, "A/B\\C[D]{E}|~"},
      {"Ωmega\t1", false, "Ωmega_1"},
      {"9", false, "n"},
      {"", false, ""},
  };
  for (const Row& r : rows) EXPECT_EQ(TranslitName(r.in, r.keep_dots), r.out) << r.in;
}

class TagGroupsTest : public test::TagTableTest {
 protected:
  // Gives a new tag its Russian object and subgroup names and returns the tag number from AddTag.
  int Add(const char* name, const char* obj, const char* sub) {
    const int n = AddTag(name);
    Tag(n).Obj_Rus_Name = obj;
    Tag(n).Pod_Group = sub;
    return n;
  }
};

// Groups are numbered from 1, and their tag lists start with a 0 slot. "Ёж" and "Еж" share group 1
// because both give the Latin name "Eg", while "Ввод" and "ВВОД" stay apart. The group keeps its
// first tag's Russian name, so FindGroupRus("Еж") returns 0 for not found, and FindGroupEn is
// case-sensitive. Tag e has no object, so it joins no group and keeps an empty Obj_Eng_Name, yet
// its subgroup identifier is still built.
TEST_F(TagGroupsTest, GroupsByObjectAndSubgroupInTagOrder) {
  Add("a", "Ёж", "Ввод 1");
  Add("b", "Ввод", "");
  Add("c", "Еж", "Ввод 2");
  Add("d", "ВВОД", "");
  Add("e", "", "Ввод 1");  // no object: in no group
  Add("f", "Ёж", "Ввод 1");
  Add("g", "Ввод", "");
  Load();
  PrepareTagGroups();
  const TTxGroupTable& g = TxGroups();
  ASSERT_EQ(g.Kol_tx_groups, 3);
  EXPECT_EQ(g.Tx_groups_arr[1].Name_gr_En, "Eg");
  EXPECT_EQ(g.Tx_groups_arr[1].Name_gr_RUS, "Ёж");
  EXPECT_EQ(g.Tx_groups_arr[1].Numbers_tags_in_group, (std::vector<int>{0, 1, 3, 6}));
  ASSERT_EQ(g.Tx_groups_arr[1].Kol_Pod_group, 2);
  EXPECT_EQ(g.Tx_groups_arr[1].Tx_pod_groups[1].Name_gr_RUS, "Ввод 1");
  EXPECT_EQ(g.Tx_groups_arr[1].Tx_pod_groups[1].Name_gr_En, "Vvod_1");
  EXPECT_EQ(g.Tx_groups_arr[1].Tx_pod_groups[1].Numbers_tags_in_group, (std::vector<int>{0, 1, 6}));
  EXPECT_EQ(g.Tx_groups_arr[1].Tx_pod_groups[2].Numbers_tags_in_group, (std::vector<int>{0, 3}));
  EXPECT_EQ(g.Tx_groups_arr[2].Name_gr_En, "Vvod");
  EXPECT_EQ(g.Tx_groups_arr[2].Kol_tags_in_group, 2);
  ASSERT_EQ(g.Tx_groups_arr[2].Kol_Pod_group, 1);
  EXPECT_EQ(g.Tx_groups_arr[2].Tx_pod_groups[1].Name_gr_RUS, "");
  EXPECT_EQ(g.Tx_groups_arr[3].Name_gr_En, "VVOD");
  EXPECT_EQ(FindGroupEn("VVOD"), 3);
  EXPECT_EQ(FindGroupRus("Ввод"), 2);
  EXPECT_EQ(FindGroupRus("Еж"), 0);  // the group is named after its first tag
  EXPECT_EQ(FindGroupEn("vvod"), 0);
  EXPECT_EQ(Tag(5).Obj_Eng_Name, "");
  EXPECT_EQ(Tag(5).Pod_Group_Eng, "Vvod_1");
}

// Unlike tag e above, this tag has a preset Latin identifier: it keeps that identifier and still
// forms a group whose Russian name is empty.
TEST_F(TagGroupsTest, AnEmptyObjectNameKeepsTheIdentifierOfTheProjectFile) {
  const int n = Add("a", "", "");
  Tag(n).Obj_Eng_Name = "Given";
  Load();
  PrepareTagGroups();
  EXPECT_EQ(Tag(n).Obj_Eng_Name, "Given");
  ASSERT_EQ(TxGroups().Kol_tx_groups, 1);
  EXPECT_EQ(TxGroups().Tx_groups_arr[1].Name_gr_RUS, "");
}

// Rows whose seconds are below 10 are raised to 10, and the window holds one point per whole 10 s
// (5→10→1, 15→1, 60→6). Zero seconds, or a tag that is neither analog nor discrete, gets no
// averaging. Only a discrete tag with a nonzero permitted count gets bounce control.
TEST_F(TagGroupsTest, AveragingWindowsAndBounceFilter) {
  struct Row {
    bool discrete, analog;
    int second, permitted;
    bool avg;
    int points, second_after;
    bool bounce;
  } rows[] = {
      {false, true, 5, 0, true, 1, 10, false},   // raised to 10 s: one sample
      {false, true, 15, 0, true, 1, 15, false},  // 15 s holds one sample
      {false, true, 60, 3, true, 6, 60, false},
      {false, true, 0, 0, false, 0, 0, false},
      {false, false, 30, 0, false, 0, 30, false},  // neither analog nor discrete
      {true, false, 10, 3, false, 0, 10, true},
      {true, false, 10, 0, false, 0, 10, false},
  };
  for (const Row& r : rows) {
    // Tags are named t1, t2… in row order, so row n-1 belongs to tag n in the checking loop.
    const int n = AddTag("t" + std::to_string(count_ + 1));
    Tag(n).diskr_perem = r.discrete;
    Tag(n).analog_perem = r.analog;
    TagGuard g(Tag(n));
    Tag(n).drebezg(g).Second = r.second;
    Tag(n).drebezg(g).permiss_Count_of_operation = r.permitted;
    // Stale runtime state and is_avg=true are planted so the checks show that PrepareTagGroups
    // resets them on every row.
    Tag(n).drebezg(g).is_bad_value = true;
    Tag(n).drebezg(g).Count_of_operation_real = 7;
    Tag(n).drebezg(g).value_is_blocked = true;
    Tag(n).tx_avg(g).is_avg = true;
  }
  Load();
  PrepareTagGroups();
  for (int n = 1; n <= count_; ++n) {
    const Row& r = rows[n - 1];
    TagGuard g(Tag(n));
    const Ttx_avg& a = Tag(n).tx_avg(g);
    const Tdrebezg& d = Tag(n).drebezg(g);
    SCOPED_TRACE(n);
    EXPECT_EQ(a.is_avg, r.avg);
    EXPECT_EQ(d.Second, r.second_after);
    EXPECT_EQ(d.is_control_drebezg, r.bounce);
    EXPECT_FALSE(d.is_bad_value);
    EXPECT_EQ(d.Count_of_operation_real, 0);
    EXPECT_FALSE(d.value_is_blocked);
    EXPECT_DOUBLE_EQ(d.Last_changed_time_good, 45000.5);
    if (r.avg) {
      EXPECT_EQ(a.count_of_points, r.points);
      // The sample buffer holds two more slots than the window's point count.
      EXPECT_EQ(a.vals.size(), static_cast<size_t>(r.points + 2));
      EXPECT_FALSE(a.is_full);
      EXPECT_EQ(a.tek_point, 0);
      EXPECT_DOUBLE_EQ(a.Last_time_recalc, 45000.5);
    }
  }
}

}  // namespace
}  // namespace tamrel
