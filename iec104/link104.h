// One IEC 60870-5-104 connection seen from the controlled station: the APCI of every frame,
// the cut of the received byte stream into APDUs, the send and receive sequence numbers,
// acknowledgement with k and w, the timers t0..t3 (monotonic clock), STARTDT/STOPDT/TESTFR
// and the periodic service step that sends S-frames, test frames and queued I-frames.
//
// A connection runs on a carrier: an accepted TCP connection of the listening socket or the
// outgoing IEC 104 link. Only reading, writing, closing and the connection test differ
// between the two; they are the carrier's. Everything here runs on the main loop.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/datetime.h"
#include "core/log_rate.h"
#include "core/utils.h"
#include "iec104/apdu.h"
#include "iec104/asdu.h"
#include "iec104/prmn.h"

namespace tamrel {

// What carries the octets of one connection.
class I104Carrier {
 public:
  virtual ~I104Carrier() = default;
  // The connection is up.
  virtual bool IsConnected() const = 0;
  // Sends (or queues for sending) every octet; false when they cannot go out.
  virtual bool Write(std::string_view bytes) = 0;
  // Drops the connection (a socket is closed; the outgoing link drops its TCP connection).
  virtual void Close() = 0;
  // Dotted IPv4 address of the peer ("Client_iec_104" on the outgoing link) and its port.
  virtual std::string RemoteAddress() const = 0;
  virtual int RemotePort() const = 0;
  // True for the outgoing IEC 104 link.
  virtual bool IsReverseLink() const = 0;
  // Octets written and not yet sent by the outgoing link (for its debug trace).
  virtual std::string PendingText() const { return {}; }
};

// Settings the link layer reads at run time (shared by every connection of the server).
struct T104LinkSettings {
  int t0_seconds = 30;          // IEC104_t0: silence after which the connection is dropped
  bool exchange_log = false;    // IEC104_exchange_log: hex dumps in "IEC_104_serv_<addr>.txt"
  bool save_log = false;        // SaveLogFlag: debug traces
};

// Connection state bits.
enum TBit104Subj : int {
  bsb_SOCK_EMPTY = 0,
  bsb_SOCK_SERVICE = 1,
  bsb_PROC_OPROS = 2,
  bsb_STARTDT_Want = 3,
  bsb_STARTDT_Act = 4,
  bsb_STARTDT_Ok = 5,
  bsb_ERRSEQAPDU = 6,
  bsb_DoTESTFR = 7,
  bsb_ClearValid = 8,
  bsb_CallDoDisconnect = 9,
};

class TFl104Subj : public TFLAG {
 public:
  using TFLAG::TFLAG;
  bool Op(TFlagOperation op, TBit104Subj bit) { return Operation(op, static_cast<int>(bit)); }
};

// " ""addr=port"" ": the peer as the service log writes it.
std::string FormatIpPort(std::string_view address, int port);

class TSubj104 {
 public:
  // Reports a fault of the link (a line for "iec104_log.txt").
  using FaultLog = std::function<void(const std::string&)>;
  // Gets every ASDU of an accepted I-frame, in arrival order.
  using AsduSink = std::function<void(std::unique_ptr<TIEC_ASDUt>)>;

  TSubj104(const TPrmn& prm, const T104LinkSettings* settings);
  virtual ~TSubj104() = default;
  TSubj104(const TSubj104&) = delete;
  TSubj104& operator=(const TSubj104&) = delete;

  // The connection test, sending one frame, and dropping the connection.
  virtual bool isConnect() const = 0;
  virtual bool SendToSocket(const T104APDU& apdu) = 0;
  virtual void StopConnect() = 0;

  // A carrier was bound: counters 0, state bits cleared, queues emptied, t3 started.
  void DoOnConnect();
  // The carrier went away: state bits cleared (bsb_ClearValid set), queues emptied.
  void DoOnDisconnect();

  // Reads received octets: cuts them into APDUs, carrying a partial one to the next read, and
  // interprets each as it is cut; the ASDUs of accepted I-frames go to `sink`. A framing
  // fault, a sequence fault or a malformed ASDU drops the connection (StopConnect) and is
  // reported to the fault log.
  void Receive(std::string_view bytes, const AsduSink& sink);
  // Interprets one whole APDU; the ASDU of an accepted I-frame or nullptr. Sets `fault` with
  // the reason when the connection has to be dropped.
  std::unique_ptr<TIEC_ASDUt> RaspakAPDU(const uint8_t* apdu, size_t n, std::string& fault);

  // Queues an I-frame for the ASDU; false when the send window is full or the frame could not
  // be built.
  bool SendBufPutASDU(const TIEC_ASDUt& asdu);
  // The periodic step: t0, S-frames (w, t2), TESTFR (t3), t1 and the queued I-frames.
  void ConnectService();
  // Sends queued I-frames within the window while data transfer is started.
  void SendQueued();

  bool SendUCommand1(U_Func func, UActCon actcon);
  bool SendSCommand1(int vr);

  int GetW() const { return SeqNumDiff(Fvr, FVrAck); }
  bool GetStartDT() const { return (flag.fln >> bsb_STARTDT_Ok) & 1; }
  const TPrmn& GetPprm() const { return prm; }
  // Frames queued and not acknowledged (sent or not).
  int Queued() const { return s_APDUBuf.Count(); }
  bool SendQueueFull() const { return s_APDUBuf.Full(); }
  // Frames sent and not acknowledged.
  int Unacked() const { return s_APDUBuf.Send(); }
  // Whole, well-formed frames received on this connection since it was bound.
  uint64_t FramesReceived() const { return frames_received_; }

  void SetFaultLog(FaultLog log) { fault_log_ = std::move(log); }

  // ---- state, as the connection keeps it ----
  int k = 0;            // sent I-frames not yet acknowledged
  int Fvs = 0;          // V(S)
  int Fvr = 0;          // V(R)
  int FVrAck = 0;       // V(R) last sent to the master
  int Ack = 0;          // last N(R) received
  TTimeCheckPause t1_Response;     // from the send of the oldest unacknowledged I-frame
  TTimeCheckPause t1_Test;         // unanswered TESTFR act
  TTimeCheckPause t2_AckReseiveI;  // from the first accepted I-frame not yet acknowledged
  TTimeCheckPause t3_TestSending;  // last read
  std::string FIpPort;
  std::string FPeerAddress;  // the peer's address alone: the key of its bounded fault lines
  TFl104Subj flag;
  TPrmn prm;
  TBufferAPDU s_APDUBuf;
  int64_t Last_date_time_104Server = 0;  // monotonic ms of the last read (and of the bind)
  int64_t Last_Send_I = 0;               // monotonic ms of the last I-frame sent
  bool Must_disconnect = false;

 protected:
  // A frame for the exchange log ("receive: " / "transmit: ") of a socket carrier.
  virtual void LogExchange(std::string_view prefix, const uint8_t* p, size_t n) {
    (void)prefix, (void)p, (void)n;
  }
  // The connection runs over the outgoing link (its debug traces go to "clent_104.txt").
  virtual bool OnReverseLink() const { return false; }
  virtual std::string PendingText() const { return {}; }
  // A debug trace line of the outgoing link when SaveLogFlag is on.
  bool TraceOn() const { return settings_ && settings_->save_log && OnReverseLink(); }
  void Trace(std::string_view text) const;
  void Fault(const std::string& text);
  bool SendICommand(T104APDU& apdu);

  const T104LinkSettings* settings_;
  TApduCutter cutter_;
  bool testfr_pending_ = false;
  uint64_t frames_received_ = 0;
  FaultLog fault_log_;
  LogRateLimit fault_rate_;  // a peer's repeated faults: a line a second
};

// The server side of a connection: runs on a socket carrier or on the outgoing link.
class T104Server : public TSubj104 {
 public:
  using TSubj104::TSubj104;

  // Binds a socket carrier (FIpPort from its peer); nullptr unbinds it.
  void SetSocket(std::shared_ptr<I104Carrier> socket);
  // Binds the outgoing link.
  void SetLink(std::shared_ptr<I104Carrier> link) { opros_dev_th = std::move(link); }

  bool isConnect() const override;
  bool SendToSocket(const T104APDU& apdu) override;
  void StopConnect() override;

  const std::shared_ptr<I104Carrier>& socketRemote() const { return socketRemote_; }
  const std::shared_ptr<I104Carrier>& link() const { return opros_dev_th; }
  // The carrier in use: the socket, else the outgoing link.
  I104Carrier* carrier() const {
    return socketRemote_ ? socketRemote_.get() : opros_dev_th.get();
  }

 protected:
  void LogExchange(std::string_view prefix, const uint8_t* p, size_t n) override;
  bool OnReverseLink() const override { return !socketRemote_ && opros_dev_th; }
  std::string PendingText() const override { return opros_dev_th ? opros_dev_th->PendingText() : std::string(); }

 private:
  std::shared_ptr<I104Carrier> socketRemote_;
  std::shared_ptr<I104Carrier> opros_dev_th;
};

}  // namespace tamrel
