// The IEC 101 slave's own type table: the IEC 101/104 table without the time-tagged commands.
#include <gtest/gtest.h>

#include "iec101/type_ident101.h"

namespace tamrel::iec101 {
namespace {

// The table reached through TypeIdentList101() holds 59 rows. Each row below gives a type code,
// whether a row exists for it, and the expected object and time-tag lengths in octets. A code
// without a row has zero lengths.
TEST(TypeIdentList101, RowsAndLookups) {
  const TTypeIdentList101& t = TypeIdentList101();
  EXPECT_EQ(t.Count(), 59);
  struct Row {
    int code;
    bool present;
    int objlen, timelen;
  } rows[] = {
      {0, true, 1, 0},   {1, true, 1, 0},   {13, true, 5, 0},  {30, true, 1, 7},  {31, true, 1, 7},
      {36, true, 5, 7},  {45, true, 1, 0},  {46, true, 1, 0},  {70, true, 1, 0},  {100, true, 1, 0},
      {103, true, 7, 0}, {152, true, 4, 7}, {58, false, 0, 0}, {64, false, 0, 0}, {107, false, 0, 0},
      {22, false, 0, 0}, {200, false, 0, 0},
  };
  for (const Row& r : rows) {
    const TTypeIdent101* row = t.FindTypeIdent(r.code);
    // ASSERT stops the test on a wrong presence result, and the continue skips the length checks
    // for codes that have no row, so a null row is never dereferenced.
    ASSERT_EQ(row != nullptr, r.present) << r.code;
    if (!row) continue;
    EXPECT_EQ(row->objlen, r.objlen) << r.code;
    EXPECT_EQ(row->timelen, r.timelen) << r.code;
  }
  EXPECT_EQ(t.FindTypeIdent(0)->Name, NameTypeIdent101::M_EMPTY);
  EXPECT_EQ(t.FindTypeIdent(NameTypeIdent101::C_IC_NA)->Code, 100);
  // Lookup by mnemonic also returns null when the name has no row in this table.
  EXPECT_EQ(t.FindTypeIdent(NameTypeIdent101::F_FR_NA), nullptr);
  // Ordinals from C_RD_NA on are 8 lower than in the IEC 104 table.
  EXPECT_EQ(static_cast<int>(NameTypeIdent101::C_RD_NA), 43);
  // M_CB_TC is the last enumerator, so its ordinal plus one equals the count constant.
  EXPECT_EQ(static_cast<int>(NameTypeIdent101::M_CB_TC) + 1, kNameTypeIdent101Count);
  // The step positions and M_ME_TC carry the quality kind Q1 here.
  for (int code : {5, 6, 14}) EXPECT_EQ(t.FindTypeIdent(code)->qtype, TQualityType101::Q1) << code;
  EXPECT_EQ(t.FindTypeIdent(7)->qtype, TQualityType101::Q1COM);
}

TEST(TypeIdentList101, RefusesDuplicatesAndOverflow) {
  // A default-constructed list already holds the 59 rows, which is why the count below is 66 after
  // seven additions.
  TTypeIdentList101 t;
  // A repeated code (1) is refused here, and a repeated mnemonic (M_SP_NA) is refused below.
  EXPECT_FALSE(t.AddTypeIdent({1, 1, 0, TDataType101::TS1, TQualityType101::QTS1,
                               NameTypeIdent101::F_FR_NA, "dup code"}));
  EXPECT_FALSE(t.AddTypeIdent({120, 1, 0, TDataType101::TS1, TQualityType101::QTS1,
                               NameTypeIdent101::M_SP_NA, "dup name"}));
  const NameTypeIdent101 free_names[] = {NameTypeIdent101::F_FR_NA, NameTypeIdent101::F_SR_NA,
                                         NameTypeIdent101::F_SC_NA, NameTypeIdent101::F_LS_NA,
                                         NameTypeIdent101::F_AF_NA, NameTypeIdent101::F_SG_NA,
                                         NameTypeIdent101::F_DR_NA, NameTypeIdent101::M_EMPTY};
  int added = 0;
  // Codes 120 to 126 are paired with the first seven names. Each accepted add counts as 1 in
  // added.
  for (int i = 0; i < 7; ++i)
    added += t.AddTypeIdent({120 + i, 1, 0, TDataType101::U1, TQualityType101::Q0,
                             free_names[i], "file"});
  EXPECT_EQ(added, 7);
  EXPECT_EQ(t.Count(), 66);  // full: every mnemonic has its row
  // With 66 rows, an add of F_DR_NA under code 127 is refused.
  EXPECT_FALSE(t.AddTypeIdent({127, 1, 0, TDataType101::U1, TQualityType101::Q0,
                               NameTypeIdent101::F_DR_NA, "beyond"}));
}

}  // namespace
}  // namespace tamrel::iec101
