// One IEC 60870-5-104 APDU as raw octets, the queue of APDUs of one connection (send window
// and receive queue), the 15-bit sequence-number arithmetic and the cutter that splits a
// received byte stream into APDUs.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "iec104/asdu.h"

namespace tamrel {

enum class U_Func : int { U_TESTFR, U_STOPDT, U_STARTDT };
enum class UActCon : int { UACT, UCON };

// Control octet 1 of a U-frame: STARTDT act 07h / con 0Bh, STOPDT 13h / 23h, TESTFR 43h / 83h.
uint8_t UFrameCode(U_Func func, UActCon actcon);

class T104APDU {
 public:
  static constexpr int kCapacity = 260;
  static constexpr int kMaxLength = 255;  // 68h, length octet and at most 253 more

  // Empty: lenData 0, all octets 0.
  T104APDU() { Data.fill(0); }
  // A received unit: the AlenData octets from ind_t of pData (BufLen octets in all). A unit
  // longer than 255 octets, or one not inside the buffer, is left empty.
  T104APDU(const uint8_t* pData, size_t BufLen, int ind_t, int AlenData);
  // An I-frame for the ASDU with the widths of its TPrmn; the control octets stay 0 until the
  // link layer sends it. The cause always takes two octets here, the second being the
  // ASDU's OriginatorAddress. An ASDU without a type row, or one that would not fit in 255
  // octets, leaves the unit empty (lenData 0).
  explicit T104APDU(const TIEC_ASDUt& pasdu);

  // The three frame formats: 0 I (bit 0 of control octet 1 clear), 1 S (01b), 3 U (11b);
  // -1 for a unit shorter than its control field.
  int Format() const;
  // kind 0 (I): N(S) from octets 2-3, N(R) from octets 4-5, each shifted right by one;
  // kind 1 (S): N(R) the same way and N(S) = 0; other kinds leave both untouched.
  void GetFromAPCI(int kind, int& ns, int& nr) const;
  // Writes the control field of an I-frame with send number vs and receive number vr.
  void SetIControl(int vs, int vr);
  // 68 04 01 00 followed by vr shifted left by one.
  static T104APDU MakeS(int vr);
  // 68 04 code 00 00 00.
  static T104APDU MakeU(U_Func func, UActCon actcon);

  // mess followed by the hex dump of the lenData octets.
  std::string toString(std::string_view mess) const;

  int lenData = 0;
  std::array<uint8_t, kCapacity> Data;
  int64_t SentMs = 0;  // monotonic ms of the last send of an I-frame (its t1 runs from there)
};

// 15-bit sequence numbers: n + 1, with 0 after 32767.
void SeqNumInc(int& n);
// a - b; a negative difference of more than 100 in magnitude is taken across the wrap.
int SeqNumDiff(int a, int b);

// A fixed-capacity queue of owned APDUs: the send window (capacity k) or the receive queue
// (capacity k + 8). Entries below Send() count as handed out.
class TBufferAPDU {
 public:
  explicit TBufferAPDU(int kMax);
  TBufferAPDU(const TBufferAPDU&) = delete;
  TBufferAPDU& operator=(const TBufferAPDU&) = delete;

  int Count() const { return indAdd; }
  int Send() const { return indSend; }
  int Size() const { return FSize; }
  bool Full() const { return indAdd >= FSize; }
  bool AllSended() const { return indSend >= indAdd; }
  bool Empty() const { return indAdd == 0; }

  // Appends at position Count(). A full queue refuses the APDU (it is freed) and gives false;
  // callers test Full() first.
  bool Put1(std::unique_ptr<T104APDU> papdu);
  // The next entry not yet handed out (the queue keeps it), or nullptr.
  T104APDU* GetToSend();
  // The next GetToSend calls hand out every held entry again from the oldest.
  void SendRepeat() { indSend = 0; }
  // Frees the handed-out entries (with prAll: every entry) and moves the others to the front.
  void Reset(bool prAll);
  // Frees the n oldest handed-out entries (n is held to 0..Send()), moves the rest to the
  // front and lowers Count() and Send() by the number freed, which it returns. An
  // acknowledgement frees exactly the frames it acknowledges this way.
  int FreeOldest(int n);
  // Entry i (0 .. Count() - 1) or nullptr.
  const T104APDU* Item(int i) const;

 private:
  void FreeFront(int n);

  int FSize;
  int indSend = 0;
  int indAdd = 0;
  std::mutex Crit_sect_for_free;
  std::vector<std::unique_ptr<T104APDU>> List;
};

// Splits a received byte stream into APDUs, carrying a partial APDU from one read to the next.
// Every APDU is handed on as soon as it is cut. A unit whose first octet is not 68h, or whose
// length octet is below 4 or above 253, ends the stream: the rest is dropped and Feed reports
// the fault.
class TApduCutter {
 public:
  enum Result { kOk = 0, kBadStart, kBadLength, kStopped };

  // on_apdu(octets, count) gets each whole APDU (count = length octet + 2); returning false
  // stops the cutting (kStopped), dropping what follows. After a fault or a stop the carried
  // bytes are dropped.
  using Sink = std::function<bool(const uint8_t*, size_t)>;
  Result Feed(const uint8_t* data, size_t n, const Sink& on_apdu);
  // Octets of a partial APDU carried to the next Feed.
  int CountReserv() const { return count_reserv_; }
  void Clear() { count_reserv_ = 0; }

 private:
  std::array<uint8_t, 256> data_reserv_{};
  int count_reserv_ = 0;
};

}  // namespace tamrel
