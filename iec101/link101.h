// The link layer of an IEC 101 unbalanced secondary station (TIEC101): it takes the master's
// frames out of the received octets, answers a good request addressed to it with one reply
// (the function-code table, the choice of reply in Work, the class 1 / class 2 data rules,
// the background scan), and keeps the frame-count bit: a request that repeats the last one
// (FCV set, FCB unchanged) gets the last reply again, nothing is parsed or executed a second
// time.
//
// Every reply has ACD set while class 1 data is owed after it, the fixed replies included.
// User data sent with SEND/CONFIRM is answered by the link ACK alone; the confirmations of
// commands and interrogations wait in a queue of class 1 data, one per received ASDU, and go
// out at the following class requests. A frame in assembly is dropped when the line falls
// silent in it, and of several requests found at once only the last is answered: the master
// waits for one reply.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/datetime.h"
#include "iec101/asdu101.h"
#include "iec101/ft12.h"
#include "iec101/points101.h"
#include "iec101/replies101.h"
#include "platform/frame_silence.h"

namespace tamrel::iec101 {

// One entry of the function-code table: request function code -> reply function code.
struct TFcEntry {
  int request = 0;
  int reply = 0;
};

class TIEC101 {
 public:
  // Bits of fl101.
  static constexpr unsigned kFlStarted = 1u << 0;
  static constexpr unsigned kFlFrameTaken = 1u << 3;

  // Seconds without interrogation and without background scan after which an idle class
  // request starts a background scan.
  static constexpr int64_t kOprosQuietMs = 30 * 1000;
  static constexpr int64_t kBackgroundPeriodMs = 600 * 1000;

  explicit TIEC101(TPoints101& points);

  // An arrival time that is not known: the silence rule does not apply.
  static constexpr int64_t kNoArrival = platform::FrameSilence::kNoArrival;

  // The line's rate, which sets the silence that ends a frame in assembly: 32 character
  // times of 11 bits, at least 50 ms (default 9600 baud).
  void SetBaud(int baud);
  // Receive side: octets that arrived together at arrival_us (monotonic µs). A frame in
  // assembly whose last octet came longer than the silence before them is dropped first;
  // true when that happened.
  bool ReceivePut(const uint8_t* buf, size_t len, int64_t arrival_us = kNoArrival);
  // Takes out at most one frame and checks it (structure, checksum, link address, PRM set,
  // and the least length of an ASDU and of a command); true for a good frame.
  bool ReceiveGetKadr(const TIecDevice& pdev);
  // Takes out every complete frame; true when a good one was among them, the last of which
  // is then the frame to answer. `log` gets the reason of each refused frame and a line for
  // each good one passed over.
  bool TakeRequest(const TIecDevice& pdev, const std::function<void(const std::string&)>& log);
  void SetReseiveKadr() { fl101 |= kFlFrameTaken; }
  const std::vector<uint8_t>& RxBuf2() const { return rx_.RxBuf2(); }
  const std::string& Last_error_st() const { return last_error_; }
  // Frames still waiting in the assembly buffer (to be taken by the next call).
  bool FramePending() const { return rx_.Pending() > 0; }

  // Builds the reply to the frame just taken into TxBuf (empty: no reply). A repetition is
  // answered with the stored last reply; everything else goes through Work.
  void Reply(const TIecDevice& pdev, TASDUBuf& r_asduBuf);
  // The choice of reply for a new request.
  void Work(const TIecDevice& pdev, TASDUBuf& r_asduBuf);

  // Index of the table entry for a request function code, 0 when none.
  int FindFcIndex(int fc) const;
  // Fixed reply for a request function code (its table entry) / with the control octet given.
  void FormKadr1(int fc_send, const TIecDevice& pdev);
  void FormKadr1_by_fc(uint8_t control, const TIecDevice& pdev);

  // Every point owed to the interrogation / to a background scan.
  void Set_opros();
  void Set_background_scan();
  // Class 1 data is owed: the end of initialisation, a confirmation, or (serving data in
  // class 1 only) any data.
  bool Class1Owed() const;
  // Confirmations waiting for a class request.
  size_t ConfirmationsOwed() const { return confirmations_.size(); }

  // Set by the channel start.
  bool only_class_1 = true;
  bool Without_Timestamp = false;
  int Max_kol_signals_in_packet_t = 0;

  // State the channel reads.
  unsigned fl101 = 0;
  std::vector<uint8_t> TxBuf;  // the reply; TxLenkd() octets
  size_t TxLenkd() const { return TxBuf.size(); }
  bool repetition = false;     // the last Reply answered a repetition
  bool fcb_now = false;        // FCB of the request being answered
  bool fcb_old = false;        // FCB of the last accepted request with FCV set
  // An executed command waiting for its hand-off to the command entry.
  int exec_addr_tu = 0;
  int exec_ntx = 0;
  std::string exec_tu_value;
  // The hand-off's outcome: a command the command entry did not carry out gets a negative
  // confirmation (its confirmation still waits as class 1 data).
  void CommandDone(bool done);

  // Events an overflow of the event queue dropped, and confirmations dropped beyond their
  // bound, for the channel's log lines (taken by it).
  size_t lost_events = 0;
  size_t lost_confirmations = 0;

  // Link state.
  bool end_of_set_channel = false;  // an end of initialisation is owed
  bool acd_tx = false;              // the request being answered asks for class 1
  TDateTime begin_time_101 = 0;     // last reset of the remote link
  uint8_t byte_C = 0;               // control octet (of a variable frame: its function code)

 private:
  void Interrogation(const TIEC_ASDU& asdu, const TIecDevice& pdev);
  // A deactivation ends the interrogation: its data and its termination are no longer owed.
  void EndInterrogation();
  void ClassRequest(int f, const TIecDevice& pdev);
  // The link ACK to user data sent with SEND/CONFIRM.
  void FormAck(const TIecDevice& pdev);
  // ACD of the reply in TxBuf: set while class 1 data is still owed after it.
  void SetAcd();
  // Queues a confirmation as class 1 data.
  void Owe(TOwedAsdu a);
  static constexpr size_t kMaxConfirmationsOwed = 256;
  // End of initialisation or the oldest confirmation, when one is owed.
  bool OwedConfirmation(const TIecDevice& pdev);
  // Interrogation termination or a data frame; false when nothing is owed.
  bool DataReply(const TIecDevice& pdev);

  TPoints101& points_;
  TFt12Assembler rx_;
  std::string last_error_;
  std::array<TFcEntry, 10> fcw{};  // entries 1..9
  bool have_fcb_ = false;          // an FCV request was accepted since creation or reset
  std::vector<uint8_t> last_reply_;
  // Monotonic times of the last interrogation and background scan (none at creation).
  std::optional<int64_t> last_opros_ms_;
  std::optional<int64_t> last_background_ms_;
  std::deque<TOwedAsdu> confirmations_;
  bool last_owed_is_exec_ = false;  // the newest confirmation is that of exec_ntx's command
  size_t dropped_confirmations_ = 0;  // in the current spell
  platform::FrameSilence silence_;
};

}  // namespace tamrel::iec101
