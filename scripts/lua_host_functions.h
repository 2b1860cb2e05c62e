// The host functions offered to scripts, and `print`. Each host function runs in three
// phases so that neither a C++ exception nor a Lua error (a longjmp in Debian's C build)
// crosses a frame it must not:
//  1. its arguments are read from the Lua stack into the engine's call block (plain values
//     only, no C++ object alive);
//  2. its C++ body runs inside a catch-all and leaves its results, or an error text, in the
//     call block;
//  3. the results are pushed, or the error is raised with lua_error, again with no C++
//     object alive.
// A number argument is a Lua number or a string that converts to one; an integer argument
// is a value of Lua's integer subtype; a string argument is a string or a number. An
// argument of the wrong kind counts as 0 (or "") unless the function says otherwise.
#pragma once
#include <cstddef>
#include <string>

#include "scripts/lua_api.h"

namespace tamrel {

struct TLuaArg {
  bool is_number = false;
  bool is_integer = false;
  bool is_string = false;
  lua_Number number = 0;
  lua_Integer integer = 0;
  const char* str = nullptr;  // valid while the argument is on the stack
  size_t len = 0;
  // A number argument as text, as Lua's tostring writes it: the argument itself stays a
  // number on the stack (lua_tolstring would turn it into a string in place, and a function
  // that returns its last argument would hand that string back).
  char number_text[48] = {};
};

// One host function call in progress.
class TLuaCall {
 public:
  static constexpr int kMaxArgs = 8;  // read from the stack; `count` is the real number

  int count = 0;
  TLuaArg args[kMaxArgs];

  bool IsString(int i) const { return In(i) && args[i - 1].is_string; }
  bool IsNumber(int i) const { return In(i) && args[i - 1].is_number; }
  bool IsInteger(int i) const { return In(i) && args[i - 1].is_integer; }
  std::string Str(int i) const;
  lua_Number Num(int i) const { return IsNumber(i) ? args[i - 1].number : 0; }
  lua_Integer Int(int i) const { return IsInteger(i) ? args[i - 1].integer : 0; }

  // Results (phase 2).
  void ReturnNothing() { out_ = Out::Values, n_ = 0; }
  // One result without pushing anything: the script receives its own last argument (nil
  // when it passed none).
  void ReturnLastArgument() { out_ = Out::LastArgument; }
  void ReturnNumber(lua_Number v);
  void ReturnInteger(lua_Integer v);
  void ReturnString(std::string v);

 private:
  friend struct HostCallPhases;
  bool In(int i) const { return i >= 1 && i <= count && i <= kMaxArgs; }
  struct Value {
    int type = kLuaTNil;
    lua_Number number = 0;
    lua_Integer integer = 0;
    bool is_integer = false;
    std::string text;
  };
  Value& Next();
  enum class Out { Values, LastArgument };
  Out out_ = Out::Values;
  int n_ = 0;
  Value results_[2];
  std::string error_;
};

// Registers `print` and the host functions as globals of the state. Called by Lua (inside
// the protected opening of the state).
void RegisterHostFunctions(const TLuaApi& api, lua_State* L);

// The host functions' own rules, for the tests.
// The value of `key` in "k1=v1&k2=v2": the text after key + "=" up to the next "&";
// `def` when key + "=" does not occur.
std::string GetParamValue(const std::string& params, const std::string& key,
                          const std::string& def);
// Fixed-point text of `value` with `precision` significant digits (1..15) and `digits`
// decimals (0..18), '.' separator; the exponent form when the integer part has more
// digits than the precision.
std::string FloatToStrFixed(double value, int precision, int digits);

}  // namespace tamrel
