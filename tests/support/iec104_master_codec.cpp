/*
 * Encodes and decodes IEC 60870-5-104 frames and ASDUs for the test master, independently of the
 * gateway. FrameReader buffers stream octets and cuts whole frames by their length octet.
 * DecodeApdu sorts each frame into I, S or U and decodes an I-frame's ASDU with the default
 * widths. DecodeAsdu uses the kLayouts table to check the ASDU's exact length and split its
 * objects, then DecodeElement turns element octets into value, quality and qualifier. The builders
 * assemble command ASDUs from AsduHeader and PutIoa, and UpdateImage folds decoded monitor ASDUs
 * into a point image.
 */
#include "tests/support/iec104_master_codec.h"

#include <bit>
#include <cstring>

namespace tamrel::test::m104 {

namespace {

// One row per type: octets of the element (value with quality or qualifier), octets of its time
// tag, and the name used in error texts.
struct Layout {
  uint8_t type;
  int element;
  int time_tag;
  const char* name;
};

// IEC 60870-5-101 clause 7.3 / IEC 60870-5-104 clause 8: element octets with quality or
// qualifier, and the time tag (CP24Time2a 3, CP56Time2a 7).
constexpr Layout kLayouts[] = {
    {M_SP_NA_1, 1, 0, "M_SP_NA_1"}, {M_SP_TA_1, 1, 3, "M_SP_TA_1"},
    {M_DP_NA_1, 1, 0, "M_DP_NA_1"}, {M_DP_TA_1, 1, 3, "M_DP_TA_1"},
    {M_ST_NA_1, 2, 0, "M_ST_NA_1"}, {M_ST_TA_1, 2, 3, "M_ST_TA_1"},
    {M_BO_NA_1, 5, 0, "M_BO_NA_1"}, {M_BO_TA_1, 5, 3, "M_BO_TA_1"},
    {M_ME_NA_1, 3, 0, "M_ME_NA_1"}, {M_ME_TA_1, 3, 3, "M_ME_TA_1"},
    {M_ME_NB_1, 3, 0, "M_ME_NB_1"}, {M_ME_TB_1, 3, 3, "M_ME_TB_1"},
    {M_ME_NC_1, 5, 0, "M_ME_NC_1"}, {M_ME_TC_1, 5, 3, "M_ME_TC_1"},
    {M_IT_NA_1, 5, 0, "M_IT_NA_1"}, {M_IT_TA_1, 5, 3, "M_IT_TA_1"},
    {M_EP_TA_1, 3, 3, "M_EP_TA_1"}, {M_EP_TB_1, 4, 3, "M_EP_TB_1"},
    {M_EP_TC_1, 4, 3, "M_EP_TC_1"}, {M_PS_NA_1, 5, 0, "M_PS_NA_1"},
    {M_ME_ND_1, 2, 0, "M_ME_ND_1"}, {M_SP_TB_1, 1, 7, "M_SP_TB_1"},
    {M_DP_TB_1, 1, 7, "M_DP_TB_1"}, {M_ST_TB_1, 2, 7, "M_ST_TB_1"},
    {M_BO_TB_1, 5, 7, "M_BO_TB_1"}, {M_ME_TD_1, 3, 7, "M_ME_TD_1"},
    {M_ME_TE_1, 3, 7, "M_ME_TE_1"}, {M_ME_TF_1, 5, 7, "M_ME_TF_1"},
    {M_IT_TB_1, 5, 7, "M_IT_TB_1"}, {M_EP_TD_1, 3, 7, "M_EP_TD_1"},
    {M_EP_TE_1, 4, 7, "M_EP_TE_1"}, {M_EP_TF_1, 4, 7, "M_EP_TF_1"},
    {C_SC_NA_1, 1, 0, "C_SC_NA_1"}, {C_DC_NA_1, 1, 0, "C_DC_NA_1"},
    {C_RC_NA_1, 1, 0, "C_RC_NA_1"}, {C_SE_NA_1, 3, 0, "C_SE_NA_1"},
    {C_SE_NB_1, 3, 0, "C_SE_NB_1"}, {C_SE_NC_1, 5, 0, "C_SE_NC_1"},
    {C_BO_NA_1, 4, 0, "C_BO_NA_1"}, {C_SC_TA_1, 1, 7, "C_SC_TA_1"},
    {C_DC_TA_1, 1, 7, "C_DC_TA_1"}, {C_RC_TA_1, 1, 7, "C_RC_TA_1"},
    {C_SE_TA_1, 3, 7, "C_SE_TA_1"}, {C_SE_TB_1, 3, 7, "C_SE_TB_1"},
    {C_SE_TC_1, 5, 7, "C_SE_TC_1"}, {C_BO_TA_1, 4, 7, "C_BO_TA_1"},
    {M_EI_NA_1, 1, 0, "M_EI_NA_1"}, {C_IC_NA_1, 1, 0, "C_IC_NA_1"},
    {C_CI_NA_1, 1, 0, "C_CI_NA_1"}, {C_RD_NA_1, 0, 0, "C_RD_NA_1"},
    {C_CS_NA_1, 7, 0, "C_CS_NA_1"}, {C_TS_NA_1, 2, 0, "C_TS_NA_1"},
    {C_RP_NA_1, 1, 0, "C_RP_NA_1"}, {C_CD_NA_1, 2, 0, "C_CD_NA_1"},
    {C_TS_TA_1, 2, 7, "C_TS_TA_1"}, {P_ME_NA_1, 3, 0, "P_ME_NA_1"},
    {P_ME_NB_1, 3, 0, "P_ME_NB_1"}, {P_ME_NC_1, 5, 0, "P_ME_NC_1"},
    {P_AC_NA_1, 1, 0, "P_AC_NA_1"},
};

// Linear search that returns the first matching row, or nullptr for an unlisted type, which
// DecodeAsdu reports as an unknown type.
const Layout* FindLayout(uint8_t type) {
  for (const Layout& l : kLayouts)
    if (l.type == type) return &l;
  return nullptr;
}

// Little-endian; the cast to int16_t gives the sign, so octets 00 80 read as 0x8000 = -32768.
int16_t I16(const uint8_t* p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
// Reinterprets the little-endian 32 bits as an IEEE float, so octets 00 00 80 3F give 1.0f.
float F32(const uint8_t* p) { return std::bit_cast<float>(U32(p)); }

// Reads only the element octets, which DecodeAsdu sized from the layout table before calling.
// Types without a case here keep value, quality and qualifier at 0.
void DecodeElement(uint8_t type, InfoObject& o) {
  const uint8_t* e = o.element.data();
  switch (type) {
    case M_SP_NA_1: case M_SP_TA_1: case M_SP_TB_1:
      o.value = e[0] & 0x01;
      o.quality = e[0] & 0xF0;
      break;
    case M_DP_NA_1: case M_DP_TA_1: case M_DP_TB_1:
      o.value = e[0] & 0x03;
      o.quality = e[0] & 0xF0;
      break;
    case M_ST_NA_1: case M_ST_TA_1: case M_ST_TB_1: {
      // The state is a 7-bit two's complement number: 0x41 has bit 6 set, so 65 - 128 = -63.
      int v = e[0] & 0x7F;
      if (v & 0x40) v -= 0x80;
      o.value = v;
      o.qualifier = e[0] & 0x80;  // transient bit
      o.quality = e[1];
      break;
    }
    case M_BO_NA_1: case M_BO_TA_1: case M_BO_TB_1:
      o.value = U32(e);
      o.quality = e[4];
      break;
    case M_ME_NA_1: case M_ME_TA_1: case M_ME_TD_1:
      // A normalised value is I16 / 32768, so 0x4000 gives 0.5.
      o.value = I16(e) / 32768.0;
      o.quality = e[2];
      break;
    case M_ME_NB_1: case M_ME_TB_1: case M_ME_TE_1:
      o.value = I16(e);
      o.quality = e[2];
      break;
    case M_ME_NC_1: case M_ME_TC_1: case M_ME_TF_1:
      o.value = F32(e);
      o.quality = e[4];
      break;
    case M_IT_NA_1: case M_IT_TA_1: case M_IT_TB_1:
      o.value = static_cast<int32_t>(U32(e));
      o.quality = e[4];
      break;
    // M_ME_ND_1 has no quality descriptor (element 2 octets), so quality stays 0.
    case M_ME_ND_1:
      o.value = I16(e) / 32768.0;
      break;
    case C_SC_NA_1: case C_SC_TA_1:
      // The qualifier keeps the whole command octet, including the state and the select bit.
      o.value = e[0] & 0x01;
      o.qualifier = e[0];
      break;
    case C_DC_NA_1: case C_DC_TA_1: case C_RC_NA_1: case C_RC_TA_1:
      o.value = e[0] & 0x03;
      o.qualifier = e[0];
      break;
    case C_SE_NA_1: case C_SE_TA_1:
      o.value = I16(e) / 32768.0;
      o.qualifier = e[2];
      break;
    case C_SE_NB_1: case C_SE_TB_1:
      o.value = I16(e);
      o.qualifier = e[2];
      break;
    case C_SE_NC_1: case C_SE_TC_1:
      o.value = F32(e);
      o.qualifier = e[4];
      break;
    case M_EI_NA_1: case C_IC_NA_1: case C_CI_NA_1: case C_RP_NA_1: case P_AC_NA_1:
      o.qualifier = e[0];
      break;
    // The clock sync's element is the 7-octet time itself, since its layout row has time tag 0.
    case C_CS_NA_1:
      o.time = DecodeCp56(e);
      break;
    default:
      break;
  }
}

}  // namespace

// On false the out-parameters are left untouched.
bool ElementLayout(uint8_t type, int& element, int& time_tag) {
  const Layout* l = FindLayout(type);
  if (l == nullptr) return false;
  element = l->element;
  time_tag = l->time_tag;
  return true;
}

// An unlisted type 200 gives "type 200".
std::string TypeName(uint8_t type) {
  const Layout* l = FindLayout(type);
  return l != nullptr ? l->name : "type " + std::to_string(type);
}

// p must point at 7 octets. ms is little-endian, so 10 27 gives 10000 ms; bits outside each
// field's mask are dropped.
Cp56 DecodeCp56(const uint8_t* p) {
  Cp56 t;
  t.ms = p[0] | (p[1] << 8);
  t.minute = p[2] & 0x3F;
  t.iv = (p[2] & 0x80) != 0;
  t.hour = p[3] & 0x1F;
  t.su = (p[3] & 0x80) != 0;
  t.day = p[4] & 0x1F;
  t.dow = (p[4] >> 5) & 0x07;
  t.month = p[5] & 0x0F;
  t.year = p[6] & 0x7F;
  return t;
}

// Each field is masked to its width, so out-of-range values wrap: hour 33 is written as 1.
void EncodeCp56(const Cp56& t, uint8_t* out) {
  out[0] = static_cast<uint8_t>(t.ms & 0xFF);
  out[1] = static_cast<uint8_t>((t.ms >> 8) & 0xFF);
  out[2] = static_cast<uint8_t>((t.minute & 0x3F) | (t.iv ? 0x80 : 0));
  out[3] = static_cast<uint8_t>((t.hour & 0x1F) | (t.su ? 0x80 : 0));
  out[4] = static_cast<uint8_t>((t.day & 0x1F) | ((t.dow & 0x07) << 5));
  out[5] = static_cast<uint8_t>(t.month & 0x0F);
  out[6] = static_cast<uint8_t>(t.year & 0x7F);
}

// ms is split into seconds and milliseconds, so 10500 gives second 10 and msec 500. Day of week
// and the iv and su bits are not used. Returns 0 when TryEncodeDateTime rejects the fields.
TDateTime Cp56ToDateTime(const Cp56& t) {
  TDateTime out = 0;
  if (!TryEncodeDateTime(2000 + t.year, t.month, t.day, t.hour, t.minute, t.ms / 1000,
                         t.ms % 1000, out))
    return 0;
  return out;
}

// When DecodeDateTime fails, the default Cp56 is returned (day 1, month 1, all else 0). Only the
// year of the century is kept.
Cp56 DateTimeToCp56Fields(TDateTime dt) {
  DateTimeParts p;
  Cp56 t;
  if (!DecodeDateTime(dt, p)) return t;
  t.ms = p.second * 1000 + p.msec;
  t.minute = p.minute;
  t.hour = p.hour;
  t.day = p.day;
  t.month = p.month;
  t.year = p.year % 100;
  return t;
}

// Length 4. Control octet 1 carries the code and the other three octets are zero, which DecodeApdu
// requires of a U-frame.
std::vector<uint8_t> EncodeU(uint8_t code) { return {0x68, 0x04, code, 0x00, 0x00, 0x00}; }

// N(R) is 15 bits shifted left by one: nr 200 gives (72 << 1) = 0x90 and 200 >> 7 = 0x01.
std::vector<uint8_t> EncodeS(uint16_t nr) {
  return {0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>((nr & 0x7F) << 1),
          static_cast<uint8_t>((nr >> 7) & 0xFF)};
}

// The length octet holds 4 plus the ASDU size, so only ASDUs up to 249 octets fit the 253 that
// FrameReader accepts. Bit 0 of N(S)'s first octet stays clear, which marks an I-frame.
std::vector<uint8_t> EncodeI(uint16_t ns, uint16_t nr, const std::vector<uint8_t>& asdu) {
  std::vector<uint8_t> f;
  f.reserve(6 + asdu.size());
  f.push_back(0x68);
  f.push_back(static_cast<uint8_t>(4 + asdu.size()));
  f.push_back(static_cast<uint8_t>((ns & 0x7F) << 1));
  f.push_back(static_cast<uint8_t>((ns >> 7) & 0xFF));
  f.push_back(static_cast<uint8_t>((nr & 0x7F) << 1));
  f.push_back(static_cast<uint8_t>((nr >> 7) & 0xFF));
  f.insert(f.end(), asdu.begin(), asdu.end());
  return f;
}

// On failure, out may hold the fields read before the fault. With default widths the header is 2 +
// 2 + 2 = 6 octets.
bool DecodeAsdu(const uint8_t* p, size_t n, Asdu& out, std::string& error, const AsduWidths& w) {
  out = Asdu{};
  const size_t head = 2 + static_cast<size_t>(w.cot + w.ca);
  if (n < head) {
    error = "ASDU shorter than its header (" + std::to_string(n) + " octets)";
    return false;
  }
  out.raw.assign(p, p + n);
  out.type = p[0];
  out.sq = (p[1] & 0x80) != 0;
  out.count = p[1] & 0x7F;
  out.cause = p[2] & 0x3F;
  out.negative = (p[2] & 0x40) != 0;
  out.test = (p[2] & 0x80) != 0;
  // An originator octet exists only with a two-octet cause.
  out.originator = w.cot == 2 ? p[3] : 0;
  const uint8_t* cap = p + 2 + w.cot;
  out.ca = static_cast<uint16_t>(w.ca == 2 ? cap[0] | (cap[1] << 8) : cap[0]);
  int el = 0, tt = 0;
  if (!ElementLayout(out.type, el, tt)) {
    error = "unknown type " + std::to_string(out.type);
    return false;
  }
  const size_t aw = static_cast<size_t>(w.ioa);
  const size_t per = static_cast<size_t>(el + tt);
  // The length must match exactly. For example, M_ME_NC_1 (5 + 0 octets) with 2 objects and
  // 3-octet addresses needs 2 * (3 + 5) = 16 octets with SQ = 0, or 3 + 2 * 5 = 13 with SQ = 1.
  const size_t need = out.sq ? aw + out.count * per : out.count * (aw + per);
  if (n - head != need) {
    error = TypeName(out.type) + ": " + std::to_string(out.count) + " objects need " +
            std::to_string(need) + " octets, the ASDU has " + std::to_string(n - head);
    return false;
  }
  size_t pos = head;
  uint32_t ioa = 0;
  for (int i = 0; i < out.count; ++i) {
    InfoObject o;
    if (!out.sq || i == 0) {
      ioa = 0;
      // Little-endian, read from the top octet down, so 01 02 00 gives 0x000201 = 513.
      for (size_t k = aw; k-- > 0;) ioa = (ioa << 8) | p[pos + k];
      pos += aw;
    } else {
      // With SQ = 1, the objects after the first take consecutive addresses.
      ++ioa;
    }
    o.ioa = ioa;
    o.element.assign(p + pos, p + pos + el);
    pos += static_cast<size_t>(el);
    // Only CP56 tags are decoded; a 3-octet CP24 tag is skipped and time stays empty.
    if (tt == 7) o.time = DecodeCp56(p + pos);
    pos += static_cast<size_t>(tt);
    // Types with an empty element, such as C_RD_NA_1, have nothing to decode.
    if (el > 0) DecodeElement(out.type, o);
    out.objects.push_back(std::move(o));
  }
  return true;
}

// n must equal the length octet plus 2, and the length must be at least 4.
bool DecodeApdu(const uint8_t* p, size_t n, Apdu& out, std::string& error) {
  out = Apdu{};
  if (n < 6 || p[0] != 0x68 || p[1] + 2u != n || p[1] < 4) {
    error = "malformed frame of " + std::to_string(n) + " octets";
    return false;
  }
  out.raw.assign(p, p + n);
  const uint8_t c1 = p[2];
  // An I-frame with an undecodable ASDU still returns true, with the reason in asdu_error, so its
  // sequence numbers remain usable.
  if ((c1 & 0x01) == 0) {
    out.kind = FrameKind::I;
    out.ns = static_cast<uint16_t>((p[2] >> 1) | (p[3] << 7));
    out.nr = static_cast<uint16_t>((p[4] >> 1) | (p[5] << 7));
    Asdu a;
    std::string why;
    if (DecodeAsdu(p + 6, n - 6, a, why)) out.asdu = std::move(a);
    else out.asdu_error = why;
    return true;
  }
  // Low bits 01 mark an S-frame. Anything else reaching the U-frame check has bit 0 set, and its
  // code is not compared with the known U codes.
  if ((c1 & 0x03) == 0x01) {
    if (n != 6) {
      error = "S-frame with an ASDU";
      return false;
    }
    out.kind = FrameKind::S;
    out.nr = static_cast<uint16_t>((p[4] >> 1) | (p[5] << 7));
    return true;
  }
  if (n != 6 || p[3] != 0 || p[4] != 0 || p[5] != 0) {
    error = "malformed U-frame";
    return false;
  }
  out.kind = FrameKind::U;
  out.ucode = c1;
  return true;
}

// vsq and the cause octet go in as given, so a caller can set the SQ, count, test or negative bits
// itself.
std::vector<uint8_t> AsduHeader(uint8_t type, uint8_t vsq, uint8_t cause, uint16_t ca,
                                uint8_t originator, const AsduWidths& w) {
  std::vector<uint8_t> a{type, vsq, cause};
  if (w.cot == 2) a.push_back(originator);
  a.push_back(static_cast<uint8_t>(ca & 0xFF));
  if (w.ca == 2) a.push_back(static_cast<uint8_t>(ca >> 8));
  return a;
}

// Writes w.ioa octets little-endian; address bits beyond that width are dropped.
void PutIoa(std::vector<uint8_t>& out, uint32_t ioa, const AsduWidths& w) {
  for (int i = 0; i < w.ioa; ++i) out.push_back(static_cast<uint8_t>((ioa >> (8 * i)) & 0xFF));
}

// SCO: state in bit 0, QU in bits 2 to 6, select in bit 7. For example, on, qu 1 and select give
// 0x01 | 0x04 | 0x80 = 0x85.
std::vector<uint8_t> SingleCommand(uint16_t ca, uint32_t ioa, bool on, bool select,
                                   uint8_t cause, uint8_t qu, const AsduWidths& w) {
  auto a = AsduHeader(C_SC_NA_1, 1, cause, ca, 0, w);
  PutIoa(a, ioa, w);
  a.push_back(static_cast<uint8_t>((on ? 1 : 0) | ((qu & 0x1F) << 2) | (select ? 0x80 : 0)));
  return a;
}

std::vector<uint8_t> DoubleCommand(uint16_t ca, uint32_t ioa, uint8_t dcs, bool select,
                                   uint8_t cause, uint8_t qu, const AsduWidths& w) {
  auto a = AsduHeader(C_DC_NA_1, 1, cause, ca, 0, w);
  PutIoa(a, ioa, w);
  a.push_back(static_cast<uint8_t>((dcs & 0x03) | ((qu & 0x1F) << 2) | (select ? 0x80 : 0)));
  return a;
}

// Uses the default IEC 104 widths only. QOS: QL in bits 0 to 6, select in bit 7.
std::vector<uint8_t> SetpointFloat(uint16_t ca, uint32_t ioa, float value, bool select,
                                   uint8_t cause, uint8_t ql) {
  auto a = AsduHeader(C_SE_NC_1, 1, cause, ca);
  PutIoa(a, ioa);
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) a.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  a.push_back(static_cast<uint8_t>((ql & 0x7F) | (select ? 0x80 : 0)));
  return a;
}

std::vector<uint8_t> Interrogation(uint16_t ca, uint8_t qoi, uint8_t cause, const AsduWidths& w) {
  auto a = AsduHeader(C_IC_NA_1, 1, cause, ca, 0, w);
  PutIoa(a, 0, w);
  a.push_back(qoi);
  return a;
}

std::vector<uint8_t> ReadCommand(uint16_t ca, uint32_t ioa, uint8_t cause) {
  auto a = AsduHeader(C_RD_NA_1, 1, cause, ca);
  PutIoa(a, ioa);
  return a;
}

std::vector<uint8_t> ClockSync(uint16_t ca, const Cp56& time, uint8_t cause) {
  auto a = AsduHeader(C_CS_NA_1, 1, cause, ca);
  PutIoa(a, 0);
  uint8_t t[7];
  EncodeCp56(time, t);
  a.insert(a.end(), t, t + 7);
  return a;
}

// Octet 3 is the originator only with a two-octet cause, that is, with the default widths.
std::vector<uint8_t> WithOriginator(std::vector<uint8_t> asdu, uint8_t originator) {
  if (asdu.size() > 3) asdu[3] = originator;
  return asdu;
}

// Bit 7 of the first cause octet is the test bit that DecodeAsdu reports as test.
std::vector<uint8_t> AsTest(std::vector<uint8_t> asdu) {
  if (asdu.size() > 2) asdu[2] |= 0x80;
  return asdu;
}

// The accepted causes are 1, 2, 3, 5 and 20 to 36. The negative bit is not checked.
void UpdateImage(PointImage& image, const Asdu& a) {
  const bool monitor_cause = a.cause == COT_PER || a.cause == COT_BACK || a.cause == COT_SPONT ||
                             a.cause == COT_REQ || (a.cause >= COT_INROGEN && a.cause <= 36);
  if (a.type < 1 || a.type > 40 || !monitor_cause) return;
  for (const InfoObject& o : a.objects) {
    // The first sight of an IOA creates its point. Each update overwrites every field, clearing
    // time when the object has none, and counts itself in updates.
    ImagePoint& p = image[o.ioa];
    p.type = a.type;
    p.value = o.value;
    p.quality = o.quality;
    p.time = o.time;
    p.cause = a.cause;
    ++p.updates;
  }
}

// After a fault, input is ignored. A fully consumed buffer is emptied before appending; a partial
// frame stays buffered.
void FrameReader::Feed(const uint8_t* p, size_t n) {
  if (!error_.empty()) return;
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  buf_.insert(buf_.end(), p, p + n);
}

// The fault is sticky: once set, Next always returns nothing. Incomplete data also returns nothing
// until more is fed.
std::optional<std::vector<uint8_t>> FrameReader::Next() {
  if (!error_.empty()) return std::nullopt;
  const size_t left = buf_.size() - pos_;
  if (left == 0) return std::nullopt;
  // One octet is enough to detect a wrong start, so this check comes before the length is
  // available.
  if (buf_[pos_] != 0x68) {
    error_ = "frame does not start with 68h";
    return std::nullopt;
  }
  if (left < 2) return std::nullopt;
  const uint8_t len = buf_[pos_ + 1];
  // Lengths 4 to 253 keep a whole frame at 6 to 255 octets.
  if (len < 4 || len > 253) {
    error_ = "frame length octet " + std::to_string(len);
    return std::nullopt;
  }
  if (left < len + 2u) return std::nullopt;
  std::vector<uint8_t> f(buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
                         buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + len + 2));
  pos_ += len + 2u;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  return f;
}

}  // namespace tamrel::test::m104
