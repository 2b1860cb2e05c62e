/*
 * Fills a TPrmn with IEC 104 connection parameters. It uses the given host, port, k and w,
 * converts t0..t3 from seconds to milliseconds, and sets fixed field sizes and retry values. Any
 * protocol other than 104 leaves prm unchanged.
 */
#include "iec104/prmn.h"

#include <climits>
#include <cstdint>

#include "core/utils.h"

namespace tamrel {

namespace {

int SecondsToMs(int s) {
  // The product is taken in 64 bits and then clamped: 3000000 s gives 3000000000 ms, which is
  // clamped to INT_MAX.
  const int64_t ms = static_cast<int64_t>(s) * 1000;
  if (ms > INT_MAX) return INT_MAX;
  if (ms < INT_MIN) return INT_MIN;
  return static_cast<int>(ms);
}

}  // namespace

void SetDefaultPrmn(TPrmn& prm, int protocol, std::string_view host, int port, int k, int w,
                    int t0, int t1, int t2, int t3) {
  if (protocol != 104) return;
  prm.Name = "Client104";
  // Cut_str keeps the text when shorter than n characters, else its first n - 1.
  prm.Host = Cut_str(host, TPrmn::kShortStringLen + 1);
  prm.Port = port;
  prm.t0 = SecondsToMs(t0);
  prm.t1 = SecondsToMs(t1);
  prm.t2 = SecondsToMs(t2);
  prm.t3 = SecondsToMs(t3);
  prm.kMax = k;
  prm.wMax = w;
  prm.ReceiveBufferLength = 100;
  prm.sz_InfObjAddress = 3;
  prm.sz_LinkAddress = 0;
  prm.sz_ASDUAddress = 2;
  prm.sz_COT = 2;
  prm.RetryCount = 3;
  prm.RetryTimeOut = 20000;
  prm.ConfirmationTimeout = 5000;
  prm.TerminationTimeout = 30000;
  prm.CommonAsduAddress = 3;
  prm.OriginatorAddress = 0;
  prm.ClockSinhronizationCheck = false;
  prm.ClockSinhronizationTime = 30;
}

}  // namespace tamrel
