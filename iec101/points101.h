// The point table of an IEC 101 slave channel: one point per tag whose Modbus register type
// is 1 (discrete: single point, double point, or a double point made of two tags) or 4
// (measurement), addressed by the tag's MB_NomerReg, with the flags of what the channel still
// owes for it (interrogation, background scan, spontaneous change). Every channel holds its
// own copy, built from the tag table at start in the same order, so a tag's
// nomer_in_slave_101 is valid on every channel.
//
// The value hook writes a channel's points from whatever thread stored the value while the
// channel thread reads them and takes their flags: both do so under the channel's lock `mu`,
// and "data owed" is recomputed under it, so no change is lost between the two. The fields
// that identify a point (addresses, kind, tag number) never change after the build and are
// read without the lock.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/datetime.h"
#include "core/discrete_events.h"

namespace tamrel {
class CoreContext;
}

namespace tamrel::iec101 {

constexpr uint8_t kQualityInvalid = 0x80;

// Point kinds (type_TS_TI).
constexpr int kKindMeasurement = 0;
constexpr int kKindSingle = 1;
constexpr int kKindDouble = 2;

struct Tiec101_tag {
  std::string Name;         // the tag name (perem)
  int Adr_IOA = 0;          // object address of the monitored value (MB_NomerReg)
  int Adr_IOA_TU = 0;       // object address of commands (Addr_TU_for_iec101sl; 0 none)
  int type_TS_30_31 = 0;    // IEC_Type_TS: 1 single, 2 double, 3 double of two tags; 0 measurement
  int type_TS_TI = 0;       // kind: 1 single, 2 double, 0 measurement
  double Value_TI = 0;      // value of a measurement
  int Value_TS = 0;         // state of a discrete point (single 0/1, double 1 off / 2 on)
  uint8_t Quality = 0;      // IEC quality bits: 0 good, 0x80 invalid
  // A double point of two tags: the quality of each half (direct, inverse); the point is
  // invalid while either is.
  uint8_t half_quality[2] = {0, 0};
  int nom_tx = 0;           // number of the tag
  bool otvet_background_scan = false;  // owed to a background scan (cause 2)
  bool otvet_opros = false;            // owed to a general interrogation (cause 20)
  bool otvet_sporadik = false;         // owed as a spontaneous change (cause 3)
  bool last_otvet = false;             // sent at least once
  TDateTime dt = 0;                    // time of the value
};

class TPoints101 {
 public:
  explicit TPoints101(std::vector<Tiec101_tag> points = {});

  // Points 1..Kol_iec101_tag(); entry 0 is no point.
  int Kol_iec101_tag() const { return static_cast<int>(iec101_tag.size()) - 1; }

  // The value hook for one channel (takes the lock): point `index` is updated when it
  // belongs to tag n or is a double point of two tags. An invalid value (quality 0x80) keeps
  // the last value and reports it with the invalid bit. A discrete point whose state or
  // quality changed also gets an event of its own.
  void SetValue(int kind, int n, int index, int state, double value, TDateTime time,
                int quality);

  // The last point whose command address is ioa (ioa 0 matches none); 0 when none.
  int FindCommandPoint(int ioa) const;

  // Under the lock.
  void MarkOpros();           // every point owed to the interrogation
  void MarkBackgroundScan();  // every point owed to a background scan, none to the interrogation
  void ClearOpros();          // no point owed to the interrogation any more
  bool AnyOpros() const;
  // new_data := some point or event owes a report, or the interrogation's termination is owed.
  void RecomputeNewData();

  mutable std::mutex mu;
  std::vector<Tiec101_tag> iec101_tag;
  bool new_data = false;        // some point owes a report (guarded by mu)
  bool opros_term_owed = false; // the interrogation's termination waits for its data (mu)
  int opros_originator = 0;     // originator of the interrogation, its data goes back to it (mu)
  DiscreteEventQueue events;    // changes of discrete points in their order (mu)
};

// Builds the points from the tag table (discrete tags, then the second tags of two-tag
// double points) and stores each tag's point number in its nomer_in_slave_101.
std::vector<Tiec101_tag> BuildPoints101(CoreContext& core);

}  // namespace tamrel::iec101
