/*
 * Runs one controlled-station IEC 104 connection over a carrier. Receive cuts incoming octets into
 * APDUs through cutter_ and hands each one to RaspakAPDU. RaspakAPDU applies S-frame
 * acknowledgements, answers U-frames and checks I-frame sequence numbers before the ASDU reaches
 * the sink; a fault it sets ends the read and closes the connection. Outgoing ASDUs are queued by
 * SendBufPutASDU and sent by SendQueued, with sequence numbers stamped in SendICommand.
 * ConnectService is the periodic step for t0..t3 and the queue. T104Server supplies the carrier
 * and prefers the socket over the outgoing link.
 */
#include "iec104/link104.h"

#include <algorithm>

#include "core/log.h"
#include "core/log_rate.h"

namespace tamrel {

namespace {

constexpr size_t kReadChunk = 21024;  // one read is parsed in pieces of at most this size
// Sequence numbers are 15 bits, and differences are taken modulo 32768 by masking: (2 - 32767) &
// 0x7FFF = 3.
constexpr int kSeqMask = 0x7FFF;

// Each octet becomes a blank and two upper-case hex digits, so octets 0x68 0x04 after prefix "rx:"
// give "rx: 68 04".
std::string HexWithBlanks(std::string_view prefix, const uint8_t* p, size_t n) {
  static const char hex[] = "0123456789ABCDEF";
  std::string s(prefix);
  s.reserve(prefix.size() + n * 3);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(' ');
    s.push_back(hex[p[i] >> 4]);
    s.push_back(hex[p[i] & 15]);
  }
  return s;
}

}  // namespace

std::string FormatIpPort(std::string_view address, int port) {
  return " \"\"" + std::string(address) + "=" + std::to_string(port) + "\"\" ";
}

// The send buffer holds at least one frame even when kMax is zero or negative.
TSubj104::TSubj104(const TPrmn& p, const T104LinkSettings* settings)
    : t1_Response(0), t1_Test(0), t2_AckReseiveI(0), t3_TestSending(0), prm(p),
      s_APDUBuf(std::max(p.kMax, 1)), settings_(settings) {}

void TSubj104::DoOnConnect() {
  // All sequence state restarts at zero on each bind, and only t3 is started, because the idle
  // test runs from the bind.
  k = Fvs = Fvr = FVrAck = Ack = 0;
  frames_received_ = 0;
  flag.Op(FClearAll, bsb_SOCK_EMPTY);
  s_APDUBuf.Reset(true);
  cutter_.Clear();
  t1_Response.Stop();
  t1_Test.Stop();
  t2_AckReseiveI.Stop();
  t3_TestSending.Start();
  testfr_pending_ = false;
  // The bind counts as the last read, so t0 does not expire on a connection that has received
  // nothing yet.
  Last_date_time_104Server = Last_Send_I = MonoMs();
  Must_disconnect = false;
}

// Counters, t2 and t3 are left as they are here; DoOnConnect resets them on the next bind.
void TSubj104::DoOnDisconnect() {
  if (TraceOn()) Trace(" DoOnDisConnect " + BufToHexStr(PendingText()));
  flag.Op(FClearAll, bsb_SOCK_EMPTY);
  flag.Op(FSet, bsb_ClearValid);
  s_APDUBuf.Reset(true);
  cutter_.Clear();
  t1_Response.Stop();
  t1_Test.Stop();
  testfr_pending_ = false;
}

void TSubj104::Trace(std::string_view text) const { Write_log(text, "clent_104.txt"); }

// Without an installed fault log, lines are rate-limited per peer address without its port, so
// faults from several ports of one peer share a limit.
void TSubj104::Fault(const std::string& text) {
  if (fault_log_) fault_log_(text + FIpPort);
  else Write_log_limited(fault_rate_, text + "|" + FPeerAddress, text + FIpPort, "iec104_log.txt");
}

void TSubj104::Receive(std::string_view bytes, const AsduSink& sink) {
  // Reads that arrive while no carrier is connected are dropped without touching the timers.
  if (!isConnect()) return;
  Last_date_time_104Server = MonoMs();
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  if (!bytes.empty()) LogExchange("receive: ", data, bytes.size());
  const bool trace = TraceOn();
  if (trace) Trace(" 104.Re " + BufToHexStr(bytes));
  // Any read restarts t3, even one that holds no whole frame, so TESTFR goes out only after real
  // silence.
  t3_TestSending.Start();

  std::string fault;
  size_t pos = 0;
  while (pos < bytes.size() && fault.empty()) {
    const size_t n = std::min(kReadChunk, bytes.size() - pos);
    // Cutting continues only while the connection is still up, because the sink or a reply written
    // inside it may have dropped the connection.
    auto r = cutter_.Feed(data + pos, n, [&](const uint8_t* p, size_t len) {
      if (trace) Trace(" papdu^:=T104APDU.Create " + BufToHexStr(p, len));
      auto asdu = RaspakAPDU(p, len, fault);
      if (!fault.empty()) return false;
      ++frames_received_;
      if (asdu && sink) sink(std::move(asdu));
      return isConnect();
    });
    // pos advances by the whole piece; a partial APDU at its end stays in cutter_ and is completed
    // by the next piece or read.
    pos += n;
    if (r == TApduCutter::kBadStart) fault = "IEC 104: frame does not begin with 68h, connection closed";
    else if (r == TApduCutter::kBadLength) fault = "IEC 104: frame length out of range, connection closed";
    else if (r == TApduCutter::kStopped) break;
  }
  // The fault is logged before StopConnect clears the state.
  if (!fault.empty()) {
    Fault(fault);
    StopConnect();
  }
}

std::unique_ptr<TIEC_ASDUt> TSubj104::RaspakAPDU(const uint8_t* p, size_t n, std::string& fault) {
  const bool trace = TraceOn();
  if (trace) Trace(" Subj104.RaspakAPDU ");
  // Fewer than six octets cannot hold the APCI; such a frame is ignored, not treated as a fault.
  if (n < 6) return nullptr;
  const uint8_t c1 = p[2];
  // Example: with Ack 32766 and Fvs 2, outstanding is 4. N(R) 0 gives acked 2, which frees the two
  // oldest frames and leaves k 2. N(R) 3 gives acked 5 > 4, which is a fault. acked 0 is a
  // repeated acknowledgement and changes nothing.
  auto ack = [&](int nr) {
    // Frames sent and not yet acknowledged: N(S) from Ack to Fvs - 1.
    const int outstanding = (Fvs - Ack) & kSeqMask;
    const int acked = (nr - Ack) & kSeqMask;
    if (acked > outstanding) {
      fault = "IEC 104: N(R) " + std::to_string(nr) + " outside the unacknowledged range " +
              std::to_string(Ack) + ".." + std::to_string(Fvs) + ", connection closed";
      return false;
    }
    if (acked > 0) {
      s_APDUBuf.FreeOldest(acked);
      Ack = nr;
      k = (Fvs - Ack) & kSeqMask;
      // t1 now runs for the oldest frame still unacknowledged, from when it was sent.
      const T104APDU* oldest = s_APDUBuf.Item(0);
      if (k == 0) t1_Response.Stop();
      else t1_Response.Start(oldest != nullptr && oldest->SentMs > 0 ? oldest->SentMs : 0);
    }
    return true;
  };

  // The low two bits of the first control octet select the format: 01 is S, 11 is U, anything else
  // is I. N(R) is in octets 4 and 5, shifted left one bit.
  if ((c1 & 0x03) == 0x01) {  // S
    ack(((p[4] | (p[5] << 8)) >> 1) & kSeqMask);
    return nullptr;
  }
  if ((c1 & 0x03) == 0x03) {  // U
    if (trace) Trace(" Принят формат U (функции управления без нумерации) состоит только из APCI ");
    // A U-frame must have length 4 and zero in its other three control octets; any other U-frame
    // is silently ignored.
    if (p[1] != 4 || p[3] != 0 || p[4] != 0 || p[5] != 0) return nullptr;
    // IEC 60870-5-104 function codes: 0x04 STARTDT act, 0x08 STARTDT con, 0x10 STOPDT act, 0x40
    // TESTFR act, 0x80 TESTFR con. STOPDT con and combined bits fall to default.
    switch (c1 & 0xFC) {
      case 0x04:
        if (trace) Trace(" Принят - Старт передачи данных, активация ");
        // Data transfer is marked started only when the confirmation was written, so a failed
        // write leaves later I-frames refused.
        if (SendUCommand1(U_Func::U_STARTDT, UActCon::UCON)) {
          if (trace) Trace(" SendUCommand1(U_STARTDT,UCON) ");
          flag.Op(FSet, bsb_STARTDT_Ok);
          flag.Op(FClear, bsb_STARTDT_Act);
          flag.Op(FSet, bsb_PROC_OPROS);
        } else if (trace) {
          Trace(" ERROR !! SendUCommand1(U_STARTDT,UCON) ");
        }
        break;
      case 0x08:
        flag.Op(FSet, bsb_STARTDT_Ok);
        flag.Op(FClear, bsb_STARTDT_Act);
        flag.Op(FSet, bsb_PROC_OPROS);
        break;
      case 0x10:
        flag.Op(FClear, bsb_STARTDT_Ok);
        flag.Op(FClear, bsb_STARTDT_Act);
        SendUCommand1(U_Func::U_STOPDT, UActCon::UCON);
        break;
      case 0x40:
        SendUCommand1(U_Func::U_TESTFR, UActCon::UCON);
        break;
      case 0x80:
        testfr_pending_ = false;
        t1_Test.Stop();
        break;
      default:
        break;
    }
    return nullptr;
  }
  // I
  if (trace) Trace(" Принят формат I ");
  // I-frames received before STARTDT are dropped without being acknowledged, advancing V(R) or
  // closing the connection.
  if (!GetStartDT()) {
    if (trace) Trace(" Данные не принимаем т.к. не было STARTDT! ");
    return nullptr;
  }
  const int ns = ((p[2] | (p[3] << 8)) >> 1) & kSeqMask;
  const int nr = ((p[4] | (p[5] << 8)) >> 1) & kSeqMask;
  // bsb_ERRSEQAPDU is set as well as the fault, and ConnectService also checks that bit.
  if (ns != Fvr) {
    flag.Op(FSet, bsb_ERRSEQAPDU);
    fault = "IEC 104: N(S) " + std::to_string(ns) + " where " + std::to_string(Fvr) +
            " was due, connection closed";
    return nullptr;
  }
  if (!ack(nr)) return nullptr;
  std::string why;
  // The ASDU starts after the 6-octet APCI, so its length is n - 6.
  auto asdu = TIEC_ASDUt::Create(p, n, 6, static_cast<int>(n) - 6, prm, &why);
  if (!asdu) {
    fault = "IEC 104: malformed ASDU (" + why + "), connection closed";
    return nullptr;
  }
  // t2 runs from the first received I-frame not yet acknowledged; later ones do not restart it.
  if (GetW() == 0) t2_AckReseiveI.Start();
  // V(R) advances only for an accepted ASDU; a rejected one closes the connection instead.
  SeqNumInc(Fvr);
  return asdu;
}

// A full window refuses the ASDU before the frame is built, and a frame that encodes to zero
// octets is discarded.
bool TSubj104::SendBufPutASDU(const TIEC_ASDUt& asdu) {
  if (s_APDUBuf.Full()) return false;
  auto apdu = std::make_unique<T104APDU>(asdu);
  if (apdu->lenData == 0) return false;
  return s_APDUBuf.Put1(std::move(apdu));
}

bool TSubj104::SendUCommand1(U_Func func, UActCon actcon) {
  if (TraceOn()) Trace(" before FormUCommand ");
  if (func == U_Func::U_TESTFR) flag.Op(FSet, bsb_DoTESTFR);
  return SendToSocket(T104APDU::MakeU(func, actcon));
}

bool TSubj104::SendSCommand1(int vr) {
  if (!SendToSocket(T104APDU::MakeS(vr))) return false;
  // FVrAck moves only when the S-frame was written, so w returns to zero only after a real
  // acknowledgement.
  FVrAck = vr;
  return true;
}

bool TSubj104::SendICommand(T104APDU& apdu) {
  // N(S) and N(R) are stamped at send time rather than at queueing; a failed write leaves V(S)
  // unchanged.
  apdu.SetIControl(Fvs, Fvr);
  Last_Send_I = MonoMs();
  if (!SendToSocket(apdu)) return false;
  apdu.SentMs = Last_Send_I;
  // t1 starts only when this frame is the first unacknowledged one; later frames leave it running
  // from the oldest.
  if (((Fvs - Ack) & kSeqMask) == 0) t1_Response.Start(apdu.SentMs);
  SeqNumInc(Fvs);
  k = (Fvs - Ack) & kSeqMask;
  // Each I-frame carries N(R) = V(R) and so acknowledges all receipts, which resets w.
  FVrAck = Fvr;
  return true;
}

void TSubj104::SendQueued() {
  while (GetStartDT() && isConnect() && !s_APDUBuf.AllSended()) {
    T104APDU* apdu = s_APDUBuf.GetToSend();
    if (apdu == nullptr) break;
    if (!SendICommand(*apdu)) {
      // The frame was counted as handed out; a carrier that cannot take it is dropped
      // rather than leaving a gap in the sequence.
      Fault("IEC 104: I-frame could not be sent, connection closed");
      StopConnect();
      break;
    }
  }
}

void TSubj104::ConnectService() {
  try {
    // A disconnect flagged with bsb_CallDoDisconnect is carried out first, so the steps below see
    // cleared state.
    if (flag.Op(FYes, bsb_CallDoDisconnect)) DoOnDisconnect();
  } catch (...) {
  }
  const int t0 = settings_ ? settings_->t0_seconds : 30;
  // With t0 30, more than 30000 ms since the last read or the bind raises Must_disconnect; this
  // step does not close the connection itself.
  if (MonoMs() - Last_date_time_104Server > static_cast<int64_t>(t0) * 1000) Must_disconnect = true;
  if (!isConnect()) return;
  try {
    const int w = GetW();
    // An S-frame goes out once w reaches wMax or t2 runs out; with wMax 8, the eighth
    // unacknowledged I-frame triggers it.
    if (w > 0 && (w >= prm.wMax || t2_AckReseiveI.CheckExpire(prm.t2, 2))) SendSCommand1(Fvr);
  } catch (...) {
  }
  try {
    if (t3_TestSending.CheckExpire(prm.t3, 2)) {
      // A TESTFR act starts t1_Test only when none is pending, so repeated tests do not push back
      // the first deadline. t3 restarts after every attempt, even a failed one.
      if (SendUCommand1(U_Func::U_TESTFR, UActCon::UACT) && !testfr_pending_) {
        testfr_pending_ = true;
        t1_Test.Start();
      }
      t3_TestSending.Start();
    }
  } catch (...) {
  }
  if (flag.Op(FYes, bsb_ERRSEQAPDU)) {
    StopConnect();
    return;
  }
  try {
    const bool i_late = Unacked() > 0 && t1_Response.Started() && t1_Response.CheckExpire(prm.t1, 2);
    const bool test_late = testfr_pending_ && t1_Test.CheckExpire(prm.t1, 2);
    if (i_late || test_late) {
      Fault(i_late ? "IEC 104: t1 ran out on an unacknowledged I-frame, connection closed"
                   : "IEC 104: t1 ran out on an unanswered TESTFR act, connection closed");
      StopConnect();
      return;
    }
  } catch (...) {
  }
  try {
    // The queue is flushed last, after the checks above have had their chance to close the
    // connection.
    SendQueued();
  } catch (...) {
  }
}

// ---- T104Server ----

void T104Server::SetSocket(std::shared_ptr<I104Carrier> socket) {
  // nullptr unbinds the socket but keeps the previous FIpPort and FPeerAddress.
  socketRemote_ = std::move(socket);
  if (socketRemote_) {
    FIpPort = FormatIpPort(socketRemote_->RemoteAddress(), socketRemote_->RemotePort());
    FPeerAddress = socketRemote_->RemoteAddress();
  }
}

bool T104Server::isConnect() const {
  // The socket is tested before the link, matching the order carrier() uses.
  if (socketRemote_) return socketRemote_->IsConnected();
  if (opros_dev_th) return opros_dev_th->IsConnected();
  return false;
}

bool T104Server::SendToSocket(const T104APDU& apdu) {
  if (!isConnect()) return false;
  bool sent = false;
  // lenData is clamped to 0..kCapacity before the octets are read; a write that throws counts as
  // not sent.
  const size_t n = static_cast<size_t>(std::clamp(apdu.lenData, 0, T104APDU::kCapacity));
  try {
    sent = carrier()->Write(std::string_view(reinterpret_cast<const char*>(apdu.Data.data()), n));
    if (n > 0) LogExchange("transmit: ", apdu.Data.data(), n);
    if (TraceOn()) Trace(" T104Server.SendToSocket " + BufToHexStr(apdu.Data.data(), n));
  } catch (...) {
  }
  // t1 runs from the oldest unacknowledged I-frame (SendICommand) and from a pending TESTFR
  // act, not from every frame written.
  return sent;
}

void T104Server::StopConnect() {
  try {
    // State is cleared before the carrier closes, so it is reset even if Close throws. A Close
    // error is written to the service log.
    DoOnDisconnect();
  } catch (...) {
  }
  if (I104Carrier* c = carrier()) {
    try {
      c->Close();
    } catch (const std::exception& e) {
      Write_log(std::string(" Ошибка socketRemote.Close() ") + e.what(), "log_service.txt");
    } catch (...) {
      Write_log(" Ошибка socketRemote.Close() ", "log_service.txt");
    }
  }
}

void T104Server::LogExchange(std::string_view prefix, const uint8_t* p, size_t n) {
  // Dumps are written only for a socket carrier with exchange logging on, one file per peer
  // address.
  if (!settings_ || !settings_->exchange_log || !socketRemote_) return;
  Write_log(HexWithBlanks(prefix, p, n), "IEC_104_serv_" + socketRemote_->RemoteAddress() + ".txt");
}

}  // namespace tamrel
