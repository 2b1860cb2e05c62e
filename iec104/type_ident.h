// The table of IEC 60870-5-101/104 type identifications: per type its code, the octets of one
// information element and of its time tag, the kinds of its value and quality, a mnemonic
// and a Russian description. Read-only once built; looked up by code or by mnemonic.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tamrel {

// Mnemonics, in their fixed order (the ordinal is the position, from 0).
enum class NameTypeIdent : int {
  M_EMPTY, M_SP_NA, M_SP_TA, M_DP_NA, M_DP_TA, M_ST_NA, M_ST_TA, M_BO_NA, M_BO_TA, M_ME_NA,
  M_ME_TA, M_ME_NB, M_ME_TB, M_ME_NC, M_ME_TC, M_IT_NA, M_IT_TA, M_EP_TA, M_EP_TB, M_EP_TC,
  M_PS_NA, M_ME_ND, M_SP_TB, M_DP_TB, M_ST_TB, M_BO_TB, M_ME_TD, M_ME_TE, M_ME_TF, M_IT_TB,
  M_EP_TD, M_EP_TE, M_EP_TF, C_SC_NA, C_DC_NA, C_RC_NA, C_SE_NA, C_SE_NB, C_SE_NC, C_BO_NA,
  M_EI_NA, C_IC_NA, C_CI_NA, C_SC_TA, C_DC_TA, C_RC_TA, C_SE_TA, C_SE_TB, C_SE_TC, C_BO_TA,
  C_RD_NA, C_CS_NA, C_TS_NA, C_RP_NA, C_CD_NA, C_TS_TA, P_ME_NA, P_ME_NB, P_ME_NC, P_AC_NA,
  F_FR_NA, F_SR_NA, F_SC_NA, F_LS_NA, F_AF_NA, F_SG_NA, F_DR_NA, M_BO_TC, M_ME_NE, M_ME_TI,
  M_ME_TJ, M_CB_TA, M_CB_TB, M_CB_TC,
};
inline constexpr int kNameTypeIdentCount = 74;

// Kind of an information element's value.
enum class TDataType : int {
  U0, TS1, TS2, TS8, TS32, TS16IZM, BS8, U1, U2, I32, U5, U6, U7, I16, F16, F4, RZ3, CSC, CDC,
  CRC, CI2,
};

// Kind of an information element's quality descriptor.
enum class TQualityType : int { Q0, QTS1, QTS2, Q1, QBITS, Q8TII, Q8I, Q8R, Q8F, Q1S };

// The mnemonic as text ("M_SP_NA"); "" for a value outside the enumeration.
std::string_view NameTypeIdentText(NameTypeIdent name);

// One row of the table.
class TTypeIdent {
 public:
  TTypeIdent(int ACode, int Aobjlen, int Atimelen, NameTypeIdent AName, TDataType Adtype,
             TQualityType Aqtype, std::string AText)
      : Code(ACode), objlen(Aobjlen), timelen(Atimelen), dtype(Adtype), qtype(Aqtype),
        Name(AName), Text(std::move(AText)) {}

  int Code;            // type identification octet of the ASDU
  int objlen;          // octets of one element, without object address and time tag
  int timelen;         // octets of the element's time tag: 0, 3 or 7
  TDataType dtype;
  TQualityType qtype;
  NameTypeIdent Name;
  std::string Text;    // Russian description, beginning with the mnemonic in parentheses
};

class TTypeIdentList {
 public:
  static constexpr int kCapacity = 76;

  // Builds the 67 rows in ascending code order.
  TTypeIdentList();
  TTypeIdentList(const TTypeIdentList&) = delete;
  TTypeIdentList& operator=(const TTypeIdentList&) = delete;

  // Appends a row unless its code or mnemonic is already held or the list is full; a refused
  // row is dropped without an error. True when added.
  bool AddTypeIdent(int ACode, int Aobjlen, int Atimelen, NameTypeIdent AName, TDataType Adtype,
                    TQualityType Aqtype, std::string AText);

  // The first row with that code / that mnemonic, or nullptr. The row lives as long as the list.
  const TTypeIdent* FindTypeIdent(int code) const;
  const TTypeIdent* FindTypeIdent(NameTypeIdent name) const;

  int Count() const { return count_; }
  const TTypeIdent* Item(int i) const {
    return i >= 0 && i < count_ ? List[static_cast<size_t>(i)].get() : nullptr;
  }

  std::array<std::unique_ptr<TTypeIdent>, kCapacity> List;
  int current = 0;

 private:
  int count_ = 0;
};

// The process-wide table that the codec and the point table read. Built on first use,
// never changed afterwards, so any thread may read it without a lock.
const TTypeIdentList& TypeIdentList();

}  // namespace tamrel
