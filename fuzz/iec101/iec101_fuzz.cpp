// The IEC 101 slave's frame assembler, ASDU parser and link layer on arbitrary octets: the
// first octet picks the address widths and the class mode, the second the size of the reads,
// so split, merged and broken frames are all covered. Every reply must be one whole, sound
// FT 1.2 frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "iec101/ft12.h"
#include "iec101/link101.h"

namespace {

using namespace tamrel::iec101;

void CheckReply(const std::vector<uint8_t>& f, const TIecDevice& dev) {
  if (f.empty()) return;
  const size_t aw = static_cast<size_t>(dev.LinkWidth());
  if (f[0] == kFixedStart) {
    if (f.size() != 4 + aw || f.back() != kFrameEnd ||
        CheckSum101(f.data() + 1, f.size() - 3) != f[f.size() - 2])
      abort();
    return;
  }
  if (f[0] != kVarStart || f.size() < 6 || f[1] != f[2] || f[3] != kVarStart ||
      f.size() != f[1] + 6u || f.back() != kFrameEnd ||
      CheckSum101(f.data() + 4, f.size() - 6) != f[f.size() - 2])
    abort();
  if (FrameAddress(f, dev.LinkWidth()) != dev.LinkAddress) abort();
}

std::vector<Tiec101_tag> Points() {
  std::vector<Tiec101_tag> v(1);
  for (int i = 0; i < 24; ++i) {
    Tiec101_tag p;
    p.nom_tx = i + 1;
    p.type_TS_TI = i % 3;  // measurement, single, double
    p.type_TS_30_31 = p.type_TS_TI == kKindDouble ? 2 + (i & 1) : p.type_TS_TI;
    p.Adr_IOA = 100 + i;
    p.Adr_IOA_TU = i % 4 == 0 ? 0 : 0x0100 + i;
    p.Value_TS = i & 3;
    p.Value_TI = i * 1.5;
    p.Quality = (i % 5 == 0) ? kQualityInvalid : 0;
    p.dt = 45000.5 + i;
    v.push_back(p);
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const size_t chunk = (data[1] % 32) + 1;
  TIecDevice dev;
  dev.LinkAddress = 1;
  dev.sz_LinkAddress = (mode & 1) ? 2 : 1;
  dev.sz_PrichinaPeredachi = (mode & 2) ? 2 : 1;
  dev.sz_ASDUAddress = (mode & 4) ? 2 : 1;
  dev.sz_InfObjAddress = 1 + ((mode >> 3) % 3);
  TPoints101 pts(Points());
  TIEC101 link(pts);
  link.only_class_1 = (mode & 0x20) != 0;
  link.Without_Timestamp = (mode & 0x40) != 0;
  link.Max_kol_signals_in_packet_t = (mode & 0x80) ? 40 : 3;
  link.fl101 |= TIEC101::kFlStarted;
  TASDUBuf box;
  for (size_t pos = 2; pos < size; pos += chunk) {
    const size_t n = pos + chunk <= size ? chunk : size - pos;
    link.ReceivePut(data + pos, n);
    for (int guard = 0; guard < 10000; ++guard) {
      if (!link.ReceiveGetKadr(dev)) {
        if (link.Last_error_st().empty()) break;
        continue;
      }
      link.SetReseiveKadr();
      link.Reply(dev, box);
      CheckReply(link.TxBuf, dev);
      if (link.exec_ntx > 0 && (link.exec_ntx > pts.Kol_iec101_tag() || link.exec_tu_value.empty()))
        abort();
      link.exec_ntx = 0;
    }
    // Changes arrive between the reads.
    pts.SetValue(data[pos] & 4, 1 + data[pos] % 24, 1 + data[pos] % 24, data[pos] & 3, data[pos],
                 45001.0, (data[pos] & 0x10) ? kQualityInvalid : 0);
  }
  return 0;
}
