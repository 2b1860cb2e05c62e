// The test master's own IEC 60870-5-104 codec, written from the standard and sharing nothing
// with the gateway's IEC 104 code, so that tests check the server's frames independently.
// ASDUs have the IEC 104 widths (cause of transmission 2 octets, common address 2, object
// address 3) unless other widths are given: the IEC 101 test master uses this ASDU codec with
// the widths of its line.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/datetime.h"

namespace tamrel::test::m104 {

// Type identifications (IEC 60870-5-101/104).
enum TypeId : uint8_t {
  M_SP_NA_1 = 1, M_SP_TA_1 = 2, M_DP_NA_1 = 3, M_DP_TA_1 = 4, M_ST_NA_1 = 5, M_ST_TA_1 = 6,
  M_BO_NA_1 = 7, M_BO_TA_1 = 8, M_ME_NA_1 = 9, M_ME_TA_1 = 10, M_ME_NB_1 = 11, M_ME_TB_1 = 12,
  M_ME_NC_1 = 13, M_ME_TC_1 = 14, M_IT_NA_1 = 15, M_IT_TA_1 = 16, M_EP_TA_1 = 17,
  M_EP_TB_1 = 18, M_EP_TC_1 = 19, M_PS_NA_1 = 20, M_ME_ND_1 = 21, M_SP_TB_1 = 30,
  M_DP_TB_1 = 31, M_ST_TB_1 = 32, M_BO_TB_1 = 33, M_ME_TD_1 = 34, M_ME_TE_1 = 35,
  M_ME_TF_1 = 36, M_IT_TB_1 = 37, M_EP_TD_1 = 38, M_EP_TE_1 = 39, M_EP_TF_1 = 40,
  C_SC_NA_1 = 45, C_DC_NA_1 = 46, C_RC_NA_1 = 47, C_SE_NA_1 = 48, C_SE_NB_1 = 49,
  C_SE_NC_1 = 50, C_BO_NA_1 = 51, C_SC_TA_1 = 58, C_DC_TA_1 = 59, C_RC_TA_1 = 60,
  C_SE_TA_1 = 61, C_SE_TB_1 = 62, C_SE_TC_1 = 63, C_BO_TA_1 = 64, M_EI_NA_1 = 70,
  C_IC_NA_1 = 100, C_CI_NA_1 = 101, C_RD_NA_1 = 102, C_CS_NA_1 = 103, C_TS_NA_1 = 104,
  C_RP_NA_1 = 105, C_CD_NA_1 = 106, C_TS_TA_1 = 107, P_ME_NA_1 = 110, P_ME_NB_1 = 111,
  P_ME_NC_1 = 112, P_AC_NA_1 = 113,
};

// Causes of transmission (the low six bits of the first cause octet).
enum Cause : uint8_t {
  COT_PER = 1, COT_BACK = 2, COT_SPONT = 3, COT_INIT = 4, COT_REQ = 5, COT_ACT = 6,
  COT_ACTCON = 7, COT_DEACT = 8, COT_DEACTCON = 9, COT_ACTTERM = 10, COT_INROGEN = 20,
  COT_UNKNOWN_TYPE = 44, COT_UNKNOWN_CAUSE = 45, COT_UNKNOWN_CA = 46, COT_UNKNOWN_IOA = 47,
};

// U-frame control octets.
enum UCode : uint8_t {
  STARTDT_ACT = 0x07, STARTDT_CON = 0x0B, STOPDT_ACT = 0x13, STOPDT_CON = 0x23,
  TESTFR_ACT = 0x43, TESTFR_CON = 0x83,
};

// Lengths of one information element of a type (value with its quality or qualifier) and of
// its time tag; false for a type this codec does not know.
bool ElementLayout(uint8_t type, int& element, int& time_tag);
// "M_SP_NA_1" etc.; "type <n>" for an unknown one.
std::string TypeName(uint8_t type);

// CP56Time2a: milliseconds of the minute, minute, hour, day of month, day of week, month and
// year of the century, with the invalid and summer-time bits.
struct Cp56 {
  int ms = 0, minute = 0, hour = 0, day = 1, dow = 0, month = 1, year = 0;
  bool iv = false, su = false;
  bool operator==(const Cp56&) const = default;
};
Cp56 DecodeCp56(const uint8_t* p);
void EncodeCp56(const Cp56& t, uint8_t* out);
// Year 2000 + year of the century.
TDateTime Cp56ToDateTime(const Cp56& t);
Cp56 DateTimeToCp56Fields(TDateTime dt);

struct InfoObject {
  uint32_t ioa = 0;
  std::vector<uint8_t> element;  // the element octets, time tag excluded
  // Decoded element: the state (single 0/1, double 0..3), the value of measurements and
  // set-points, the qualifier octet of commands (SCO, DCO, QOS, QOI...), the quality bits of
  // monitored values (SIQ/DIQ without the state, or QDS).
  double value = 0;
  uint8_t quality = 0;
  uint8_t qualifier = 0;
  std::optional<Cp56> time;
};

struct Asdu {
  uint8_t type = 0;
  bool sq = false;
  int count = 0;
  uint8_t cause = 0;  // low six bits
  bool negative = false;
  bool test = false;
  uint8_t originator = 0;
  uint16_t ca = 0;
  std::vector<InfoObject> objects;
  std::vector<uint8_t> raw;
};

// The last state of a monitored point as a master's image keeps it.
struct ImagePoint {
  uint8_t type = 0;
  double value = 0;
  uint8_t quality = 0;
  std::optional<Cp56> time;
  uint8_t cause = 0;
  int updates = 0;
};
using PointImage = std::map<uint32_t, ImagePoint>;
// Monitor-direction data (types 1 to 40 with a monitoring cause: periodic, background,
// spontaneous, requested, interrogated) updates the image; anything else is left out.
void UpdateImage(PointImage& image, const Asdu& a);

enum class FrameKind { I, S, U };

struct Apdu {
  FrameKind kind = FrameKind::U;
  uint16_t ns = 0, nr = 0;  // I: both; S: nr
  uint8_t ucode = 0;        // U: control octet 1
  std::vector<uint8_t> raw;
  std::optional<Asdu> asdu;  // I-frames whose ASDU decoded
  std::string asdu_error;    // why an I-frame's ASDU did not decode
};

// Octets of the cause of transmission (1: no originator octet), common address and object
// address.
struct AsduWidths {
  int cot = 2;
  int ca = 2;
  int ioa = 3;
};

// Frames.
std::vector<uint8_t> EncodeU(uint8_t code);
std::vector<uint8_t> EncodeS(uint16_t nr);
std::vector<uint8_t> EncodeI(uint16_t ns, uint16_t nr, const std::vector<uint8_t>& asdu);
// One whole frame (68h, length, control field, ASDU). False with a reason on a malformed one.
bool DecodeApdu(const uint8_t* p, size_t n, Apdu& out, std::string& error);
bool DecodeAsdu(const uint8_t* p, size_t n, Asdu& out, std::string& error,
                const AsduWidths& w = {});

// ASDUs (SQ = 0, one object, originator 0 unless given).
std::vector<uint8_t> AsduHeader(uint8_t type, uint8_t vsq, uint8_t cause, uint16_t ca,
                                uint8_t originator = 0, const AsduWidths& w = {});
void PutIoa(std::vector<uint8_t>& out, uint32_t ioa, const AsduWidths& w = {});
std::vector<uint8_t> SingleCommand(uint16_t ca, uint32_t ioa, bool on, bool select,
                                   uint8_t cause = COT_ACT, uint8_t qu = 0,
                                   const AsduWidths& w = {});
std::vector<uint8_t> DoubleCommand(uint16_t ca, uint32_t ioa, uint8_t dcs, bool select,
                                   uint8_t cause = COT_ACT, uint8_t qu = 0,
                                   const AsduWidths& w = {});
std::vector<uint8_t> SetpointFloat(uint16_t ca, uint32_t ioa, float value, bool select,
                                   uint8_t cause = COT_ACT, uint8_t ql = 0);
std::vector<uint8_t> Interrogation(uint16_t ca, uint8_t qoi = 20, uint8_t cause = COT_ACT,
                                   const AsduWidths& w = {});
// C_RD_NA_1: a read command (no element).
std::vector<uint8_t> ReadCommand(uint16_t ca, uint32_t ioa, uint8_t cause = COT_REQ);
// C_CS_NA_1: a clock synchronisation command at IOA 0.
std::vector<uint8_t> ClockSync(uint16_t ca, const Cp56& time, uint8_t cause = COT_ACT);
// The same ASDU with the originator address (second cause octet) and the test bit set.
std::vector<uint8_t> WithOriginator(std::vector<uint8_t> asdu, uint8_t originator);
std::vector<uint8_t> AsTest(std::vector<uint8_t> asdu);

// Cuts a byte stream into frames; a unit that does not start with 68h or whose length octet
// is below 4 or above 253 is a fault that ends the stream.
class FrameReader {
 public:
  void Feed(const uint8_t* p, size_t n);
  // The next whole frame, if any.
  std::optional<std::vector<uint8_t>> Next();
  const std::string& error() const { return error_; }

 private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace tamrel::test::m104
