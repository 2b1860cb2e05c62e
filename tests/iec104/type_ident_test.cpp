/*
 * Checks the table of ASDU type identifiers in TTypeIdentList. Each row must be found by numeric
 * code and by NameTypeIdent mnemonic and carry the right element length, time-tag length, data
 * type, quality type and text. kAllRows lists the expected rows in ascending code order; it drives
 * the lookups and also gives the set of codes that must have no row. Other tests fix the enum
 * ordinals and the mnemonic text, and show that AddTypeIdent refuses duplicates and any row beyond
 * the capacity of 76.
 */
#include "iec104/type_ident.h"

#include <gtest/gtest.h>

#include <set>

namespace tamrel {
namespace {

// One expected row: its code, its mnemonic text, its element octets and its time-tag octets.
struct RowCase {
  int code;
  const char* mnemonic;
  int objlen;
  int timelen;
};

// Element and time-tag octets of every row, from IEC 60870-5-101/104 (element with its
// quality or qualifier, without the object address) and the private range.
const RowCase kAllRows[] = {
    {0, "M_EMPTY", 1, 0},   {1, "M_SP_NA", 1, 0},   {2, "M_SP_TA", 1, 3},   {3, "M_DP_NA", 1, 0},
    {4, "M_DP_TA", 1, 3},   {5, "M_ST_NA", 2, 0},   {6, "M_ST_TA", 2, 3},   {7, "M_BO_NA", 5, 0},
    {8, "M_BO_TA", 5, 3},   {9, "M_ME_NA", 3, 0},   {10, "M_ME_TA", 3, 3},  {11, "M_ME_NB", 3, 0},
    {12, "M_ME_TB", 3, 3},  {13, "M_ME_NC", 5, 0},  {14, "M_ME_TC", 5, 3},  {15, "M_IT_NA", 5, 0},
    {16, "M_IT_TA", 5, 3},  {17, "M_EP_TA", 3, 3},  {18, "M_EP_TB", 4, 3},  {19, "M_EP_TC", 4, 3},
    {20, "M_PS_NA", 5, 0},  {21, "M_ME_ND", 2, 0},  {30, "M_SP_TB", 1, 7},  {31, "M_DP_TB", 1, 7},
    {32, "M_ST_TB", 2, 7},  {33, "M_BO_TB", 5, 7},  {34, "M_ME_TD", 3, 7},  {35, "M_ME_TE", 3, 7},
    {36, "M_ME_TF", 5, 7},  {37, "M_IT_TB", 5, 7},  {38, "M_EP_TD", 3, 7},  {39, "M_EP_TE", 4, 7},
    {40, "M_EP_TF", 4, 7},  {45, "C_SC_NA", 1, 0},  {46, "C_DC_NA", 1, 0},  {47, "C_RC_NA", 1, 0},
    {48, "C_SE_NA", 3, 0},  {49, "C_SE_NB", 3, 0},  {50, "C_SE_NC", 5, 0},  {51, "C_BO_NA", 4, 0},
    {58, "C_SC_TA", 1, 7},  {59, "C_DC_TA", 1, 7},  {60, "C_RC_TA", 1, 7},  {61, "C_SE_TA", 3, 7},
    {62, "C_SE_TB", 3, 7},  {63, "C_SE_TC", 5, 7},  {64, "C_BO_TA", 4, 7},  {70, "M_EI_NA", 1, 0},
    {100, "C_IC_NA", 1, 0}, {101, "C_CI_NA", 1, 0}, {102, "C_RD_NA", 0, 0}, {103, "C_CS_NA", 7, 0},
    {104, "C_TS_NA", 2, 0}, {105, "C_RP_NA", 1, 0}, {106, "C_CD_NA", 2, 0}, {107, "C_TS_TA", 2, 7},
    {110, "P_ME_NA", 3, 0}, {111, "P_ME_NB", 3, 0}, {112, "P_ME_NC", 5, 0}, {113, "P_AC_NA", 1, 0},
    {136, "M_BO_TC", 1, 7}, {139, "M_ME_NE", 1, 0}, {144, "M_ME_TI", 3, 7}, {145, "M_ME_TJ", 5, 7},
    {150, "M_CB_TA", 2, 7}, {151, "M_CB_TB", 1, 7}, {152, "M_CB_TC", 4, 7},
};

// 67 is the number of entries in kAllRows, so a default list holds exactly these rows.
TEST(TypeIdentList, EveryRowByCodeAndByMnemonic) {
  const TTypeIdentList list;
  ASSERT_EQ(list.Count(), 67);
  int pos = 0;
  for (const RowCase& c : kAllRows) {
    SCOPED_TRACE(c.mnemonic);
    const TTypeIdent* row = list.FindTypeIdent(c.code);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(NameTypeIdentText(row->Name), c.mnemonic);
    EXPECT_EQ(row->objlen, c.objlen);
    EXPECT_EQ(row->timelen, c.timelen);
    // Rows are held in ascending code order, the description starts with the mnemonic.
    EXPECT_EQ(list.Item(pos++), row);
    // rfind at position 0 checks that the text starts with the mnemonic in brackets.
    EXPECT_EQ(row->Text.rfind("(" + std::string(c.mnemonic) + ")", 0), 0u) << row->Text;
    // Looking up by mnemonic must return the same row pointer as looking up by code.
    EXPECT_EQ(list.FindTypeIdent(row->Name), row);
  }
}

// Every code from -1 to 256 that is not in kAllRows must return nullptr, including negative codes
// and codes above 255.
TEST(TypeIdentList, CodesWithoutRowFindNothing) {
  const TTypeIdentList list;
  std::set<int> known;
  for (const RowCase& c : kAllRows) known.insert(c.code);
  for (int code = -1; code <= 256; ++code)
    if (!known.count(code)) {
      EXPECT_EQ(list.FindTypeIdent(code), nullptr) << code;
    }
  // Code 0 is a row of its own.
  ASSERT_NE(list.FindTypeIdent(0), nullptr);
  EXPECT_EQ(list.FindTypeIdent(0)->Name, NameTypeIdent::M_EMPTY);
}

// These file-transfer mnemonics are in the enum but have no row, so looking them up by name
// returns nullptr.
TEST(TypeIdentList, FileTransferMnemonicsHaveNoRow) {
  const TTypeIdentList list;
  for (NameTypeIdent n : {NameTypeIdent::F_FR_NA, NameTypeIdent::F_SR_NA, NameTypeIdent::F_SC_NA,
                          NameTypeIdent::F_LS_NA, NameTypeIdent::F_AF_NA, NameTypeIdent::F_SG_NA,
                          NameTypeIdent::F_DR_NA})
    EXPECT_EQ(list.FindTypeIdent(n), nullptr) << NameTypeIdentText(n);
}

// The enum's ordinal numbers are fixed independently of the type codes; for example, M_SP_TB is 22
// while its code is 30.
TEST(TypeIdentList, OrdinalsTheServersUse) {
  const struct {
    NameTypeIdent n;
    int ordinal;
  } cases[] = {
      {NameTypeIdent::M_SP_NA, 1},  {NameTypeIdent::M_DP_NA, 3},  {NameTypeIdent::M_ME_NC, 13},
      {NameTypeIdent::M_SP_TB, 22}, {NameTypeIdent::M_DP_TB, 23}, {NameTypeIdent::M_ME_TF, 28},
      {NameTypeIdent::C_SC_NA, 33}, {NameTypeIdent::C_DC_NA, 34}, {NameTypeIdent::C_SE_NC, 38},
      {NameTypeIdent::M_EI_NA, 40}, {NameTypeIdent::C_IC_NA, 41},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<int>(c.n), c.ordinal) << NameTypeIdentText(c.n);
  // 73 is the last named ordinal; converting 74 to a name gives empty text.
  EXPECT_EQ(static_cast<int>(NameTypeIdent::M_CB_TC), 73);
  EXPECT_EQ(NameTypeIdentText(NameTypeIdent::M_EMPTY), "M_EMPTY");
  EXPECT_EQ(NameTypeIdentText(static_cast<NameTypeIdent>(74)), "");
}

// The text is compared only when a case gives one; the cases with nullptr check only the data and
// quality types.
TEST(TypeIdentList, FullRowsOfTheServerTypes) {
  const struct {
    int code;
    TDataType dtype;
    TQualityType qtype;
    const char* text;
  } cases[] = {
      {0, TDataType::TS1, TQualityType::Q0, "(M_EMPTY) ERROR: идентификатор типа=0 не используется!"},
      {1, TDataType::TS1, TQualityType::QTS1, "(M_SP_NA) Одноэлементная информация ТС"},
      {3, TDataType::TS2, TQualityType::QTS2, "(M_DP_NA) Двухэлементная информация ТС"},
      {13, TDataType::F4, TQualityType::Q8R, "(M_ME_NC) Значение измеряемой величины, короткий формат с плавающей запятой"},
      {30, TDataType::TS1, TQualityType::QTS1, "(M_SP_TB) Одноэлементная информация ТС с меткой времени 7 байт"},
      {31, TDataType::TS2, TQualityType::QTS2, "(M_DP_TB) Двухэлементная информация ТС с меткой времени 7 байт"},
      {36, TDataType::F4, TQualityType::Q8R, "(M_ME_TF) Значение измеряемой величины, короткий формат с плавающей запятой с меткой времени 7 байт"},
      {45, TDataType::CSC, TQualityType::Q0, "(C_SC_NA) Однопозиционная команда"},
      {46, TDataType::CDC, TQualityType::Q0, "(C_DC_NA) Двухпозиционная команда"},
      {50, TDataType::F4, TQualityType::Q1S, "(C_SE_NC) Команда уставки, короткий формат с плавающей запятой"},
      {70, TDataType::U1, TQualityType::Q0, "(M_EI_NA) Конец инициализации"},
      {100, TDataType::U1, TQualityType::Q0, "(C_IC_NA) Команда опроса"},
      {136, TDataType::TS8, TQualityType::Q0, "(M_BO_TC) 8-битная информация ТС с меткой времени"},
      {139, TDataType::U1, TQualityType::Q0, "(M_ME_NE) Значение измеряемой величины,относительный целочисленный формат(1 байт)"},
      {144, TDataType::F16, TQualityType::Q1, "(M_ME_TI) Значение измеряемой величины,масштабированное значение(2 байта) с общей меткой времени 7 байт"},
      {145, TDataType::F4, TQualityType::Q1, "(M_ME_TJ) Значение измеряемой величины,с плавающей точкой(4 байта) с общей меткой времени 7 байт"},
      {150, TDataType::F16, TQualityType::Q0, "(M_CB_TA) Блок ЦБИ масштабированных-двухбайтный формат"},
      {151, TDataType::U1, TQualityType::Q0, "(M_CB_TB) Блок ЦБИ масштабированных-однобайтный формат"},
      {152, TDataType::F4, TQualityType::Q0, "(M_CB_TC) Блок ЦБИ короткий формат с плавающей запятой(4 байта)"},
      // By the scheme of the remaining rows.
      {5, TDataType::BS8, TQualityType::QBITS, nullptr},
      {32, TDataType::BS8, TQualityType::Q1, nullptr},
      {7, TDataType::TS32, TQualityType::QBITS, nullptr},
      {9, TDataType::I16, TQualityType::Q8I, nullptr},
      {11, TDataType::F16, TQualityType::Q8F, nullptr},
      {15, TDataType::I32, TQualityType::Q8TII, nullptr},
      {17, TDataType::RZ3, TQualityType::Q0, nullptr},
      {18, TDataType::RZ3, TQualityType::Q1, nullptr},
      {38, TDataType::RZ3, TQualityType::Q0, nullptr},
      {40, TDataType::RZ3, TQualityType::Q1, nullptr},
      {20, TDataType::TS16IZM, TQualityType::QBITS, nullptr},
      {21, TDataType::I16, TQualityType::Q0, nullptr},
      {48, TDataType::I16, TQualityType::Q1S, nullptr},
      {62, TDataType::F16, TQualityType::Q1S, nullptr},
      {47, TDataType::CRC, TQualityType::Q0, nullptr},
      {64, TDataType::TS32, TQualityType::Q0, nullptr},
      {102, TDataType::U0, TQualityType::Q0, nullptr},
      {103, TDataType::U7, TQualityType::Q0, nullptr},
      {104, TDataType::U2, TQualityType::Q0, nullptr},
      {110, TDataType::U2, TQualityType::Q1, nullptr},
      {112, TDataType::F4, TQualityType::Q1, nullptr},
      {113, TDataType::U1, TQualityType::Q0, nullptr},
  };
  // These cases query the list that TypeIdentList() returns, not a fresh one.
  const TTypeIdentList& list = TypeIdentList();
  for (const auto& c : cases) {
    const TTypeIdent* row = list.FindTypeIdent(c.code);
    ASSERT_NE(row, nullptr) << c.code;
    EXPECT_EQ(row->dtype, c.dtype) << c.code;
    EXPECT_EQ(row->qtype, c.qtype) << c.code;
    if (c.text != nullptr) {
      EXPECT_EQ(row->Text, c.text);
    }
  }
}

TEST(TypeIdentList, DuplicatesAndTheSeventySeventhRowAreRefused) {
  TTypeIdentList list;
  // A duplicate code or a duplicate mnemonic is dropped silently.
  EXPECT_FALSE(list.AddTypeIdent(1, 9, 9, NameTypeIdent::F_FR_NA, TDataType::U0, TQualityType::Q0, "x"));
  EXPECT_FALSE(list.AddTypeIdent(200, 9, 9, NameTypeIdent::M_SP_NA, TDataType::U0, TQualityType::Q0, "x"));
  EXPECT_EQ(list.Count(), 67);
  EXPECT_EQ(list.FindTypeIdent(200), nullptr);
  // Row 1 keeps its original element length of 1, not the 9 passed in the refused add.
  EXPECT_EQ(list.FindTypeIdent(1)->objlen, 1);
  // Fill the capacity of 76 with fresh codes and names, then one more is refused.
  int code = 200;
  for (int n = 60; n <= 66; ++n)  // the seven file-transfer mnemonics
    EXPECT_TRUE(list.AddTypeIdent(code++, 1, 0, static_cast<NameTypeIdent>(n), TDataType::U0, TQualityType::Q0, "f"));
  // Ordinals from 74 upward have no row yet, so they stay free as names. Starting from 67 + 7 = 74
  // rows, only 74 and 75 are needed to reach 76.
  for (int n = 74; list.Count() < TTypeIdentList::kCapacity; ++n)
    EXPECT_TRUE(list.AddTypeIdent(code++, 1, 0, static_cast<NameTypeIdent>(n), TDataType::U0, TQualityType::Q0, "p"));
  EXPECT_EQ(list.Count(), 76);
  // The 77th row is refused, and its code stays unknown.
  EXPECT_FALSE(list.AddTypeIdent(code, 1, 0, static_cast<NameTypeIdent>(90), TDataType::U0, TQualityType::Q0, "q"));
  EXPECT_EQ(list.Count(), 76);
  EXPECT_EQ(list.FindTypeIdent(code), nullptr);
}

}  // namespace
}  // namespace tamrel
