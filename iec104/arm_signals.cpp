/*
 * Builds the IEC 104 signal records and the substation record. A TArmRec starts from the flag word
 * it is given, plus three absence flags; SetParam fills its addresses and KKS later. TArmSignals
 * owns its records in creation order, refuses any past kCapacity, and finds a record by its
 * control address pair.
 */
#include "iec104/arm_signals.h"

namespace tamrel {

TArmRec::TArmRec(int AsstID, SignalType Ast, std::string ADispName, int flags)
    : FsstID(AsstID), FDispName(std::move(ADispName)), Fst(Ast), fl(flags) {
  // These three flags are set on top of whatever flags holds; a flag already set stays set.
  fl.Op(FSet, TBitFlagArm::bfl_TxtAbsent);
  fl.Op(FSet, TBitFlagArm::bfl_KpAbsent);
  fl.Op(FSet, TBitFlagArm::bfl_CifAbsent);
}

void TArmRec::SetParam(int AKpID, std::string ACCS, int ASigASDUAddr, int ASigObjAddr,
                       int ACtrlASDUAddr, int ACtrlObjAddr, const void* ApTitBound) {
  FKpID = AKpID;
  FKKS = std::move(ACCS);
  FSigASDUAddr = ASigASDUAddr;
  FSigObjAddr = ASigObjAddr;
  FCtrlASDUAddr = ACtrlASDUAddr;
  FCtrlObjAddr = ACtrlObjAddr;
  pTitBound1 = ApTitBound;
}

TArmRec* TArmSignals::AddRec(int sstID, SignalType st, std::string DispName, int flags) {
  // At 15000 records nothing is created.
  if (Count() >= kCapacity) return nullptr;
  List.push_back(std::make_unique<TArmRec>(sstID, st, std::move(DispName), flags));
  return List.back().get();
}

TArmRec* TArmSignals::GetRec(int ind) const {
  if (ind < 0 || ind >= Count()) return nullptr;
  return List[static_cast<size_t>(ind)].get();
}

TArmRec* TArmSignals::FindRec(int CtrAsduAddress, int CtrObjAddress) const {
  // A linear scan over the records. Among records sharing a control address pair, the earliest
  // added wins. A lookup of (0, 0) also matches a record without a control address.
  for (const auto& r : List)
    if (r->FCtrlObjAddr == CtrObjAddress && r->FCtrlASDUAddr == CtrAsduAddress) return r.get();
  return nullptr;
}

TSst::TSst(int AId, std::string AName) : FId(AId), FName(std::move(AName)) {
  // A new substation starts marked as lacking its text and cif files and KPP1, and as changed.
  flss.Operation(FSet, static_cast<int>(TBitFlagSst::bflssNoFileTxt));
  flss.Operation(FSet, static_cast<int>(TBitFlagSst::bflssNoFileCif));
  flss.Operation(FSet, static_cast<int>(TBitFlagSst::bflssNoKPP1));
  flss.Operation(FSet, static_cast<int>(TBitFlagSst::bflssChanged));
}

}  // namespace tamrel
