// The VARIANT of the OPC DA calls: a type code (VT_*) and one value. Strings are held as
// UTF-8 (the layer converts UTF-16 at the stream boundary). `VariantToText` is "the variant as
// text" of the client: numbers through the shared number format, Booleans as "True"/"False",
// dates as "dd.mm.yyyy hh:nn:ss"; a value without a text form (an error code, an array, a type
// this layer does not know) has none.
#pragma once
#include <cstdint>
#include <string>

namespace tamrel::com {

enum VarType : uint16_t {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_ARRAY = 0x2000,
};

class Variant {
 public:
  Variant() = default;  // VT_EMPTY

  static Variant Null() { return Raw(VT_NULL); }
  static Variant I1(int8_t v) { return Signed(VT_I1, v); }
  static Variant I2(int16_t v) { return Signed(VT_I2, v); }
  static Variant I4(int32_t v) { return Signed(VT_I4, v); }
  static Variant Int(int32_t v) { return Signed(VT_INT, v); }
  static Variant I8(int64_t v) { return Signed(VT_I8, v); }
  static Variant UI1(uint8_t v) { return Unsigned(VT_UI1, v); }
  static Variant UI2(uint16_t v) { return Unsigned(VT_UI2, v); }
  static Variant UI4(uint32_t v) { return Unsigned(VT_UI4, v); }
  static Variant UInt(uint32_t v) { return Unsigned(VT_UINT, v); }
  static Variant UI8(uint64_t v) { return Unsigned(VT_UI8, v); }
  static Variant R4(float v) { return Real(VT_R4, v); }
  static Variant R8(double v) { return Real(VT_R8, v); }
  static Variant Date(double v) { return Real(VT_DATE, v); }
  // A currency value in units of 1/10000.
  static Variant Cy(int64_t scaled) { return Signed(VT_CY, scaled); }
  static Variant Bool(bool v) { return Signed(VT_BOOL, v ? -1 : 0); }
  static Variant Error(int32_t scode) { return Signed(VT_ERROR, scode); }
  static Variant Str(std::string utf8) {
    Variant r = Raw(VT_BSTR);
    r.s_ = std::move(utf8);
    return r;
  }
  // A value of that type code without a payload (arrays and other types carried as they came).
  static Variant Raw(uint16_t vt) {
    Variant r;
    r.vt_ = vt;
    return r;
  }

  uint16_t vt() const { return vt_; }
  int64_t AsSigned() const { return i_; }
  uint64_t AsUnsigned() const { return u_; }
  double AsReal() const { return d_; }
  bool AsBool() const { return i_ != 0; }
  const std::string& AsString() const { return s_; }

  bool operator==(const Variant&) const = default;

 private:
  static Variant Signed(uint16_t vt, int64_t v) {
    Variant r = Raw(vt);
    r.i_ = v;
    return r;
  }
  static Variant Unsigned(uint16_t vt, uint64_t v) {
    Variant r = Raw(vt);
    r.u_ = v;
    return r;
  }
  static Variant Real(uint16_t vt, double v) {
    Variant r = Raw(vt);
    r.d_ = v;
    return r;
  }

  uint16_t vt_ = VT_EMPTY;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::string s_;
};

// The variant as text; false when the value has no text form.
bool VariantToText(const Variant& v, std::string& out);
// Type name and value for journals and test messages: "R8:12.5", "BOOL:True", "BSTR:abc".
std::string DescribeVariant(const Variant& v);

}  // namespace tamrel::com
