// Received IEC 104 bytes: cut into APDUs in arbitrary read sizes, each APDU taken apart, its
// ASDU parsed with several address widths and, where the widths allow, rebuilt octet for
// octet; the APDUs also pass through a small send window and the measurement point.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/short_float.h"
#include "iec104/apdu.h"
#include "iec104/asdu.h"
#include "iec104/prmn.h"
#include "iec104/tag_signal.h"

using namespace tamrel;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

TPrmn Widths(uint8_t sel) {
  TPrmn p;
  SetDefaultPrmn(p, 104, "127.0.0.1", 2404, 12, 8, 30, 15, 10, 20);
  switch (sel % 4) {
    case 1:  // a serial-style layout
      p.sz_COT = 1;
      p.sz_ASDUAddress = 1;
      p.sz_InfObjAddress = 2;
      break;
    case 2:  // widths outside the codec's range
      p.sz_COT = 0;
      p.sz_ASDUAddress = 5;
      p.sz_InfObjAddress = -1;
      break;
    case 3:
      p.sz_COT = 7;
      p.sz_ASDUAddress = 0;
      p.sz_InfObjAddress = 9;
      break;
    default:
      break;
  }
  return p;
}

void OneApdu(const uint8_t* p, size_t n, const TPrmn& prm, TBufferAPDU& window, uint8_t knob) {
  const T104APDU apdu(p, n, 0, static_cast<int>(n));
  Check(apdu.lenData == static_cast<int>(n));
  Check(apdu.Data[0] == 0x68 && apdu.Data[1] + 2 == apdu.lenData);
  int ns = -1, nr = -1;
  const int fmt = apdu.Format();
  apdu.GetFromAPCI(fmt, ns, nr);
  Check(fmt != 0 || (ns >= 0 && ns <= 0x7FFF && nr >= 0 && nr <= 0x7FFF));
  (void)apdu.toString("rx ");

  if (fmt == 0) {
    std::string why;
    auto a = TIEC_ASDUt::Create(apdu.Data.data(), static_cast<size_t>(apdu.lenData), 6,
                                apdu.lenData - 6, prm, &why);
    if (a == nullptr) {
      Check(!why.empty());
    } else {
      const int szIoa = AsduIoaWidth(prm);
      Check(a->lenData == apdu.lenData - 6 - (TIEC_ASDUt::HeaderLength(prm)));
      Check(static_cast<int>(a->Data1.size()) == a->lenData && a->lenData >= szIoa);
      if (AsduCotWidth(prm) == 2 && a->ptid != nullptr) {
        TPrmn out = prm;
        out.OriginatorAddress = a->OriginatorAddress;
        const TIEC_ASDUt back(a->ptid->Code, a->SeqNumb1, a->COT, a->ASDUAddress, a->ObjAddress,
                              a->lenData - szIoa, a->Data1.data() + szIoa, &out);
        const T104APDU re(back);
        Check(re.lenData == apdu.lenData);
        Check(std::memcmp(re.Data.data() + 6, apdu.Data.data() + 6,
                          static_cast<size_t>(apdu.lenData - 6)) == 0);
      }
      // A measurement element straight into a point.
      if (a->lenData >= szIoa + 5) {
        float f;
        std::memcpy(&f, a->Data1.data() + szIoa, 4);
        const uint8_t qds = a->Data1[static_cast<size_t>(szIoa) + 4];
        TTagSignal pt;
        pt.SetArmValueTIT(f, qds, knob & 3);
        int iv, q;
        double v;
        TDateTime t = 0;
        pt.GetArmValue(iv, q, v, t);
        // A NaN or an infinity is kept as 0 with IV: never a value a master cannot show.
        const ShortFloat want = ToShortFloat(f, qds);
        Check(q == want.quality && v == static_cast<double>(want.value) && std::isfinite(v));
      }
    }
  }

  // The send window: put, hand out, acknowledge some.
  if (window.Full()) window.FreeOldest(knob % 5);
  if (!window.Full()) Check(window.Put1(std::make_unique<T104APDU>(apdu)));
  if (knob & 1) window.GetToSend();
  if ((knob & 6) == 6) window.Reset(knob & 8);
  Check(window.Send() <= window.Count() && window.Count() <= window.Size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const TPrmn prm = Widths(data[0]);
  const size_t step = 1 + (data[1] % 64);  // read size
  data += 2;
  size -= 2;
  TApduCutter cutter;
  TBufferAPDU window(3);
  uint8_t knob = 0;
  for (size_t pos = 0; pos < size;) {
    const size_t n = std::min(step + (knob % 7), size - pos);
    const auto r = cutter.Feed(data + pos, n, [&](const uint8_t* p, size_t len) {
      Check(len >= 6 && len <= 255);
      OneApdu(p, len, prm, window, knob++);
      return true;
    });
    Check(cutter.CountReserv() >= 0 && cutter.CountReserv() < 255);
    if (r != TApduCutter::kOk) break;
    pos += n;
  }
  return 0;
}
