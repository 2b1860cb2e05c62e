/*
 * Both paths turn the variant into text. DA 2.0 then applies the exponent rule and changes a comma
 * to a dot; DA 1.0 applies the rule to non-strings only.
 */
#include "opcda/opc_value_text.h"

namespace tamrel {

void ApplyExponentRule(std::string& text) {
  const size_t p = text.find("E-");
  // With p > 0, "1E-5" becomes "0" but "E-5" stays.
  if (p != std::string::npos && p > 0) text = "0";
}

bool Da2ValueText(const com::Variant& v, std::string& text) {
  if (!com::VariantToText(v, text)) return false;
  ApplyExponentRule(text);
  const size_t c = text.find(',');
  if (c != std::string::npos && c > 0) text[c] = '.';
  return true;
}

bool Da1ValueText(const com::Variant& v, std::string& text) {
  if (!com::VariantToText(v, text)) return false;
  if (v.vt() != com::VT_BSTR) ApplyExponentRule(text);
  return true;
}

}  // namespace tamrel
