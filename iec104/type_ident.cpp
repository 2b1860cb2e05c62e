/*
 * Builds the process-wide table of IEC type identifications from the fixed kRows rows and answers
 * lookups by wire code or by NameTypeIdent. Each row pairs the type code sent in an ASDU with its
 * element length, time tag length, data type, quality kind and a description. The spontaneous
 * sender reads Code from it and appends a seven-octet CP56 time when timelen is 7, and
 * TTagSignal::Store copies qtype into a point. TypeIdentList() runs the constructor once on first
 * use, and the table is const from then on. Mnemonic text comes from a separate array indexed by
 * the enum value.
 */
#include "iec104/type_ident.h"

namespace tamrel {

namespace {

// Indexed by the integer value of NameTypeIdent, so the entries must stand exactly in the enum's
// order: entry 1 is the text of the enumerator whose value is 1. Inserting an enumerator without
// inserting its text here shifts every later mnemonic by one.
constexpr std::string_view kMnemonics[kNameTypeIdentCount] = {
    "M_EMPTY", "M_SP_NA", "M_SP_TA", "M_DP_NA", "M_DP_TA", "M_ST_NA", "M_ST_TA", "M_BO_NA",
    "M_BO_TA", "M_ME_NA", "M_ME_TA", "M_ME_NB", "M_ME_TB", "M_ME_NC", "M_ME_TC", "M_IT_NA",
    "M_IT_TA", "M_EP_TA", "M_EP_TB", "M_EP_TC", "M_PS_NA", "M_ME_ND", "M_SP_TB", "M_DP_TB",
    "M_ST_TB", "M_BO_TB", "M_ME_TD", "M_ME_TE", "M_ME_TF", "M_IT_TB", "M_EP_TD", "M_EP_TE",
    "M_EP_TF", "C_SC_NA", "C_DC_NA", "C_RC_NA", "C_SE_NA", "C_SE_NB", "C_SE_NC", "C_BO_NA",
    "M_EI_NA", "C_IC_NA", "C_CI_NA", "C_SC_TA", "C_DC_TA", "C_RC_TA", "C_SE_TA", "C_SE_TB",
    "C_SE_TC", "C_BO_TA", "C_RD_NA", "C_CS_NA", "C_TS_NA", "C_RP_NA", "C_CD_NA", "C_TS_TA",
    "P_ME_NA", "P_ME_NB", "P_ME_NC", "P_AC_NA", "F_FR_NA", "F_SR_NA", "F_SC_NA", "F_LS_NA",
    "F_AF_NA", "F_SG_NA", "F_DR_NA", "M_BO_TC", "M_ME_NE", "M_ME_TI", "M_ME_TJ", "M_CB_TA",
    "M_CB_TB", "M_CB_TC",
};
// Ties kNameTypeIdentCount to the last enumerator, so adding an enumerator after M_CB_TC without
// raising the count stops the build.
static_assert(static_cast<int>(NameTypeIdent::M_CB_TC) + 1 == kNameTypeIdentCount);

// One row as written in source; the constructor copies each field into a TTypeIdent.
struct RowDef {
  // code is the type identification octet on the wire. objlen is the octets of one element after
  // its object address, including any quality or qualifier octet. timelen is the octets of the
  // time tag that follows: 0, 3 or 7. Example: M_ME_TF is code 36, objlen 5 (four float octets and
  // a quality octet) and timelen 7, so each object carries 12 octets after its address.
  int code, objlen, timelen;
  // The enum name of the row. AddTypeIdent refuses a row whose name or code is already held, so
  // each is loaded at most once.
  NameTypeIdent name;
  // dtype and qtype say how the value octets and the quality octet read; qtype is what
  // TTagSignal::Store records for a point.
  TDataType dtype;
  TQualityType qtype;
  // Description kept with the row for display; NameTypeIdentText gives only the bare mnemonic.
  const char* text;
};

using N = NameTypeIdent;
using D = TDataType;
using Q = TQualityType;

// Element lengths include the quality or qualifier octet; time tags are CP24Time2a (3) or
// CP56Time2a (7).
const RowDef kRows[] = {
    {0, 1, 0, N::M_EMPTY, D::TS1, Q::Q0, "(M_EMPTY) ERROR: идентификатор типа=0 не используется!"},
    {1, 1, 0, N::M_SP_NA, D::TS1, Q::QTS1, "(M_SP_NA) Одноэлементная информация ТС"},
    {2, 1, 3, N::M_SP_TA, D::TS1, Q::QTS1, "(M_SP_TA) Одноэлементная информация ТС с меткой времени 3 байта"},
    {3, 1, 0, N::M_DP_NA, D::TS2, Q::QTS2, "(M_DP_NA) Двухэлементная информация ТС"},
    {4, 1, 3, N::M_DP_TA, D::TS2, Q::QTS2, "(M_DP_TA) Двухэлементная информация ТС с меткой времени 3 байта"},
    {5, 2, 0, N::M_ST_NA, D::BS8, Q::QBITS, "(M_ST_NA) Информация о положении отпаек"},
    {6, 2, 3, N::M_ST_TA, D::BS8, Q::QBITS, "(M_ST_TA) Информация о положении отпаек с меткой времени 3 байта"},
    {7, 5, 0, N::M_BO_NA, D::TS32, Q::QBITS, "(M_BO_NA) Строка из 32 бит"},
    {8, 5, 3, N::M_BO_TA, D::TS32, Q::QBITS, "(M_BO_TA) Строка из 32 бит с меткой времени 3 байта"},
    {9, 3, 0, N::M_ME_NA, D::I16, Q::Q8I, "(M_ME_NA) Значение измеряемой величины, нормализованное значение"},
    {10, 3, 3, N::M_ME_TA, D::I16, Q::Q8I, "(M_ME_TA) Значение измеряемой величины, нормализованное значение с меткой времени 3 байта"},
    {11, 3, 0, N::M_ME_NB, D::F16, Q::Q8F, "(M_ME_NB) Значение измеряемой величины, масштабированное значение"},
    {12, 3, 3, N::M_ME_TB, D::F16, Q::Q8F, "(M_ME_TB) Значение измеряемой величины, масштабированное значение с меткой времени 3 байта"},
    {13, 5, 0, N::M_ME_NC, D::F4, Q::Q8R, "(M_ME_NC) Значение измеряемой величины, короткий формат с плавающей запятой"},
    {14, 5, 3, N::M_ME_TC, D::F4, Q::Q8R, "(M_ME_TC) Значение измеряемой величины, короткий формат с плавающей запятой с меткой времени 3 байта"},
    {15, 5, 0, N::M_IT_NA, D::I32, Q::Q8TII, "(M_IT_NA) Интегральная сумма"},
    {16, 5, 3, N::M_IT_TA, D::I32, Q::Q8TII, "(M_IT_TA) Интегральная сумма с меткой времени 3 байта"},
    {17, 3, 3, N::M_EP_TA, D::RZ3, Q::Q0, "(M_EP_TA) Действие устройств защиты с меткой времени 3 байта"},
    {18, 4, 3, N::M_EP_TB, D::RZ3, Q::Q1, "(M_EP_TB) Упакованная информация о срабатывании пусковых органов защиты с меткой времени 3 байта"},
    {19, 4, 3, N::M_EP_TC, D::RZ3, Q::Q1, "(M_EP_TC) Упакованная информация о срабатывании выходных цепей защиты с меткой времени 3 байта"},
    {20, 5, 0, N::M_PS_NA, D::TS16IZM, Q::QBITS, "(M_PS_NA) Упакованная одноэлементная информация с указателем изменения состояния"},
    {21, 2, 0, N::M_ME_ND, D::I16, Q::Q0, "(M_ME_ND) Значение измеряемой величины, нормализованное значение без описателя качества"},
    {30, 1, 7, N::M_SP_TB, D::TS1, Q::QTS1, "(M_SP_TB) Одноэлементная информация ТС с меткой времени 7 байт"},
    {31, 1, 7, N::M_DP_TB, D::TS2, Q::QTS2, "(M_DP_TB) Двухэлементная информация ТС с меткой времени 7 байт"},
    {32, 2, 7, N::M_ST_TB, D::BS8, Q::Q1, "(M_ST_TB) Информация о положении отпаек с меткой времени 7 байт"},
    {33, 5, 7, N::M_BO_TB, D::TS32, Q::QBITS, "(M_BO_TB) Строка из 32 бит с меткой времени 7 байт"},
    {34, 3, 7, N::M_ME_TD, D::I16, Q::Q8I, "(M_ME_TD) Значение измеряемой величины, нормализованное значение с меткой времени 7 байт"},
    {35, 3, 7, N::M_ME_TE, D::F16, Q::Q8F, "(M_ME_TE) Значение измеряемой величины, масштабированное значение с меткой времени 7 байт"},
    {36, 5, 7, N::M_ME_TF, D::F4, Q::Q8R, "(M_ME_TF) Значение измеряемой величины, короткий формат с плавающей запятой с меткой времени 7 байт"},
    {37, 5, 7, N::M_IT_TB, D::I32, Q::Q8TII, "(M_IT_TB) Интегральная сумма с меткой времени 7 байт"},
    {38, 3, 7, N::M_EP_TD, D::RZ3, Q::Q0, "(M_EP_TD) Действие устройств защиты с меткой времени 7 байт"},
    {39, 4, 7, N::M_EP_TE, D::RZ3, Q::Q1, "(M_EP_TE) Упакованная информация о срабатывании пусковых органов защиты с меткой времени 7 байт"},
    {40, 4, 7, N::M_EP_TF, D::RZ3, Q::Q1, "(M_EP_TF) Упакованная информация о срабатывании выходных цепей защиты с меткой времени 7 байт"},
    {45, 1, 0, N::C_SC_NA, D::CSC, Q::Q0, "(C_SC_NA) Однопозиционная команда"},
    {46, 1, 0, N::C_DC_NA, D::CDC, Q::Q0, "(C_DC_NA) Двухпозиционная команда"},
    {47, 1, 0, N::C_RC_NA, D::CRC, Q::Q0, "(C_RC_NA) Команда пошагового регулирования"},
    {48, 3, 0, N::C_SE_NA, D::I16, Q::Q1S, "(C_SE_NA) Команда уставки, нормализованное значение"},
    {49, 3, 0, N::C_SE_NB, D::F16, Q::Q1S, "(C_SE_NB) Команда уставки, масштабированное значение"},
    {50, 5, 0, N::C_SE_NC, D::F4, Q::Q1S, "(C_SE_NC) Команда уставки, короткий формат с плавающей запятой"},
    {51, 4, 0, N::C_BO_NA, D::TS32, Q::Q0, "(C_BO_NA) Строка из 32 бит"},
    {58, 1, 7, N::C_SC_TA, D::CSC, Q::Q0, "(C_SC_TA) Однопозиционная команда с меткой времени 7 байт"},
    {59, 1, 7, N::C_DC_TA, D::CDC, Q::Q0, "(C_DC_TA) Двухпозиционная команда с меткой времени 7 байт"},
    {60, 1, 7, N::C_RC_TA, D::CRC, Q::Q0, "(C_RC_TA) Команда пошагового регулирования с меткой времени 7 байт"},
    {61, 3, 7, N::C_SE_TA, D::I16, Q::Q1S, "(C_SE_TA) Команда уставки, нормализованное значение с меткой времени 7 байт"},
    {62, 3, 7, N::C_SE_TB, D::F16, Q::Q1S, "(C_SE_TB) Команда уставки, масштабированное значение с меткой времени 7 байт"},
    {63, 5, 7, N::C_SE_TC, D::F4, Q::Q1S, "(C_SE_TC) Команда уставки, короткий формат с плавающей запятой с меткой времени 7 байт"},
    {64, 4, 7, N::C_BO_TA, D::TS32, Q::Q0, "(C_BO_TA) Строка из 32 бит с меткой времени 7 байт"},
    {70, 1, 0, N::M_EI_NA, D::U1, Q::Q0, "(M_EI_NA) Конец инициализации"},
    {100, 1, 0, N::C_IC_NA, D::U1, Q::Q0, "(C_IC_NA) Команда опроса"},
    {101, 1, 0, N::C_CI_NA, D::U1, Q::Q0, "(C_CI_NA) Команда опроса счётчиков"},
    {102, 0, 0, N::C_RD_NA, D::U0, Q::Q0, "(C_RD_NA) Команда чтения"},
    {103, 7, 0, N::C_CS_NA, D::U7, Q::Q0, "(C_CS_NA) Команда синхронизации времени"},
    {104, 2, 0, N::C_TS_NA, D::U2, Q::Q0, "(C_TS_NA) Тестовая команда"},
    {105, 1, 0, N::C_RP_NA, D::U1, Q::Q0, "(C_RP_NA) Команда сброса процесса"},
    {106, 2, 0, N::C_CD_NA, D::U2, Q::Q0, "(C_CD_NA) Команда определения запаздывания"},
    {107, 2, 7, N::C_TS_TA, D::U2, Q::Q0, "(C_TS_TA) Тестовая команда с меткой времени 7 байт"},
    {110, 3, 0, N::P_ME_NA, D::U2, Q::Q1, "(P_ME_NA) Параметр измеряемой величины, нормализованное значение"},
    {111, 3, 0, N::P_ME_NB, D::U2, Q::Q1, "(P_ME_NB) Параметр измеряемой величины, масштабированное значение"},
    {112, 5, 0, N::P_ME_NC, D::F4, Q::Q1, "(P_ME_NC) Параметр измеряемой величины, короткий формат с плавающей запятой"},
    {113, 1, 0, N::P_AC_NA, D::U1, Q::Q0, "(P_AC_NA) Активация параметра"},
    {136, 1, 7, N::M_BO_TC, D::TS8, Q::Q0, "(M_BO_TC) 8-битная информация ТС с меткой времени"},
    {139, 1, 0, N::M_ME_NE, D::U1, Q::Q0, "(M_ME_NE) Значение измеряемой величины,относительный целочисленный формат(1 байт)"},
    {144, 3, 7, N::M_ME_TI, D::F16, Q::Q1, "(M_ME_TI) Значение измеряемой величины,масштабированное значение(2 байта) с общей меткой времени 7 байт"},
    {145, 5, 7, N::M_ME_TJ, D::F4, Q::Q1, "(M_ME_TJ) Значение измеряемой величины,с плавающей точкой(4 байта) с общей меткой времени 7 байт"},
    {150, 2, 7, N::M_CB_TA, D::F16, Q::Q0, "(M_CB_TA) Блок ЦБИ масштабированных-двухбайтный формат"},
    {151, 1, 7, N::M_CB_TB, D::U1, Q::Q0, "(M_CB_TB) Блок ЦБИ масштабированных-однобайтный формат"},
    {152, 4, 7, N::M_CB_TC, D::F4, Q::Q0, "(M_CB_TC) Блок ЦБИ короткий формат с плавающей запятой(4 байта)"},
};
// Pins the row count, so adding or removing a row needs this number changed too. AddTypeIdent
// refuses rows once kCapacity rows are held, so kCapacity must stay at least this count for every
// row to load.
static_assert(sizeof(kRows) / sizeof(kRows[0]) == 67);

}  // namespace

// Maps an enum value straight to its array slot. A value outside 0..kNameTypeIdentCount-1, such as
// one cast from an out-of-range integer, gives an empty view instead of an array read.
std::string_view NameTypeIdentText(NameTypeIdent name) {
  const int i = static_cast<int>(name);
  return i >= 0 && i < kNameTypeIdentCount ? kMnemonics[i] : std::string_view{};
}

// Adds the rows in kRows order and ignores AddTypeIdent's result. A refused row (repeated code or
// name, or no capacity left) is simply absent, and both FindTypeIdent overloads return nullptr for
// it.
TTypeIdentList::TTypeIdentList() {
  for (const RowDef& r : kRows)
    AddTypeIdent(r.code, r.objlen, r.timelen, r.name, r.dtype, r.qtype, r.text);
}

bool TTypeIdentList::AddTypeIdent(int ACode, int Aobjlen, int Atimelen, NameTypeIdent AName,
                                  TDataType Adtype, TQualityType Aqtype, std::string AText) {
  // Checked first so the slot written below always lies within List.
  if (count_ >= kCapacity) return false;
  // Both lookups must fail. A row repeating code 36 under another name, or M_ME_TF under another
  // code, is refused, which keeps each code and each name to a single row.
  if (FindTypeIdent(ACode) != nullptr || FindTypeIdent(AName) != nullptr) return false;
  // List fills from slot 0 upward, and count_ counts the filled slots.
  List[static_cast<size_t>(count_)] = std::make_unique<TTypeIdent>(
      ACode, Aobjlen, Atimelen, AName, Adtype, Aqtype, std::move(AText));
  // count_ rises only after the slot is filled, so the searches, which stop at count_, never reach
  // an empty slot.
  ++count_;
  return true;
}

// Linear search over the count_ filled rows, returning the first with that wire code or nullptr.
// Code 36 gives the M_ME_TF row; code 22, which no row carries, gives nullptr.
const TTypeIdent* TTypeIdentList::FindTypeIdent(int code) const {
  for (int i = 0; i < count_; ++i)
    if (List[static_cast<size_t>(i)]->Code == code) return List[static_cast<size_t>(i)].get();
  return nullptr;
}

// Same search by enum name. The spontaneous sender uses it to turn M_SP_TB into code 30 with its
// 7-octet time tag.
const TTypeIdent* TTypeIdentList::FindTypeIdent(NameTypeIdent name) const {
  for (int i = 0; i < count_; ++i)
    if (List[static_cast<size_t>(i)]->Name == name) return List[static_cast<size_t>(i)].get();
  return nullptr;
}

// A function-local static, built once on the first call with initialization made thread-safe by
// the language, and handed out const so callers can only read it.
const TTypeIdentList& TypeIdentList() {
  static const TTypeIdentList list;
  return list;
}

}  // namespace tamrel
