// The link layer of an IEC 101 unbalanced secondary station (TIEC101): it takes the master's
// frames out of the received octets, answers every good request addressed to it with one
// reply (the function-code table, the choice of reply in Work, the class 1 / class 2 data
// rules, the background scan), and keeps the frame-count bit: a request that repeats the
// last one (FCV set, FCB unchanged) gets the last reply again, nothing is parsed or executed
// a second time.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/datetime.h"
#include "iec101/asdu101.h"
#include "iec101/ft12.h"
#include "iec101/points101.h"
#include "iec101/replies101.h"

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

  // Receive side.
  void ReceivePut(const uint8_t* buf, size_t len) { rx_.ReceivePut(buf, len); }
  // Takes out at most one frame and checks it (structure, checksum, link address, and the
  // least length of an ASDU and of a command); true for a good frame.
  bool ReceiveGetKadr(const TIecDevice& pdev);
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

  // Link state.
  bool end_of_set_channel = false;  // an end of initialisation is owed
  bool Opros_100 = false;           // an interrogation's confirmation is owed
  int opros_cause = kCotActCon;     // cause of that confirmation
  bool acd_tx = false;              // the request being answered asks for class 1
  TDateTime begin_time_101 = 0;     // last reset of the remote link
  uint8_t byte_C = 0;               // control octet (of a variable frame: its function code)

 private:
  void Interrogation(const TIEC_ASDU& asdu, const TIecDevice& pdev);
  void ClassRequest(int f, const TIecDevice& pdev);
  // End of initialisation or interrogation confirmation, when one is owed.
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
};

}  // namespace tamrel::iec101
