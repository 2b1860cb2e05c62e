/*
 * Keeps the Modbus slave's view of the tag table in step with it. MbBindingOf copies a tag's four
 * binding fields into one value, which the image consumer and the index builder both work from.
 * PairDoublePoints links the direct and inverse tags of each double-point entry of the
 * discrete-signal connection table, changing the tags and the table in place. It sets MB_TypeReg
 * to 1 on the tags it pairs, and BuildMbTagIndex admits only kinds 0 and 4, so paired tags stay
 * out of the index when pairing has already run.
 */
#include "modbus/mb_tags.h"

#include <algorithm>

#include "core/log.h"

namespace tamrel {

MbTagBinding MbBindingOf(const Tx2& t) {
  MbTagBinding b;
  b.napravl = t.Napravl_retrans_IEC_or_ModBus;
  b.type_reg = t.MB_TypeReg.load(std::memory_order_relaxed);
  b.nomer_reg = t.MB_NomerReg.load(std::memory_order_relaxed);
  b.type4 = t.MB_Type4xxxx;
  return b;
}

void ModbusImagesConsumer::Write_MB_images(int n, const std::string& text) {
  // An invalid tag number writes no image.
  if (!core_.ValidTag(n)) return;
  WriteMbImagesFor(MbBindingOf(core_.Tx_arr[n]), text);
}

void PairDoublePoints(CoreContext& core, TProjectConfig& cfg) {
  const int kol = core.Kol_tx.load();
  // Entries are numbered from 1, so element 0 is skipped; the size bound keeps e inside the
  // vector. Example: a count of 10 with 6 elements gives entries 1..5.
  const int kol_ts =
      std::min<int>(cfg.Kol_MB_connections_TS, static_cast<int>(cfg.MB_connections_TS.size()) - 1);
  constexpr auto R = std::memory_order_relaxed;
  for (int n = 1; n <= kol; ++n) {
    Tx2& tag = core.Tx_arr[n];
    // Only tags of register kind 1 whose TS type is 3 are paired.
    if (tag.MB_TypeReg.load(R) != 1 || tag.IEC_Type_TS.load(R) != 3) continue;
    for (int e = 1; e <= kol_ts; ++e) {
      TMBConnections& c = cfg.MB_connections_TS[static_cast<size_t>(e)];
      if (c.Type_Inf_TS != 3) continue;
      // The tag is the direct one of this entry only when the entry names it as direct and not
      // also as inverse; the entry then keeps its tag number.
      if (c.Name_Perem == tag.perem && c.Name_Perem_Invers != tag.perem) {
        tag.IEC_Type_Invers.store(0, R);
        c.Nomer_Perem_prjamoj = n;
      }
      // The inverse tag is looked up for each type-3 entry the loop reaches, and FindTag above 0
      // means it was found.
      const int inv = core.FindTag(c.Name_Perem_Invers);
      if (inv > 0) {
        Tx2& it = core.Tx_arr[inv];
        it.IEC_Type_Invers.store(1, R);
        it.IEC_Nomer_pryamoj.store(c.Nomer_Perem_prjamoj, R);
        it.MB_TypeReg.store(1, R);
        it.MB_NomerReg.store(c.Nomer_Reg, R);
        it.IEC_Type_TS.store(c.Type_Inf_TS, R);
      }
      tag.MB_TypeReg.store(1, R);
      // Which of the two First flags is set follows the tag's IEC_Type_Invers as it stands after
      // the steps above.
      if (tag.IEC_Type_Invers.load(R) == 1) tag.IEC_Value_obratnoje_Firsts = true;
      else tag.IEC_Value_pryamoe_First = true;
      tag.IEC_Type_TS.store(c.Type_Inf_TS, R);
    }
  }
}

MbTagIndex BuildMbTagIndex(const CoreContext& core) {
  MbTagIndex idx;
  const int kol = core.Kol_tx.load();
  for (int n = 1; n <= kol; ++n) {
    const Tx2& t = core.Tx_arr[n];
    const MbTagBinding b = MbBindingOf(t);
    // Only kinds 0 and 4 are reached by writes; other kinds are left out without a log line.
    if (b.type_reg != 0 && b.type_reg != 4) continue;
    if (MbBindingRefused(b)) {
      Write_log("Modbus slave: tag " + t.perem + " (" + std::to_string(n) + ") refused: address " +
                    std::to_string(b.nomer_reg) + " has no room for MB_Type4xxxx " +
                    std::to_string(b.type4),
                "log_service.txt");
      continue;
    }
    idx.Add(b.type_reg, b.nomer_reg, {n, b.type4, t.perem});
  }
  idx.Finish();
  return idx;
}

}  // namespace tamrel
