/*
 * Builds and reads IEC 104 APDUs as raw octets. A received unit is copied whole, and an outgoing
 * I-frame is laid out from an ASDU with a zero control field that SetIControl fills at send time;
 * S- and U-frames come ready to send. TBufferAPDU owns its APDUs and keeps two indices: indAdd is
 * the next free slot and indSend the next entry to hand out. Freeing always starts at the front
 * and shifts the rest down. TApduCutter carries a partial APDU in data_reserv_ from one Feed call
 * to the next.
 */
#include "iec104/apdu.h"

#include <algorithm>
#include <cstring>

#include "core/utils.h"

namespace tamrel {

uint8_t UFrameCode(U_Func func, UActCon actcon) {
  const bool con = actcon == UActCon::UCON;
  switch (func) {
    case U_Func::U_STARTDT: return con ? 0x0B : 0x07;
    case U_Func::U_STOPDT: return con ? 0x23 : 0x13;
    case U_Func::U_TESTFR: return con ? 0x83 : 0x43;
  }
  // Reached only by a func outside the three cases: 03h, the bare U-format bits.
  return 0x03;
}

T104APDU::T104APDU(const uint8_t* pData, size_t BufLen, int ind_t, int AlenData) {
  Data.fill(0);
  if (pData == nullptr || ind_t < 0 || AlenData < 0 || AlenData > kMaxLength) return;
  // ind_t is tested against BufLen before the subtraction, so BufLen - ind_t cannot wrap; BufLen
  // 10, ind_t 8, AlenData 4 is refused because 4 > 2.
  if (static_cast<size_t>(ind_t) > BufLen ||
      static_cast<size_t>(AlenData) > BufLen - static_cast<size_t>(ind_t))
    return;
  std::memcpy(Data.data(), pData + ind_t, static_cast<size_t>(AlenData));
  lenData = AlenData;
}

T104APDU::T104APDU(const TIEC_ASDUt& pasdu) {
  Data.fill(0);
  // A type without a row goes out only as the mirror of a received one (its type octet).
  if (pasdu.ptid == nullptr && pasdu.TypeCode == 0) return;
  const int szCa = pasdu.pprm != nullptr ? AsduCaWidth(*pasdu.pprm) : 2;
  const int szIoa = pasdu.pprm != nullptr ? AsduIoaWidth(*pasdu.pprm) : 3;
  // Counts the APCI (6), then type, VSQ and two cause octets (4), then the two addresses and the
  // data. With szCa 2, szIoa 3 and lenData 4 this gives 19 octets and a length octet of 17.
  const int total = 6 + 4 + szCa + szIoa + pasdu.lenData;
  if (total > kMaxLength || pasdu.lenData < 0 ||
      static_cast<size_t>(pasdu.lenData) > pasdu.Data1.size())
    return;
  int i = 0;
  Data[i++] = 0x68;
  Data[i++] = 0;
  i += 4;  // control field, filled when sent
  Data[i++] = static_cast<uint8_t>(pasdu.ptid ? pasdu.ptid->Code : pasdu.TypeCode);
  Data[i++] = static_cast<uint8_t>(pasdu.SeqNumb1);
  Data[i++] = static_cast<uint8_t>(pasdu.COT);
  Data[i++] = static_cast<uint8_t>(pasdu.OriginatorAddress);
  // Low octet first, as many octets as the width; higher bits are dropped, so ASDUAddress 1234h in
  // one octet goes out as 34h.
  for (int b = 0; b < szCa; ++b)
    Data[i++] = static_cast<uint8_t>(static_cast<unsigned>(pasdu.ASDUAddress) >> (8 * b));
  for (int b = 0; b < szIoa; ++b)
    Data[i++] = static_cast<uint8_t>(static_cast<unsigned>(pasdu.ObjAddress) >> (8 * b));
  if (pasdu.lenData > 0) std::memcpy(&Data[static_cast<size_t>(i)], pasdu.Data1.data(),
                                     static_cast<size_t>(pasdu.lenData));
  i += pasdu.lenData;
  lenData = i;
  Data[1] = static_cast<uint8_t>(lenData - 2);
}

int T104APDU::Format() const {
  if (lenData < 6) return -1;
  if ((Data[2] & 0x01) == 0) return 0;
  // 00b and 10b in the low two bits give I (0), 01b gives S (1), 11b gives U (3).
  return (Data[2] & 0x03) == 0x01 ? 1 : 3;
}

void T104APDU::GetFromAPCI(int kind, int& ns, int& nr) const {
  // Octets are little-endian pairs; octets 2-3 of 04h 00h give c12 4 and N(S) 2.
  const int c12 = Data[2] | (Data[3] << 8);
  const int c34 = Data[4] | (Data[5] << 8);
  if (kind == 0) {
    ns = c12 >> 1;
    nr = c34 >> 1;
  } else if (kind == 1) {
    ns = 0;
    nr = c34 >> 1;
  }
}

void T104APDU::SetIControl(int vs, int vr) {
  // The seven low bits go, shifted left by one, into the first octet and the next eight into the
  // second; vs 200 gives 90h 01h.
  Data[2] = static_cast<uint8_t>((vs & 0x7F) << 1);
  Data[3] = static_cast<uint8_t>((vs >> 7) & 0xFF);
  Data[4] = static_cast<uint8_t>((vr & 0x7F) << 1);
  Data[5] = static_cast<uint8_t>((vr >> 7) & 0xFF);
}

T104APDU T104APDU::MakeS(int vr) {
  T104APDU a;
  a.Data[0] = 0x68;
  a.Data[1] = 0x04;
  a.Data[2] = 0x01;
  a.Data[3] = 0x00;
  a.Data[4] = static_cast<uint8_t>((vr & 0x7F) << 1);
  a.Data[5] = static_cast<uint8_t>((vr >> 7) & 0xFF);
  a.lenData = 6;
  return a;
}

T104APDU T104APDU::MakeU(U_Func func, UActCon actcon) {
  T104APDU a;
  a.Data[0] = 0x68;
  a.Data[1] = 0x04;
  a.Data[2] = UFrameCode(func, actcon);
  a.lenData = 6;
  return a;
}

std::string T104APDU::toString(std::string_view mess) const {
  return BufToHexStr(Data.data(), static_cast<size_t>(std::clamp(lenData, 0, kCapacity)), mess);
}

void SeqNumInc(int& n) {
  n = n + 1;
  if (n > 0x7FFF) n = 0;
}

int SeqNumDiff(int a, int b) {
  const int d = a - b;
  // SeqNumDiff(2, 32760) is -32758, more than 100 below zero, so it gives 10; a difference of -5
  // stays -5.
  if (d < 0 && -d > 100) return d + 32768;
  return d;
}

TBufferAPDU::TBufferAPDU(int kMax) : FSize(std::max(kMax, 0)) {
  List.resize(static_cast<size_t>(FSize));
  Reset(false);
}

bool TBufferAPDU::Put1(std::unique_ptr<T104APDU> papdu) {
  if (Full() || papdu == nullptr) return false;
  List[static_cast<size_t>(indAdd)] = std::move(papdu);
  ++indAdd;
  return true;
}

T104APDU* TBufferAPDU::GetToSend() {
  if (indSend < indAdd) return List[static_cast<size_t>(indSend++)].get();
  return nullptr;
}

void TBufferAPDU::FreeFront(int n) {
  {
    // Only the freeing runs under Crit_sect_for_free; the shift of the remaining entries and the
    // lowering of indAdd follow outside it. n must lie within 0..indAdd.
    std::lock_guard<std::mutex> lock(Crit_sect_for_free);
    for (int i = 0; i < n; ++i) List[static_cast<size_t>(i)].reset();
  }
  if (n > 0) {
    // Entries n..indAdd-1 move to 0..; the slots left behind hold empty pointers that Put1 later
    // overwrites.
    std::move(List.begin() + n, List.begin() + indAdd, List.begin());
  }
  indAdd -= n;
}

void TBufferAPDU::Reset(bool prAll) {
  if (Empty()) return;
  // With prAll every entry counts as handed out and is freed. Without it only the handed-out ones
  // go, and the unsent entries move to the front.
  if (prAll) indSend = indAdd;
  FreeFront(indSend);
  indSend = 0;
}

int TBufferAPDU::FreeOldest(int n) {
  // With indSend 3, a request for 5 frees 3 and leaves indSend 0.
  n = std::clamp(n, 0, indSend);
  if (n == 0) return 0;
  FreeFront(n);
  indSend -= n;
  return n;
}

const T104APDU* TBufferAPDU::Item(int i) const {
  return i >= 0 && i < indAdd ? List[static_cast<size_t>(i)].get() : nullptr;
}

TApduCutter::Result TApduCutter::Feed(const uint8_t* data, size_t n, const Sink& on_apdu) {
  if (data == nullptr) n = 0;
  size_t pos = 0;
  if (count_reserv_ > 0) {
    while (count_reserv_ < 2 && pos < n) data_reserv_[static_cast<size_t>(count_reserv_++)] = data[pos++];
    if (count_reserv_ < 2) return kOk;
    const int L = data_reserv_[1];
    // A bad length in the carried part drops the carry.
    if (L < 4 || L > 253) {
      count_reserv_ = 0;
      return kBadLength;
    }
    const size_t total = static_cast<size_t>(L) + 2;
    // With one octet carried and L 14, total is 16, so up to 15 octets are taken from this chunk.
    const size_t take = std::min(total - static_cast<size_t>(count_reserv_), n - pos);
    std::memcpy(&data_reserv_[static_cast<size_t>(count_reserv_)], data + pos, take);
    pos += take;
    count_reserv_ += static_cast<int>(take);
    if (static_cast<size_t>(count_reserv_) < total) return kOk;
    count_reserv_ = 0;
    if (!on_apdu(data_reserv_.data(), total)) return kStopped;
  }
  while (pos < n) {
    // Every unit after a completed carry, or at the chunk start, must begin with 68h.
    if (data[pos] != 0x68) return kBadStart;
    if (n - pos < 2) {
      // A lone 68h at the chunk's end is kept for the next Feed.
      data_reserv_[0] = data[pos];
      count_reserv_ = 1;
      return kOk;
    }
    const int L = data[pos + 1];
    if (L < 4 || L > 253) return kBadLength;
    const size_t total = static_cast<size_t>(L) + 2;
    if (n - pos < total) {
      // With 10 octets left and L 14 (total 16), those 10 are carried and count_reserv_ becomes
      // 10.
      std::memcpy(data_reserv_.data(), data + pos, n - pos);
      count_reserv_ = static_cast<int>(n - pos);
      return kOk;
    }
    if (!on_apdu(data + pos, total)) return kStopped;
    pos += total;
  }
  return kOk;
}

}  // namespace tamrel
