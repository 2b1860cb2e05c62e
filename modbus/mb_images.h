// The Modbus slave's coil, discrete-input and register images and the fan-out step that
// keeps them up to date. The images are read and written without a lock: every entry is
// one relaxed atomic, so no bit or register is ever seen torn.
#pragma once
#include <atomic>
#include <cstdint>
#include <string_view>

namespace tamrel {

constexpr int kMbImageSize = 65536;

extern std::atomic<uint8_t> MB_coils_arr[kMbImageSize];
extern std::atomic<uint8_t> MB_inputs_arr[kMbImageSize];
// An entry may hold more than 16 bits (whole rounded integers); a read sends its low 16 bits.
extern std::atomic<int32_t> MB_regs_arr[kMbImageSize];

inline uint8_t MbCoil(int a) { return MB_coils_arr[a].load(std::memory_order_relaxed); }
inline uint8_t MbInput(int a) { return MB_inputs_arr[a].load(std::memory_order_relaxed); }
inline int32_t MbReg(int a) { return MB_regs_arr[a].load(std::memory_order_relaxed); }
inline void MbSetCoil(int a, uint8_t v) { MB_coils_arr[a].store(v, std::memory_order_relaxed); }
inline void MbSetInput(int a, uint8_t v) { MB_inputs_arr[a].store(v, std::memory_order_relaxed); }
inline void MbSetReg(int a, int32_t v) { MB_regs_arr[a].store(v, std::memory_order_relaxed); }

// Zeroes all three images (tests; the service never clears them).
void MbClearImages();

// The Modbus fields of one tag that the fan-out step reads.
struct MbTagBinding {
  int napravl = 0;  // Napravl_retrans_IEC_or_ModBus: 0 and 2 reach the images
  int type_reg = -1;  // MB_TypeReg: 0 coil, 1 discrete input, 4 register
  int nomer_reg = 0;  // MB_NomerReg: protocol address
  int type4 = 0;  // MB_Type4xxxx: register encoding 0..6
};

// A value text that counts as on: the number -1 or 1, or "True".
bool MbTextIsOn(std::string_view text);
// A value text that counts as off: not "??"/"???" and the number 0 (a text that is not a
// number reads as 0, the empty one included), or "False".
bool MbTextIsOff(std::string_view text);

// Number of registers an encoding occupies (0 for an unknown code).
int MbEncodingWidth(int type4);
// A tag the slave refuses: a two-register encoding at the last address, or an address
// outside the image.
bool MbBindingRefused(const MbTagBinding& b);

// Register words of a value for an encoding (v already read from the text). False when the
// value is not finite or out of range for the encoding after rounding: the registers then
// stay as they are.
bool MbEncodeRegisters(int type4, double v, int32_t& r0, int32_t& r1);

// Brings the images up to date for one tag and its value text.
void WriteMbImagesFor(const MbTagBinding& b, std::string_view text);

}  // namespace tamrel
