/*
 * Renders Variants as text for the client and for journals. VariantToText reads the payload field
 * that matches the type code and formats it. DescribeVariant prefixes a type name from TypeName,
 * or "VT" plus the code for unnamed types.
 */
#include "opcda/com/variant.h"

#include <cmath>

#include "core/datetime.h"
#include "core/numfmt.h"

namespace tamrel::com {

namespace {

// A date-time as text; a value at midnight shows the date only.
std::string DateText(double dt) {
  DateTimeParts p;
  if (!DecodeDateTime(dt, p)) return FormatNumber(dt);
  if (p.hour == 0 && p.minute == 0 && p.second == 0 && p.msec == 0) return FormatDateTime("dd.mm.yyyy", dt);
  return FormatDateTime("dd.mm.yyyy hh:nn:ss", dt);
}

const char* TypeName(uint16_t vt) {
  switch (vt) {
    case VT_EMPTY: return "EMPTY";
    case VT_NULL: return "NULL";
    case VT_I1: return "I1";
    case VT_I2: return "I2";
    case VT_I4: return "I4";
    case VT_INT: return "INT";
    case VT_I8: return "I8";
    case VT_UI1: return "UI1";
    case VT_UI2: return "UI2";
    case VT_UI4: return "UI4";
    case VT_UINT: return "UINT";
    case VT_UI8: return "UI8";
    case VT_R4: return "R4";
    case VT_R8: return "R8";
    case VT_CY: return "CY";
    case VT_DATE: return "DATE";
    case VT_BSTR: return "BSTR";
    case VT_ERROR: return "ERROR";
    case VT_BOOL: return "BOOL";
    default: return nullptr;
  }
}

}  // namespace

bool VariantToText(const Variant& v, std::string& out) {
  switch (v.vt()) {
    case VT_EMPTY:
    // Empty and null succeed with empty text, so DescribeVariant shows "EMPTY:" and "NULL:".
    case VT_NULL: out.clear(); return true;
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_INT:
    case VT_I8: out = std::to_string(v.AsSigned()); return true;
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UINT:
    case VT_UI8: out = std::to_string(v.AsUnsigned()); return true;
    case VT_R4:
    case VT_R8: out = FormatNumber(v.AsReal()); return true;
    // Currency is stored scaled by 10000: Cy(125000) becomes 12.5 before number formatting.
    case VT_CY: out = FormatNumber(static_cast<double>(v.AsSigned()) / 10000.0); return true;
    case VT_DATE: out = DateText(v.AsReal()); return true;
    case VT_BSTR: out = v.AsString(); return true;
    // Any nonzero payload reads as True, not only the -1 that Variant::Bool stores.
    case VT_BOOL: out = v.AsBool() ? "True" : "False"; return true;
    default: return false;  // VT_ERROR, arrays, anything else
  }
}

std::string DescribeVariant(const Variant& v) {
  const char* name = TypeName(v.vt());
  // An unnamed code shows numerically: VT_VARIANT gives "VT12", and an I4 array (0x2003) gives
  // "VT8195".
  std::string head = name ? name : ("VT" + std::to_string(v.vt()));
  std::string text;
  // Error codes have no text form, so they are checked first and printed signed: E_FAIL gives
  // "ERROR:-2147467259".
  if (v.vt() == VT_ERROR) return head + ":" + std::to_string(v.AsSigned());
  if (!VariantToText(v, text)) return head;
  return head + ":" + text;
}

}  // namespace tamrel::com
