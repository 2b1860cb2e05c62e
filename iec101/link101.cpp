#include "iec101/link101.h"

namespace tamrel::iec101 {

namespace {

// Function codes of the requests.
constexpr int kFcResetLink = 0;
constexpr int kFcUserDataConfirm = 3;
constexpr int kFcUserDataNoReply = 4;
constexpr int kFcClass1 = 10;
constexpr int kFcClass2 = 11;

// The fixed reply to a class 2 request while class 1 data waits: ACD set, function 9.
constexpr uint8_t kCtrlNoClass2Acd = 0x29;
// The link ACK (function 0).
constexpr uint8_t kCtrlAck = 0x00;

}  // namespace

TIEC101::TIEC101(TPoints101& points) : points_(points) {
  // InitFcTable.
  const TFcEntry table[9] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {9, 11},
                             {8, 0}, {10, 9}, {11, 9}, {4, 0}};
  for (int i = 0; i < 9; ++i) fcw[static_cast<size_t>(i + 1)] = table[i];
}

int TIEC101::FindFcIndex(int fc) const {
  for (int i = 1; i <= 9; ++i)
    if (fcw[static_cast<size_t>(i)].request == fc) return i;
  return 0;
}

void TIEC101::FormKadr1(int fc_send, const TIecDevice& pdev) {
  const int i = FindFcIndex(fc_send);
  if (i == 0) return;
  FormKadr1_by_fc(static_cast<uint8_t>(fcw[static_cast<size_t>(i)].reply), pdev);
}

void TIEC101::FormKadr1_by_fc(uint8_t control, const TIecDevice& pdev) {
  TxBuf = FixedFrame(control, pdev.LinkAddress, pdev.LinkWidth());
}

void TIEC101::SetBaud(int baud) { silence_.SetBaud(baud); }

bool TIEC101::ReceivePut(const uint8_t* buf, size_t len, int64_t arrival_us) {
  const bool dropped = len > 0 && silence_.Ends(arrival_us, rx_.Pending() > 0);
  if (dropped) rx_.DropPartial();
  rx_.ReceivePut(buf, len);
  return dropped;
}

bool TIEC101::TakeRequest(const TIecDevice& pdev,
                          const std::function<void(const std::string&)>& log) {
  bool good = false;
  for (;;) {
    if (ReceiveGetKadr(pdev)) {
      if (good && log) log("**** Запрос пропущен: за ним в том же чтении следующий");
      good = true;
      continue;
    }
    if (last_error_.empty()) break;
    if (log) log(last_error_);
  }
  return good;
}

bool TIEC101::ReceiveGetKadr(const TIecDevice& pdev) {
  const Ft12Rules rules{pdev.LinkAddress, pdev.LinkWidth(), pdev.MinUserDataLength()};
  switch (rx_.ReceiveGetKadr(rules)) {
    case TFt12Assembler::Take::None:
      last_error_.clear();
      return false;
    case TFt12Assembler::Take::Bad:
      last_error_ = rx_.Last_error_st();
      return false;
    case TFt12Assembler::Take::Good:
      break;
  }
  const std::vector<uint8_t>& f = rx_.RxBuf2();
  if (f[0] == kVarStart) {
    // A command must carry its object address and command octet.
    const size_t type_at = 5 + static_cast<size_t>(pdev.LinkWidth());
    const int type = f[type_at];
    const size_t objects = f.size() - 2 - (type_at + 2 + static_cast<size_t>(pdev.CotWidth()) +
                                           static_cast<size_t>(pdev.CaWidth()));
    if ((type == kC_SC_NA || type == kC_DC_NA) &&
        objects < static_cast<size_t>(pdev.IoaWidth() + 1)) {
      last_error_ = std::string(kErrFormat);
      return false;
    }
  }
  // A secondary station's frame (a reply, or the echo of one on a two-wire line) is no
  // request: answering it would start an endless exchange.
  if ((FrameControl(f) & kPrm) == 0) {
    last_error_ = std::string(kErrNotRequest);
    return false;
  }
  last_error_.clear();
  byte_C = FrameControl(f);
  fcb_now = (byte_C & kFcbAcd) != 0;
  return true;
}

void TIEC101::Reply(const TIecDevice& pdev, TASDUBuf& r_asduBuf) {
  repetition = false;
  const std::vector<uint8_t>& f = rx_.RxBuf2();
  const uint8_t c = FrameControl(f);
  const bool fcv = (c & kFcvDfc) != 0;
  fcb_now = (c & kFcbAcd) != 0;
  if (fcv && have_fcb_ && fcb_now == fcb_old && !last_reply_.empty()) {
    repetition = true;
    TxBuf = last_reply_;
    SetAcd();
    return;
  }
  Work(pdev, r_asduBuf);
  if (f[0] == kFixedStart && FunctionCode(c) == kFcResetLink) {
    // After a reset the next request with FCV set is a new one, whatever its FCB.
    have_fcb_ = false;
    last_reply_.clear();
  } else if (fcv) {
    fcb_old = fcb_now;
    have_fcb_ = true;
    last_reply_ = TxBuf;
  }
}

void TIEC101::Work(const TIecDevice& pdev, TASDUBuf& r_asduBuf) {
  TxBuf.clear();
  const std::vector<uint8_t>& f = rx_.RxBuf2();
  const int fc = FunctionCode(FrameControl(f));
  if ((fl101 & kFlFrameTaken) && f[0] == kVarStart) {
    byte_C = static_cast<uint8_t>(fc);
    if (auto a = RaspakKadrASDU(f, pdev)) r_asduBuf.Put(std::move(a));
  }
  std::unique_ptr<TIEC_ASDU> asdu;
  if (r_asduBuf.Get(asdu)) {
    switch (asdu->TypeIdent) {
      case kC_IC_NA:
        Interrogation(*asdu, pdev);
        break;
      case kC_SC_NA:
      case kC_DC_NA: {
        TCommandReply r = RaspakKadrTU(*asdu, points_, pdev);
        Owe(std::move(r.confirmation));
        if (r.exec_ntx > 0) {
          exec_addr_tu = r.exec_addr_tu;
          exec_ntx = r.exec_ntx;
          exec_tu_value = std::move(r.exec_tu_value);
          last_owed_is_exec_ = true;
        }
        if (fc == kFcUserDataConfirm) FormAck(pdev);
        break;
      }
      default:
        // A control-direction type the station does not handle (a read, a set-point, a clock
        // synchronisation, a private type) comes back with cause 44 as class 1 data; data of
        // the monitor direction is confirmed on the link only.
        if (asdu->TypeIdent >= 45) {
          Owe(MirrorAsdu(*asdu, kCotNegative | kCotUnknownType));
          if (fc == kFcUserDataConfirm) FormAck(pdev);
        } else if (fc == kFcUserDataConfirm) {
          FormKadr1(fc, pdev);
        }
        break;
    }
  } else if (f[0] == kFixedStart) {
    if (fc == kFcClass1 || fc == kFcClass2) {
      ClassRequest(fc, pdev);
    } else if (FindFcIndex(fc) > 0) {
      FormKadr1(fc, pdev);
      if (fc == kFcResetLink) {
        // The end of initialisation is owed as class 1 data.
        end_of_set_channel = true;
        begin_time_101 = Now();
      }
    }
  }
  // A request that expects no reply gets none.
  if (fc == kFcUserDataNoReply) TxBuf.clear();
  SetAcd();
}

void TIEC101::SetAcd() {
  if (!TxBuf.empty()) SetControlBit(TxBuf, kFcbAcd, Class1Owed());
}

void TIEC101::CommandDone(bool done) {
  if (!done && last_owed_is_exec_ && !confirmations_.empty())
    confirmations_.back().cause |= kCotNegative;
  last_owed_is_exec_ = false;
}

void TIEC101::Owe(TOwedAsdu a) {
  last_owed_is_exec_ = false;
  // A master that sends user data and never polls: its oldest confirmations go.
  if (confirmations_.size() >= kMaxConfirmationsOwed) {
    confirmations_.pop_front();
    ++dropped_confirmations_;
  }
  confirmations_.push_back(std::move(a));
}

void TIEC101::FormAck(const TIecDevice& pdev) {
  FormKadr1_by_fc(kCtrlAck, pdev);
  // No room for further confirmations: the master is told to send no more user data.
  if (confirmations_.size() >= kMaxConfirmationsOwed) SetControlBit(TxBuf, kFcvDfc, true);
}

bool TIEC101::Class1Owed() const {
  if (end_of_set_channel || !confirmations_.empty()) return true;
  if (!only_class_1) return false;
  std::lock_guard<std::mutex> g(points_.mu);
  return points_.new_data;
}

void TIEC101::Interrogation(const TIEC_ASDU& asdu, const TIecDevice& pdev) {
  const int cause = asdu.COT & 0x3F;
  const int test = asdu.COT & kCotTest;
  const int ioa = asdu.lenData >= pdev.IoaWidth() ? GetIoa(asdu.Data1.data(), pdev) : 0;
  const int qoi = asdu.lenData > pdev.IoaWidth() ? asdu.Data1[static_cast<size_t>(pdev.IoaWidth())] : 20;
  // The replies carry the station's own common address (also to a broadcast) and go back to
  // the interrogation's originator.
  auto confirm = [&](int cot) {
    Owe(Object0Asdu(pdev, kC_IC_NA, cot | test, qoi, asdu.Originator));
  };
  const int con = cause == kCotDeact ? kCotDeactCon : kCotActCon;
  if ((cause == kCotAct || cause == kCotDeact) && asdu.LinkAddress != pdev.StationCommonAddress() &&
      asdu.LinkAddress != pdev.BroadcastCommonAddress()) {
    Owe(MirrorAsdu(asdu, kCotNegative | kCotUnknownCa));
  } else if ((cause == kCotAct || cause == kCotDeact) && ioa != 0) {
    confirm(kCotNegative | kCotUnknownIoa);
  } else if ((cause == kCotAct || cause == kCotDeact) && qoi >= 21 && qoi <= 36) {
    // No groups are configured: a group interrogation is refused and gets no data.
    confirm(kCotNegative | con);
  } else if (cause == kCotAct && test) {
    // An interrogation marked as a test is confirmed and terminated, with no data.
    confirm(kCotActCon);
    confirm(kCotActTerm);
  } else if (cause == kCotAct) {
    Set_opros();
    {
      std::lock_guard<std::mutex> g(points_.mu);
      points_.opros_term_owed = true;
      points_.opros_originator = asdu.Originator;
    }
    confirm(kCotActCon);
    last_opros_ms_ = last_background_ms_ = MonoMs();
  } else if (cause == kCotDeact) {
    confirm(kCotDeactCon);
    if (!test) EndInterrogation();
  } else {
    confirm(kCotNegative | kCotUnknownCause);
  }
  if (FunctionCode(byte_C) == kFcUserDataConfirm) FormAck(pdev);
}

void TIEC101::EndInterrogation() {
  std::lock_guard<std::mutex> g(points_.mu);
  points_.ClearOpros();
  points_.opros_term_owed = false;
  points_.RecomputeNewData();
}

void TIEC101::Set_opros() {
  std::lock_guard<std::mutex> g(points_.mu);
  points_.MarkOpros();
}

void TIEC101::Set_background_scan() {
  {
    std::lock_guard<std::mutex> g(points_.mu);
    points_.MarkBackgroundScan();
  }
  last_background_ms_ = MonoMs();
}

bool TIEC101::OwedConfirmation(const TIecDevice& pdev) {
  if (end_of_set_channel) {
    end_of_set_channel = false;
    TxBuf = FormKadr2(pdev, kM_EI_NA, kCotInit, 2);
    return true;
  }
  if (confirmations_.empty()) return false;
  const TOwedAsdu a = std::move(confirmations_.front());
  confirmations_.pop_front();
  if (confirmations_.empty()) last_owed_is_exec_ = false;
  // The spell of dropped confirmations is over once there is room again.
  lost_confirmations += dropped_confirmations_;
  dropped_confirmations_ = 0;
  TxBuf = a.Frame(pdev, kCtrlUserData);
  return true;
}

bool TIEC101::DataReply(const TIecDevice& pdev) {
  const uint8_t control = kCtrlUserData;
  Max_kol_signals_in_packet_t = ClampObjectLimit(Max_kol_signals_in_packet_t, Without_Timestamp);
  bool built;
  {
    std::lock_guard<std::mutex> g(points_.mu);
    if (points_.opros_term_owed && !points_.AnyOpros()) {
      TxBuf = FormKadr2(pdev, kC_IC_NA, kCotActTerm, 20, control, points_.opros_originator);
      points_.opros_term_owed = false;
      built = true;
    } else {
      built = FormKadr_with_data(points_, pdev, Without_Timestamp, Max_kol_signals_in_packet_t,
                                 control, TxBuf);
    }
    points_.RecomputeNewData();
    lost_events += points_.events.TakeLossReport();
  }
  return built;
}

void TIEC101::ClassRequest(int f, const TIecDevice& pdev) {
  acd_tx = f == kFcClass1;
  bool owed;
  {
    std::lock_guard<std::mutex> g(points_.mu);
    owed = points_.new_data;
  }
  if (owed) {
    if (f == kFcClass2 && only_class_1) {
      if (!end_of_set_channel && confirmations_.empty()) FormKadr1_by_fc(kCtrlNoClass2Acd, pdev);
      else OwedConfirmation(pdev);
    } else if (!OwedConfirmation(pdev) && !DataReply(pdev)) {
      FormKadr1(f, pdev);
    }
    return;
  }
  if (OwedConfirmation(pdev)) return;
  FormKadr1(f, pdev);
  const int64_t now = MonoMs();
  if ((!last_opros_ms_ || now - *last_opros_ms_ > kOprosQuietMs) &&
      (!last_background_ms_ || now - *last_background_ms_ > kBackgroundPeriodMs))
    Set_background_scan();
}

}  // namespace tamrel::iec101
