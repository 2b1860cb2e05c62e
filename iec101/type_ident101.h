// The IEC 101 slave's own table of type identifications: the IEC 60870-5-101/104 table with
// the time-tagged commands (codes 58 to 64 and 107) left out, which this serial slave does
// not know. The slave reads it only to recognise a received type code. Read-only once built.
#pragma once
#include <array>
#include <memory>
#include <string>

namespace tamrel::iec101 {

// Mnemonics in their fixed order (ordinal = position).
enum class NameTypeIdent101 : int {
  M_EMPTY, M_SP_NA, M_SP_TA, M_DP_NA, M_DP_TA, M_ST_NA, M_ST_TA, M_BO_NA, M_BO_TA, M_ME_NA,
  M_ME_TA, M_ME_NB, M_ME_TB, M_ME_NC, M_ME_TC, M_IT_NA, M_IT_TA, M_EP_TA, M_EP_TB, M_EP_TC,
  M_PS_NA, M_ME_ND, M_SP_TB, M_DP_TB, M_ST_TB, M_BO_TB, M_ME_TD, M_ME_TE, M_ME_TF, M_IT_TB,
  M_EP_TD, M_EP_TE, M_EP_TF, C_SC_NA, C_DC_NA, C_RC_NA, C_SE_NA, C_SE_NB, C_SE_NC, C_BO_NA,
  M_EI_NA, C_IC_NA, C_CI_NA, C_RD_NA, C_CS_NA, C_TS_NA, C_RP_NA, C_CD_NA, P_ME_NA, P_ME_NB,
  P_ME_NC, P_AC_NA, F_FR_NA, F_SR_NA, F_SC_NA, F_LS_NA, F_AF_NA, F_SG_NA, F_DR_NA, M_BO_TC,
  M_ME_NE, M_ME_TI, M_ME_TJ, M_CB_TA, M_CB_TB, M_CB_TC,
};
inline constexpr int kNameTypeIdent101Count = 66;

enum class TDataType101 : int {
  U0, TS1, TS2, TS8, TS32, TS16IZM, BS8, U1, U2, I32, U5, U6, U7, I16, F16, F4, RZ3, CSC, CDC,
  CRC, CI2,
};

enum class TQualityType101 : int { Q0, QTS1, QTS2, Q1, Q1COM, Q8TII, Q8I, Q8R, Q8F, Q1S };

struct TTypeIdent101 {
  int Code;        // type identification octet
  int objlen;      // octets of one element (without address and time tag)
  int timelen;     // octets of its time tag: 0, 3 or 7
  TDataType101 dtype;
  TQualityType101 qtype;
  NameTypeIdent101 Name;
  std::string Text;
};

class TTypeIdentList101 {
 public:
  static constexpr int kCapacity = 66;

  // Builds the 59 rows in ascending code order.
  TTypeIdentList101();
  TTypeIdentList101(const TTypeIdentList101&) = delete;
  TTypeIdentList101& operator=(const TTypeIdentList101&) = delete;

  // Appends a row unless its code or mnemonic is held already or the list is full.
  bool AddTypeIdent(TTypeIdent101 row);
  const TTypeIdent101* FindTypeIdent(int code) const;
  const TTypeIdent101* FindTypeIdent(NameTypeIdent101 name) const;
  int Count() const { return count_; }

 private:
  std::array<std::unique_ptr<TTypeIdent101>, kCapacity> List;
  int count_ = 0;
};

// The slave's table (TypeIdentList101), built on first use.
const TTypeIdentList101& TypeIdentList101();

}  // namespace tamrel::iec101
