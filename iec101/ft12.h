// FT 1.2 frames of the IEC 60870-5-101 link (IEC 60870-5-1 and -2): the fixed frame
// 10h C A CS 16h and the variable frame 68h L L 68h C A ASDU… CS 16h, with a link address of
// one octet or two (low octet first). This file holds the checksum, the frame builders, the
// assembly of received octets into frames with every structural check, and the texts the
// exchange log writes for a frame.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrel::iec101 {

constexpr uint8_t kFixedStart = 0x10;
constexpr uint8_t kVarStart = 0x68;
constexpr uint8_t kFrameEnd = 0x16;
// Size of the assembly buffer (ProtBuf); a frame is at most 261 octets.
constexpr size_t kProtBufSize = 16000;

// Error texts of a frame that is taken out and refused.
inline constexpr std::string_view kErrChecksum = "**** ERROR: Ошибка контрольной суммы";
inline constexpr std::string_view kErrAddress = "**** ERROR: Не тот адрес КП = ";
inline constexpr std::string_view kErrFormat = "**** ERROR: Ошибка формата кадра";
inline constexpr std::string_view kErrNotRequest = "**** ERROR: Кадр с PRM=0 (ответ или эхо), не запрос";
inline constexpr std::string_view kErrSilence = "**** ERROR: Пауза в кадре, неполный кадр отброшен";

// Control octet: PRM, FCB (request) / ACD (reply), FCV (request) / DFC (reply), function.
constexpr uint8_t kPrm = 0x40;
constexpr uint8_t kFcbAcd = 0x20;
constexpr uint8_t kFcvDfc = 0x10;
inline int FunctionCode(uint8_t control) { return control & 0x0F; }

// Sum modulo 256 of n octets (CheckSum101).
uint8_t CheckSum101(const uint8_t* p, size_t n);

// Link address width: two octets when configured as 2, otherwise one.
inline int LinkAddressWidth(int sz_LinkAddress) { return sz_LinkAddress == 2 ? 2 : 1; }

std::vector<uint8_t> FixedFrame(uint8_t control, int address, int link_width);
// Sets or clears a bit of a whole frame's control octet, its checksum following.
void SetControlBit(std::vector<uint8_t>& frame, uint8_t bit, bool on);
// `user_data` are the octets after the link address (the ASDU).
std::vector<uint8_t> VariableFrame(uint8_t control, int address, int link_width,
                                   const std::vector<uint8_t>& user_data);

// What a frame must satisfy besides its structure: the station's link address and width,
// and the least L of a variable frame (control, address and the ASDU header).
struct Ft12Rules {
  int link_address = 0;
  int link_width = 1;
  int min_user_length = 0;
};

// The control octet and link address of a whole frame (fixed or variable).
uint8_t FrameControl(const std::vector<uint8_t>& frame);
int FrameAddress(const std::vector<uint8_t>& frame, int link_width);

// Assembles received octets into frames. Octets before a start octet are dropped; a frame
// whose structure is wrong (end octet, the two lengths, the second 68h, too short) gives up
// its first octet only, so a real frame behind a stray start octet is still found; a frame
// with a sound structure but a wrong checksum or another link address is dropped whole.
class TFt12Assembler {
 public:
  enum class Take { None, Good, Bad };

  // Appends octets while the buffer holds fewer than kProtBufSize.
  void ReceivePut(const uint8_t* buf, size_t len);
  // Takes out at most one frame: Good (the frame is in RxBuf2()), Bad (a refused frame,
  // the reason in Last_error_st()), or None (nothing complete waits).
  Take ReceiveGetKadr(const Ft12Rules& rules);

  const std::vector<uint8_t>& RxBuf2() const { return rx2_; }
  const std::string& Last_error_st() const { return err_; }
  // A frame is being assembled (its start octet has arrived).
  bool Assembling() const { return Pending() > 0; }
  size_t Pending() const { return rx1_.size() - head_; }
  // Drops every octet waiting (a frame the line went silent in).
  void DropPartial() {
    rx1_.clear();
    head_ = 0;
  }

 private:
  void Drop(size_t n);
  Take Refuse(size_t drop, std::string text);

  std::vector<uint8_t> rx1_;  // RxBuf1 from head_ on
  size_t head_ = 0;
  std::vector<uint8_t> rx2_;
  std::string err_;
};

// Two upper-case hex digits and a blank per octet ("10 49 01 4A 16 ").
std::string ReadBufToHexStr(const uint8_t* p, size_t n);
// The two exchange-log texts of a received (#RX) or sent ($TX) frame: the octets, and the
// address with the control bits.
std::pair<std::string, std::string> KadrToStr1(bool received, const std::vector<uint8_t>& frame);

}  // namespace tamrel::iec101
