#include "iec101/replies101.h"

#include <bit>
#include <utility>

#include "core/cp56.h"
#include "core/short_float.h"

namespace tamrel::iec101 {

namespace {

// The type and cause a point goes out with. A spontaneous change carries its time tag
// (unless time tags are off) and cause 3; owed to the interrogation it goes with cause 20
// whatever else it owes; only a background scan gives cause 2.
struct Report {
  int type = 0;
  int cause = 0;
  bool spont = false;
};

// The types of a point kind without and with time tag.
std::pair<int, int> TypesOf(int kind) {
  if (kind == kKindSingle) return {kM_SP_NA, kM_SP_TB};
  if (kind == kKindDouble) return {kM_DP_NA, kM_DP_TB};
  return {kM_ME_NC, kM_ME_TF};
}

// An interrogation reply goes without time tag and keeps a waiting change owed for its own
// cause 3 report after it.
Report Classify(const Tiec101_tag& p, bool without_timestamp) {
  Report r;
  const auto [plain, timed] = TypesOf(p.type_TS_TI);
  r.spont = p.otvet_sporadik && !p.otvet_opros;
  r.type = r.spont && !without_timestamp ? timed : plain;
  if (p.otvet_opros) r.cause = kCotInrogen;
  else if (r.spont) r.cause = kCotSpont;
  else r.cause = kCotBack;
  return r;
}

bool InPass(const Tiec101_tag& p, int pass) {
  switch (pass) {
    case 0: return p.type_TS_TI == kKindSingle && p.type_TS_30_31 <= 1;
    case 1: return p.type_TS_TI == kKindDouble && (p.type_TS_30_31 == 2 || p.type_TS_30_31 == 3);
    default: return p.type_TS_TI == kKindMeasurement;
  }
}

void AppendElement(std::vector<uint8_t>& out, int type, int state, double value,
                   uint8_t quality, TDateTime dt) {
  switch (type) {
    case kM_SP_NA: case kM_SP_TB:
      out.push_back(static_cast<uint8_t>((state & 0x01) | (quality & 0xFE)));
      break;
    case kM_DP_NA: case kM_DP_TB:
      out.push_back(static_cast<uint8_t>((state & 0x03) | (quality & 0xFC)));
      break;
    default: {
      // A value the float cannot carry goes with OV or IV, never as an infinity.
      const ShortFloat f = ToShortFloat(value, quality);
      const uint32_t bits = std::bit_cast<uint32_t>(f.value);
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
      out.push_back(f.quality);
      break;
    }
  }
  if (type == kM_SP_TB || type == kM_DP_TB || type == kM_ME_TF) {
    uint8_t t[7];
    DateTimeToCP56(t, dt);
    out.insert(out.end(), t, t + 7);
  }
}

void AppendElement(std::vector<uint8_t>& out, const Tiec101_tag& p, int type) {
  AppendElement(out, type, p.Value_TS, p.Value_TI, p.Quality, p.dt);
}

// One frame of the waiting events in front that share a kind (a point may come in it more
// than once, each object with its own state and time); a point whose last event goes owes no other report of its state (change, background scan).
bool EventFrame(TPoints101& pts, const TIecDevice& dev, bool without_timestamp, int limit,
                uint8_t control, size_t room, std::vector<uint8_t>& out) {
  DiscreteEventQueue& q = pts.events;
  std::vector<uint8_t> objects;
  std::vector<int> taken;
  int type = 0;
  while (static_cast<int>(taken.size()) < limit && taken.size() < q.Size()) {
    const DiscreteEvent& e = q.At(taken.size());
    const auto [plain, timed] = TypesOf(e.double_point ? kKindDouble : kKindSingle);
    const int t = without_timestamp ? plain : timed;
    if (!taken.empty() && t != type) break;
    std::vector<uint8_t> obj;
    PutIoa(obj, pts.iec101_tag[static_cast<size_t>(e.point)].Adr_IOA, dev);
    AppendElement(obj, t, e.state, 0, e.quality, e.time);
    if (objects.size() + obj.size() > room) break;
    objects.insert(objects.end(), obj.begin(), obj.end());
    type = t;
    taken.push_back(e.point);
  }
  if (taken.empty()) return false;
  for (int point : taken) {
    if (!q.Pop()) continue;
    Tiec101_tag& p = pts.iec101_tag[static_cast<size_t>(point)];
    p.otvet_sporadik = p.otvet_background_scan = false;
    p.last_otvet = true;
  }
  out = FormVarFrame(dev, control, type, static_cast<int>(taken.size()), kCotSpont,
                     dev.LinkAddress, objects);
  return true;
}

}  // namespace

int ClampObjectLimit(int configured, bool without_timestamp) {
  if (configured < 5) return 5;
  if (!without_timestamp && configured > 15) return 15;
  if (without_timestamp && configured > 28) return 20;
  return configured;
}

bool FormKadr_with_data(TPoints101& pts, const TIecDevice& dev, bool without_timestamp,
                        int limit, uint8_t control, std::vector<uint8_t>& out) {
  // Room for the objects in one frame (L is one octet).
  const size_t room = 255 - static_cast<size_t>(dev.MinUserDataLength());
  const int n = pts.Kol_iec101_tag();
  // The interrogation's data first, then the changes of state in their order.
  if (!pts.events.Empty() && !pts.AnyOpros() &&
      EventFrame(pts, dev, without_timestamp, limit, control, room, out))
    return true;
  std::vector<uint8_t> objects;
  int taken = 0;
  Report frame;
  for (int pass = 0; pass < 3 && taken == 0; ++pass) {
    for (int i = 1; i <= n && taken < limit; ++i) {
      Tiec101_tag& p = pts.iec101_tag[static_cast<size_t>(i)];
      if (!InPass(p, pass) || !(p.otvet_opros || p.otvet_background_scan || p.otvet_sporadik))
        continue;
      // A change whose events still wait goes with them, not from the point's state.
      if (!p.otvet_opros && pts.events.Waiting(i) > 0) continue;
      const Report r = Classify(p, without_timestamp);
      if (taken == 0) frame = r;
      else if (r.type != frame.type || r.cause != frame.cause) continue;
      std::vector<uint8_t> obj;
      PutIoa(obj, p.Adr_IOA, dev);
      AppendElement(obj, p, r.type);
      if (objects.size() + obj.size() > room) break;
      objects.insert(objects.end(), obj.begin(), obj.end());
      if (r.spont) p.otvet_sporadik = false;
      p.otvet_opros = p.otvet_background_scan = false;
      p.last_otvet = true;
      ++taken;
    }
  }
  if (taken == 0) return false;
  out = FormVarFrame(dev, control, frame.type, taken, frame.cause, dev.LinkAddress, objects,
                     frame.cause == kCotInrogen ? pts.opros_originator : 0);
  return true;
}

TOwedAsdu MirrorAsdu(const TIEC_ASDU& asdu, int cause) {
  TOwedAsdu a;
  a.type = asdu.TypeIdent;
  a.vsq = asdu.SeqNumb;
  a.cause = cause | (asdu.COT & kCotTest);
  a.originator = asdu.Originator;
  a.common_address = asdu.LinkAddress;
  a.object = asdu.Data1;
  return a;
}

TOwedAsdu Object0Asdu(const TIecDevice& dev, int type, int cause, int value, int originator) {
  TOwedAsdu a;
  a.type = type;
  a.cause = cause;
  a.originator = originator;
  a.common_address = dev.StationCommonAddress();
  PutIoa(a.object, 0, dev);
  a.object.push_back(static_cast<uint8_t>(value));
  return a;
}

std::vector<uint8_t> FormKadr2(const TIecDevice& dev, int type, int cause, int value,
                               uint8_t control, int originator) {
  return Object0Asdu(dev, type, cause, value, originator).Frame(dev, control);
}

TCommandReply RaspakKadrTU(const TIEC_ASDU& asdu, const TPoints101& pts, const TIecDevice& dev) {
  TCommandReply r;
  const int cause = asdu.COT & 0x3F;
  const bool test = (asdu.COT & kCotTest) != 0;
  const int ioa = GetIoa(asdu.Data1.data(), dev);
  const uint8_t co = asdu.Data1[static_cast<size_t>(dev.IoaWidth())];
  const bool dbl = asdu.TypeIdent == kC_DC_NA;
  auto confirm = [&](int cot, uint8_t octet) {
    TOwedAsdu& c = r.confirmation;
    c.type = asdu.TypeIdent;
    c.cause = cot | (test ? kCotTest : 0);
    c.originator = asdu.Originator;
    c.common_address = asdu.LinkAddress;
    c.object.clear();
    PutIoa(c.object, ioa, dev);
    c.object.push_back(octet);
  };
  if (cause != kCotAct && cause != kCotDeact) {
    confirm(kCotNegative | kCotUnknownCause, co);
    return r;
  }
  // A command carries exactly one object, addressed on its own.
  if (asdu.SeqNumb != 1) {
    confirm(kCotNegative | (cause == kCotDeact ? kCotDeactCon : kCotActCon), co);
    return r;
  }
  if (asdu.LinkAddress != dev.StationCommonAddress()) {
    confirm(kCotNegative | kCotUnknownCa, co);
    return r;
  }
  const int dcs = co & 0x03;
  if (dbl && cause == kCotAct && (dcs == 0 || dcs == 3)) {
    confirm(kCotNegative | kCotActCon, co);
    return r;
  }
  const int point = pts.FindCommandPoint(ioa);
  if (point == 0) {
    confirm(kCotNegative | kCotUnknownIoa, co);
    return r;
  }
  if (cause == kCotDeact) {
    confirm(kCotDeactCon, co);
    return r;
  }
  const bool select = (co & 0x80) != 0;
  const bool on = dbl ? (co & 0x02) != 0 : (co & 0x01) != 0;
  int state = on ? 1 : 0;
  if (dev.tek_type_tu_t == 2 || dev.tek_type_tu_t == 3) state = on ? 2 : 1;
  const uint8_t out = dbl ? co
                          : static_cast<uint8_t>((select ? 0x80 : 0) + state + 4 * dev.tu_bit_QU);
  confirm(kCotActCon, out);
  // A selection, and a command marked as a test, are confirmed and not executed.
  if (!select && !test) {
    r.exec_addr_tu = ioa;
    r.exec_ntx = pts.iec101_tag[static_cast<size_t>(point)].nom_tx;
    r.exec_tu_value = on ? "1" : "0";
  }
  return r;
}

}  // namespace tamrel::iec101
