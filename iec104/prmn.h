// Link and ASDU parameters of one IEC 60870-5 link: time-outs and windows for the link layer,
// octet counts of the ASDU's address fields for the codec.
#pragma once
#include <string>
#include <string_view>

namespace tamrel {

struct TPrmn {
  static constexpr int kShortStringLen = 32;

  std::string Name;   // at most 32 characters
  std::string Host;   // at most 32 characters; used in log texts
  int Port = 0;
  int t0 = 0, t1 = 0, t2 = 0, t3 = 0;  // milliseconds
  int kMax = 0;       // unacknowledged I-frames; also the send queue's capacity
  int wMax = 0;       // received I-frames after which an acknowledgement is due
  int ReceiveBufferLength = 0;
  int OriginatorAddress = 0;  // second cause-of-transmission octet of every built ASDU
  int LinkAddress1 = 0;
  int sz_LinkAddress = 0;
  int PollingCycle = 0;
  int ConfirmationTimeout = 0, TerminationTimeout = 0;
  int RetryCount = 0, RetryTimeOut = 0;
  int CommonAsduAddress = 0;
  int sz_ASDUAddress = 0;    // octets of the common address
  int sz_InfObjAddress = 0;  // octets of the information object address
  int sz_COT = 0;            // octets of the cause of transmission (2 with the originator)
  bool ClockSinhronizationCheck = false;
  int ClockSinhronizationTime = 0;
  int prWork1 = 0;
};

// Fills the record for an IEC 104 link (protocol 104; any other protocol number leaves the
// record as it is). The four time-outs come in seconds and are stored in milliseconds; a
// product beyond the Integer range is held at its limit. LinkAddress1, PollingCycle and
// prWork1 keep their values.
void SetDefaultPrmn(TPrmn& prm, int protocol, std::string_view host, int port, int k, int w,
                    int t0, int t1, int t2, int t3);

}  // namespace tamrel
