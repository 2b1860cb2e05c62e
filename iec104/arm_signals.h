// The configured IEC 104 signals: one record per served single point, double point or
// measurement with its monitoring address and, for a controllable point, its control address.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "core/utils.h"

namespace tamrel {

enum class SignalType : int {
  stSST, stSS, stKP, stTS, stTIT, stPER, stTSRU, stSystem, stVER, stErr,
};

enum class TBitFlagArm : int {
  bfl_ArmNew, bfl_TxtAdd, bfl_MstAdd, bfl_CsvAdd, bfl_CifAdd, bfl_Invers, bfl_PrDisp, bfl_PrRZA,
  bfl_PrRaw, bfl_RepAddr, bfl_RepCtrAddr, bfl_RepName, bfl_RepCCS, bfl_TxtAbsent, bfl_CifAbsent,
  bfl_KpAbsent,
};

class TFlagArm : public TFLAG {
 public:
  using TFLAG::TFLAG;
  // The flag word's operation, with the bit number taken modulo 128.
  bool Op(TFlagOperation OpName, int Bitnum) { return Operation(OpName, Bitnum % 128); }
  bool Op(TFlagOperation OpName, TBitFlagArm bit) { return Op(OpName, static_cast<int>(bit)); }
};

// The flag word the configuration loader gives every record: bfl_CifAdd, bfl_PrDisp and
// bfl_TxtAbsent.
inline constexpr int kArmRecLoaderFlags = 8272;

class TArmRec {
 public:
  TArmRec(int AsstID, SignalType Ast, std::string ADispName, int flags);
  virtual ~TArmRec() = default;

  void SetParam(int AKpID, std::string ACCS, int ASigASDUAddr, int ASigObjAddr,
                int ACtrlASDUAddr, int ACtrlObjAddr, const void* ApTitBound);

  int sstID() const { return FsstID; }
  int KpID() const { return FKpID; }
  const std::string& DispName() const { return FDispName; }
  int IEC_Type_TS() const { return FIEC_Type_TS; }
  int SigASDUAddr() const { return FSigASDUAddr; }
  int SigObjAddr() const { return FSigObjAddr; }
  int CtrlASDUAddr() const { return FCtrlASDUAddr; }
  int CtrlObjAddr() const { return FCtrlObjAddr; }
  // The signal takes commands: both control addresses are non-zero.
  bool PrTU() const { return FCtrlASDUAddr != 0 && FCtrlObjAddr != 0; }

  int FsstID = 1;
  int FKpID = 1;
  std::string FDispName;
  SignalType Fst = SignalType::stTS;
  std::string FKKS;
  int FSigASDUAddr = 0;
  int FSigObjAddr = 0;
  int FCtrlASDUAddr = 0;
  int FCtrlObjAddr = 0;
  int FIEC_Type_TS = 0;
  const void* pTitBound1 = nullptr;  // measurement ranges; not used
  TFlagArm fl;
};

class TArmSignals {
 public:
  static constexpr int kCapacity = 15000;

  TArmSignals() { List.reserve(kCapacity); }
  TArmSignals(const TArmSignals&) = delete;
  TArmSignals& operator=(const TArmSignals&) = delete;

  int Count() const { return static_cast<int>(List.size()); }
  // Frees every record; references into the list end here.
  void Clear() { List.clear(); }
  // A new record with all four addresses 0 at position Count(); nullptr when 15000 records
  // are already held (the caller logs the refused signal).
  TArmRec* AddRec(int sstID, SignalType st, std::string DispName, int flags);
  // Record ind, or nullptr when ind is negative or not below the count.
  TArmRec* GetRec(int ind) const;
  // The first record whose control common address and control object address are these.
  TArmRec* FindRec(int CtrAsduAddress, int CtrObjAddress) const;

  std::vector<std::unique_ptr<TArmRec>> List;
};

// The substation record and station list the server creates once and nothing else reads.
enum class TBitFlagSst : int { bflssNoFileTxt, bflssNoFileCif, bflssNoKPP1, bflssChanged };

class TSst {
 public:
  TSst(int AId, std::string AName);
  int FId;
  std::string FName;
  TFLAG flss;
  TCrcCheck FCifCrc;
};

class TKpList {
 public:
  static constexpr int kCapacity = 60;
  int Count = 0;
};

}  // namespace tamrel
