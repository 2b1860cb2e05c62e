// Helpers of the IEC 101 tests: the line widths of most tables, points and tags made in one
// line, and the link layer driven as a channel drives it, without a port.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/numfmt.h"
#include "core/tag.h"
#include "iec101/link101.h"
#include "tests/support/iec101_master_codec.h"

namespace tamrel::iec101::test {

// Link address 1; one-octet link address, common address and cause; two-octet object address.
inline TIecDevice TestDevice() {
  TIecDevice d;
  d.LinkAddress = 1;
  d.sz_LinkAddress = 1;
  d.sz_ASDUAddress = 1;
  d.sz_PrichinaPeredachi = 1;
  d.sz_InfObjAddress = 2;
  return d;
}

inline Tiec101_tag TestPoint(int kind, int ioa, int state = 0, double value = 0, uint8_t q = 0,
                             int tu = 0, int nom = 0, const char* name = "") {
  Tiec101_tag p;
  p.Name = name;
  p.nom_tx = nom;
  p.type_TS_TI = kind;
  p.type_TS_30_31 = kind == kKindDouble ? 2 : kind == kKindSingle ? 1 : 0;
  p.Adr_IOA = ioa;
  p.Adr_IOA_TU = tu;
  p.Value_TS = state;
  p.Value_TI = value;
  p.Quality = q;
  return p;
}

// Gives tag t its IEC 101 mapping and a good value text (quality 0 when it is no number).
inline void BindTag(Tx2& t, int mb_type, int reg, int type_ts, const std::string& text, int tu = 0) {
  t.MB_TypeReg = mb_type;
  t.MB_NomerReg = reg;
  t.IEC_Type_TS = type_ts;
  t.Addr_TU_for_iec101sl = tu;
  TagGuard g(t);
  t.Text(g) = text;
  double v = 0;
  const bool num = ParseNumber(text, v);
  t.AsFloat(g) = v;
  t.Quality(g) = num ? 192 : 0;
}

// The link layer as a channel drives it: the octets of one read are fed with their arrival
// time, the last good request they complete is answered, and an executed command is handed
// off (recorded as "point name=value"); a command to the point named `refuse` is not carried
// out.
class LinkRig {
 public:
  explicit LinkRig(std::vector<Tiec101_tag> points, bool only_class_1 = false,
                   TIecDevice dev = TestDevice())
      : dev_(dev), pts_(std::move(points)) {
    link_.only_class_1 = only_class_1;
    link_.Max_kol_signals_in_packet_t = 10;
    link_.fl101 |= TIEC101::kFlStarted;
  }

  // The reply to the octets of one read ("" for none).
  std::string Send(const std::string& hex, int64_t arrival_us = TIEC101::kNoArrival) {
    const std::vector<uint8_t> b = tamrel::test::m101::Bytes(hex);
    link_.ReceivePut(b.data(), b.size(), arrival_us);
    const bool good = link_.TakeRequest(dev_, [&](const std::string& e) {
      if (e.rfind("**** ERROR", 0) == 0) errors.push_back(e);
    });
    if (!good) return "";
    link_.SetReseiveKadr();
    link_.Reply(dev_, box_);
    if (link_.exec_ntx > 0) {
      bool done = true;
      for (const Tiec101_tag& p : pts_.iec101_tag) {
        if (p.nom_tx != link_.exec_ntx) continue;
        executed = p.Name + "=" + link_.exec_tu_value;
        done = p.Name != refuse;
      }
      link_.exec_ntx = 0;
      link_.CommandDone(done);
    }
    return tamrel::test::m101::Hex(link_.TxBuf);
  }

  TIecDevice dev_;
  TPoints101 pts_;
  TIEC101 link_{pts_};
  TASDUBuf box_;
  std::string executed;
  std::string refuse;
  std::vector<std::string> errors;
};

}  // namespace tamrel::iec101::test
