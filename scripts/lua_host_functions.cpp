/*
 * Implements the functions that scripts call and registers them as Lua globals. Most entries wrap
 * a body in HostFunction. HostFunction takes a call block from the current TMyLua, copies the Lua
 * arguments into it and runs the body inside a try. It then pushes the body's results or raises
 * its error text as a Lua error. This split keeps C++ objects with destructors, and exceptions,
 * away from the Lua calls that may longjmp. Print and HelloWorld read the Lua stack themselves.
 * The file also holds the query-string reader and the fixed-point number formatter used by
 * FloatToStrFormat.
 */
#include "scripts/lua_host_functions.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "core/consumers.h"
#include "core/datetime.h"
#include "core/find_val.h"
#include "core/log.h"
#include "core/numfmt.h"
#include "core/tag.h"
#include "core/value_path.h"
#include "scripts/my_lua.h"

namespace tamrel {

// ---- call block ----

std::string TLuaCall::Str(int i) const {
  // Arguments are 1-based. A number argument counts as a string and yields its Lua-style text, for
  // example 3 gives "3" and 2.0 gives "2.0".
  if (!IsString(i) || !args[i - 1].str) return {};
  return std::string(args[i - 1].str, args[i - 1].len);
}

TLuaCall::Value& TLuaCall::Next() {
  out_ = Out::Values;
  // Only two results fit in results_; a third throws, and RunBody turns that into a script error.
  if (n_ >= 2) throw std::logic_error("too many results");
  return results_[n_++];
}

void TLuaCall::ReturnNumber(lua_Number v) {
  Value& r = Next();
  r.type = kLuaTNumber;
  r.is_integer = false;
  r.number = v;
}

void TLuaCall::ReturnInteger(lua_Integer v) {
  Value& r = Next();
  r.type = kLuaTNumber;
  r.is_integer = true;
  r.integer = v;
}

void TLuaCall::ReturnString(std::string v) {
  Value& r = Next();
  r.type = kLuaTString;
  r.text = std::move(v);
}

using HostBody = void (*)(TMyLua&, TLuaCall&);

// The three phases of a host function call. Phases 1 and 3 call Lua and hold no C++ object;
// phase 2 calls no Lua and lets no exception out.
struct HostCallPhases {
  static void ReadArguments(const TLuaApi& api, lua_State* L, TLuaCall& c) {
    // count keeps the real number of arguments even above kMaxArgs, but only the first kMaxArgs
    // are copied into the block.
    c.count = api.lua_gettop(L);
    const int n = c.count < TLuaCall::kMaxArgs ? c.count : TLuaCall::kMaxArgs;
    for (int i = 1; i <= n; ++i) {
      TLuaArg& a = c.args[i - 1];
      int isnum = 0;
      a.number = api.lua_tonumberx(L, i, &isnum);
      a.is_number = isnum != 0;
      a.is_integer = api.lua_isinteger(L, i) != 0;
      a.integer = a.is_integer ? api.lua_tointegerx(L, i, nullptr) : 0;
      const int type = api.lua_type(L, i);
      // As in Lua, numbers also count as strings, so a body may read 42 through Str.
      a.is_string = type == kLuaTString || type == kLuaTNumber;
      a.len = 0;
      a.str = nullptr;
      // For a string the pointer refers to Lua's own copy on the stack, which stays valid while
      // the arguments remain there; Finish clears the stack only after the body is done.
      if (type == kLuaTString) a.str = api.lua_tolstring(L, i, &a.len);
      else if (type == kLuaTNumber) NumberText(a);
    }
  }

  // Lua 5.3's text of a number: an integer in decimal, a float by "%.14g" with ".0" added
  // when that looks like an integer.
  static void NumberText(TLuaArg& a) {
    char* b = a.number_text;
    const size_t size = sizeof a.number_text;
    int n = a.is_integer ? std::snprintf(b, size, "%lld", static_cast<long long>(a.integer))
                         : std::snprintf(b, size, "%.14g", a.number);
    if (n < 0) n = 0;
    size_t len = std::min(static_cast<size_t>(n), size - 1);
    // Example: 3.0 prints as "3" and becomes "3.0", while 1e15 prints as "1e+15", whose letter
    // stops strspn, so nothing is added. NaN and inf texts are likewise left alone.
    if (!a.is_integer && std::strspn(b, "-0123456789") == len && len + 2 < size) {
      b[len++] = '.';
      b[len++] = '0';
      b[len] = '\0';
    }
    a.str = b;
    a.len = len;
  }

  static void SetError(TLuaCall& c, const char* what) noexcept {
    try {
      // Assigning may throw on allocation; the message is then left empty instead of letting an
      // exception out of a noexcept function.
      c.error_ = what;
    } catch (...) {
      c.error_.clear();
    }
  }

  static bool RunBody(HostBody body, TMyLua& self, TLuaCall& c) noexcept {
    // Resets the result state, because the same block can be reused by a later call at the same
    // depth.
    c.out_ = TLuaCall::Out::Values;
    c.n_ = 0;
    try {
      body(self, c);
      return true;
    } catch (const std::exception& e) {
      SetError(c, e.what());
    } catch (...) {
      SetError(c, "неизвестная ошибка");
    }
    return false;
  }

  // Pushes the results, or raises the error; gives the call block back first (pushing the
  // error text copies it, so the block may be reused at once).
  static int Finish(TMyLua& self, const TLuaApi& api, lua_State* L, TLuaCall& c, bool ok) {
    if (!ok) {
      // Clears the stack, then concatenates luaL_where(L, 1), the position of the calling Lua
      // code, with the body's message.
      api.lua_settop(L, 0);
      api.luaL_where(L, 1);
      api.lua_pushlstring(L, c.error_.data(), c.error_.size());
      // The block must be released before lua_error, which longjmps and never returns here.
      self.LeaveCall();
      api.lua_concat(L, 2);
      return api.lua_error(L);
    }
    // ReturnLastArgument leaves the arguments on the stack and returns only the topmost one; with
    // no arguments, nil is pushed so there is still one result.
    if (c.out_ == TLuaCall::Out::LastArgument) {
      self.LeaveCall();
      if (api.lua_gettop(L) == 0) api.lua_pushnil(L);
      return 1;
    }
    api.lua_settop(L, 0);
    // Results are pushed in the order the body returned them, replacing the arguments.
    for (int i = 0; i < c.n_; ++i) {
      const TLuaCall::Value& v = c.results_[i];
      if (v.type == kLuaTString)
        api.lua_pushlstring(L, v.text.data(), v.text.size());
      else if (v.is_integer)
        api.lua_pushinteger(L, v.integer);
      else
        api.lua_pushnumber(L, v.number);
    }
    self.LeaveCall();
    return c.n_;
  }

  static void Print(TMyLua& self, const char* s, size_t len) noexcept {
    try {
      self.OnPrint2(std::string_view(s ? s : "", s ? len : 0));
    } catch (...) {
    }
  }
};

namespace {

template <HostBody Body>
int HostFunction(lua_State* L) {
  TMyLua* self = TMyLua::Current();
  // Outside a run no engine is current, and the call returns no values.
  if (!self) return 0;
  const TLuaApi& api = self->Api();
  TLuaCall* c = self->EnterCall();
  // Without a call block the call fails as a Lua error, raised before any C++ object is alive.
  if (!c) {
    api.lua_pushstring(L, "host functions nested too deep");
    return api.lua_error(L);
  }
  HostCallPhases::ReadArguments(api, L, *c);
  const bool ok = HostCallPhases::RunBody(Body, *self, *c);
  return HostCallPhases::Finish(*self, api, L, *c, ok);
}

// print: each argument through tostring, joined with a tab.
int Print(lua_State* L) {
  TMyLua* self = TMyLua::Current();
  if (!self) return 0;
  const TLuaApi& api = self->Api();
  const int n = api.lua_gettop(L);
  // Starts from an empty string and appends each piece with lua_concat, keeping one string on top;
  // for example, print(1, nil) gives "1\tnil".
  api.lua_pushlstring(L, "", 0);
  for (int i = 1; i <= n; ++i) {
    if (i > 1) {
      api.lua_pushlstring(L, "\t", 1);
      api.lua_concat(L, 2);
    }
    api.luaL_tolstring(L, i, nullptr);
    api.lua_concat(L, 2);
  }
  size_t len = 0;
  const char* s = api.lua_tolstring(L, -1, &len);
  HostCallPhases::Print(*self, s, len);
  api.lua_settop(L, 0);
  return 0;
}

// HelloWorld takes any number of arguments, so it reads them itself; it holds no C++
// object and writes with C stdio.
int HelloWorld(lua_State* L) {
  TMyLua* self = TMyLua::Current();
  if (!self) return 0;
  const TLuaApi& api = self->Api();
  const int n = api.lua_gettop(L);
  std::printf("Hello World from Lua\n");
  std::printf("Arguments: %d\n", n);
  for (int i = 1; i <= n; ++i)
    std::printf("%d: %lld\n", i, static_cast<long long>(api.lua_tointegerx(L, i, nullptr)));
  std::fflush(stdout);
  api.lua_settop(L, 0);
  api.lua_pushinteger(L, 101);
  api.lua_pushinteger(L, 102);
  return 2;
}

[[noreturn]] void ScriptError(const std::string& text) { throw std::runtime_error(text); }

const char* kLogService = "log_service.txt";

void EncodeDateLua(TMyLua&, TLuaCall& c) {
  // A call with any count other than three returns 0 instead of raising.
  if (c.count != 3) return c.ReturnNumber(0);
  const lua_Integer y = c.Int(1), m = c.Int(2), d = c.Int(3);
  // The range checks come before the casts, so values far out of range cannot wrap into valid
  // ints. Any date IsValidDate rejects raises a script error that quotes the arguments.
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > 31 ||
      !IsValidDate(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d)))
    ScriptError("EncodeDateLua(" + std::to_string(y) + ", " + std::to_string(m) + ", " +
                std::to_string(d) + "): недопустимая дата");
  c.ReturnNumber(static_cast<double>(
      DaysFromCivil(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d))));
}

void EncodeTimeLua(TMyLua&, TLuaCall& c) {
  if (c.count != 4) return c.ReturnNumber(0);
  const lua_Integer h = c.Int(1), mi = c.Int(2), s = c.Int(3), ms = c.Int(4);
  if (h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59 || ms < 0 || ms > 999)
    ScriptError("EncodeTimeLua(" + std::to_string(h) + ", " + std::to_string(mi) + ", " +
                std::to_string(s) + ", " + std::to_string(ms) + "): недопустимое время");
  // The result is the fraction of a day; for example, 12:00:00.000 is 43200000 ms divided by
  // kMsPerDay.
  c.ReturnNumber(static_cast<double>(((h * 60 + mi) * 60 + s) * 1000 + ms) / kMsPerDay);
}

void ExecSQL(TMyLua&, TLuaCall& c) {
  if (c.count == 2) Consumers().archive->ExecSQL_on_connection(c.Str(1), c.Str(2));
  c.ReturnNothing();
}

void FloatToStrFormat(TMyLua&, TLuaCall& c) {
  // Without an integer third argument, the last argument comes back unchanged. Precision and
  // digits are clamped to 0..99 before the int casts, and FloatToStrFixed narrows them further.
  if (c.count != 3 || !c.IsInteger(3)) return c.ReturnLastArgument();
  const lua_Integer p = c.Int(2), d = c.Int(3);
  c.ReturnString(FloatToStrFixed(c.Num(1), static_cast<int>(std::clamp<lua_Integer>(p, 0, 99)),
                                 static_cast<int>(std::clamp<lua_Integer>(d, 0, 99))));
}

void FormatDateTimeLua(TMyLua&, TLuaCall& c) {
  if (c.count != 2 || !c.IsNumber(2)) return c.ReturnLastArgument();
  DateTimeParts parts;
  // DecodeDateTime serves only as a check here; FormatDateTime receives the raw number again.
  if (!DecodeDateTime(c.Num(2), parts))
    ScriptError("FormatDateTimeLua: недопустимая дата " + FormatNumber(c.Num(2)));
  c.ReturnString(FormatDateTime(c.Str(1), c.Num(2)));
}

void GetFloatValue(TMyLua&, TLuaCall& c) {
  if (c.count != 1 || !c.IsString(1)) return c.ReturnLastArgument();
  TFind_Val r;
  Find_Val(c.Str(1), r);
  double v = 0;
  // A missing tag or a value text that is not a number reads as 0.
  if (!ParseNumber(r.value, v)) v = 0;
  c.ReturnNumber(v);
}

void GetParamCount(TMyLua& self, TLuaCall& c) { c.ReturnInteger(self.ParamCount_lua); }

void GetParamVal(TMyLua&, TLuaCall& c) {
  if (c.count != 3 || !c.IsString(3)) return c.ReturnLastArgument();
  c.ReturnString(GetParamValue(c.Str(1), c.Str(2), c.Str(3)));
}

void GetStrValue(TMyLua&, TLuaCall& c) {
  if (c.count != 1 || !c.IsString(1)) return c.ReturnLastArgument();
  TFind_Val r;
  Find_Val(c.Str(1), r);
  if (r.flag != 0 && r.value.empty()) r.value = "NULL";  // no tag of that name
  c.ReturnString(std::move(r.value));
}

void HelloWorld2(TMyLua&, TLuaCall& c) {
  std::printf("Hello World 2 from Lua\n");
  std::fflush(stdout);
  c.ReturnNothing();
}

void HelloWorld3(TMyLua&, TLuaCall& c) {
  std::printf("Hello World 3 from Lua\n");
  std::fflush(stdout);
  c.ReturnNothing();
}

void NowLua(TMyLua&, TLuaCall& c) { c.ReturnNumber(Now()); }

void ParamStrLua(TMyLua& self, TLuaCall& c) {
  if (c.count != 1 || !c.IsInteger(1)) return c.ReturnLastArgument();
  const lua_Integer i = c.Int(1);
  // The index is 0-based into Params_lua; out of range, the text "Error" is returned instead of an
  // error being raised.
  if (i < 0 || i >= static_cast<lua_Integer>(self.Params_lua.size()))
    return c.ReturnString("Error");
  c.ReturnString(self.Params_lua[static_cast<size_t>(i)]);
}

// A store into a tag whose lock this thread holds (the script runs in that tag's own
// fan-out) is refused: it would run the tag's fan-out again inside itself.
void SetNewValue(TMyLua&, TLuaCall& c) {
  // ReturnNothing comes first, so every early return still yields no results.
  c.ReturnNothing();
  if (c.count != 2 || !c.IsNumber(2)) return;
  const std::string name = c.Str(1);
  TFind_Val r;
  Find_Val(name, r);
  const std::string text = FormatNumber(c.Num(2));
  CoreContext& core = Core();
  if (core.ValidTag(r.Nomer_Perem) && core.Tx_arr[r.Nomer_Perem].section_tx.HeldByMe()) {
    Write_log("Ошибка SetNewValue " + name + ": тэг занят этим же потоком, значение " + text +
                  " не записано",
              kLogService);
    return;
  }
  Set_val_from_source(name, r.Nomer_Perem, text, 192, Now(), Now());
}

// Sleeps in short slices so that a stopping service is not held up.
void sleeplua(TMyLua&, TLuaCall& c) {
  c.ReturnNothing();
  if (c.count != 1 || !c.IsInteger(1)) return;
  using clock = std::chrono::steady_clock;
  // A negative wait becomes zero. The loop wakes at least every 20 ms to check Service_stopping,
  // so a 1000 ms sleep ends within about 20 ms of a stop request.
  const auto end = clock::now() + std::chrono::milliseconds(std::max<lua_Integer>(c.Int(1), 0));
  while (!Core().Service_stopping.load(std::memory_order_relaxed)) {
    const auto now = clock::now();
    if (now >= end) break;
    std::this_thread::sleep_for(std::min<clock::duration>(end - now, std::chrono::milliseconds(20)));
  }
}

void SQLQueryToJSON(TMyLua&, TLuaCall& c) {
  if (c.count != 2) return c.ReturnLastArgument();
  std::string r =
      Consumers().archive->SQLQueryToJSON_on_connection(c.Str(1), c.Str(2), 0, "", false, "", "");
  // An empty answer reaches the script as "NULL"; the chart query below gives "{}" instead.
  c.ReturnString(r.empty() ? "NULL" : std::move(r));
}

void SQLQueryToJsonForChartJS(TMyLua&, TLuaCall& c) {
  if (c.count != 3) return c.ReturnLastArgument();
  std::string r = Consumers().archive->SQLQueryToChartJS_on_connection(c.Str(1), c.Str(2),
                                                                       c.Str(3), 0);
  c.ReturnString(r.empty() ? "{}" : std::move(r));
}

void zelk(TMyLua&, TLuaCall& c) { c.ReturnNothing(); }

struct HostEntry {
  const char* name;
  lua_CFunction fn;
};

// The globals each state receives; every entry except HelloWorld and print goes through
// HostFunction.
constexpr HostEntry kHostFunctions[] = {
    {"EncodeDateLua", HostFunction<EncodeDateLua>},
    {"EncodeTimeLua", HostFunction<EncodeTimeLua>},
    {"ExecSQL", HostFunction<ExecSQL>},
    {"FloatToStrFormat", HostFunction<FloatToStrFormat>},
    {"FormatDateTimeLua", HostFunction<FormatDateTimeLua>},
    {"GetFloatValue", HostFunction<GetFloatValue>},
    {"GetParamCount", HostFunction<GetParamCount>},
    {"GetParamVal", HostFunction<GetParamVal>},
    {"GetStrValue", HostFunction<GetStrValue>},
    {"HelloWorld", HelloWorld},
    {"HelloWorld2", HostFunction<HelloWorld2>},
    {"HelloWorld3", HostFunction<HelloWorld3>},
    {"NowLua", HostFunction<NowLua>},
    {"ParamStrLua", HostFunction<ParamStrLua>},
    {"SetNewValue", HostFunction<SetNewValue>},
    {"sleeplua", HostFunction<sleeplua>},
    {"SQLQueryToJSON", HostFunction<SQLQueryToJSON>},
    {"SQLQueryToJsonForChartJS", HostFunction<SQLQueryToJsonForChartJS>},
    {"zelk", HostFunction<zelk>},
    {"print", Print},
};

}  // namespace

// Each entry is set as a global with no upvalues, replacing any earlier value of that name in the
// given state.
void RegisterHostFunctions(const TLuaApi& api, lua_State* L) {
  for (const HostEntry& e : kHostFunctions) {
    api.lua_pushcclosure(L, e.fn, 0);
    api.lua_setglobal(L, e.name);
  }
}

std::string GetParamValue(const std::string& params, const std::string& key,
                          const std::string& def) {
  // Example: for params "a=1&b=2", key "b" and def "x", "b=" is found at 4 and "2" is returned.
  // The value runs to the next '&' or the end, and a missing key returns def.
  const std::string probe = key + "=";
  const size_t at = params.find(probe);
  if (at == std::string::npos) return def;
  const size_t start = at + probe.size();
  const size_t end = params.find('&', start);
  return params.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

namespace {

// Rounds a digit string half up to its first `keep` digits (keep >= 0); a carry out of the
// first digit adds a digit in front and raises the exponent. Digits past `keep` are dropped.
void RoundDigitsHalfUp(std::string& digits, int keep, int& exp10) {
  // Examples: "12345" kept to 3 digits is "123", since '4' is below '5'. "19951" kept to 3 becomes
  // "200". "999" kept to 2 carries out to "100" and raises exp10 by one.
  const bool up = keep < static_cast<int>(digits.size()) && digits[static_cast<size_t>(keep)] >= '5';
  digits.resize(static_cast<size_t>(keep), '0');
  if (!up) return;
  for (int i = keep - 1; i >= 0; --i) {
    char& ch = digits[static_cast<size_t>(i)];
    if (ch != '9') {
      ++ch;
      return;
    }
    ch = '0';
  }
  digits.insert(digits.begin(), '1');
  ++exp10;
}

}  // namespace

std::string FloatToStrFixed(double value, int precision, int digits) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  precision = std::clamp(precision, 1, 15);
  digits = std::clamp(digits, 0, 18);
  // The decimal digits of the value (17 significant: enough to tell every double apart),
  // rounded half up to the precision, as decimal digits rather than binary.
  char buf[64];
  // "%.16e" writes one digit, the point and sixteen more; for example, 1234.5 gives
  // 1.2345000000000000e+03, so mant holds 17 digits and exp10 is 3.
  std::snprintf(buf, sizeof buf, "%.16e", std::fabs(value));
  std::string mant;
  for (const char* p = buf; *p && *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9') mant.push_back(*p);
  int exp10 = std::atoi(std::strchr(buf, 'e') + 1);
  RoundDigitsHalfUp(mant, precision, exp10);
  // After a carry, mant holds precision + 1 digits; the extra one is a trailing zero and is cut
  // here.
  mant.resize(static_cast<size_t>(precision));
  if (mant.find_first_not_of('0') == std::string::npos) exp10 = 0;
  const bool negative = value < 0;
  // Example: 12345 with precision 3 rounds to "123" with exp10 4; since 5 > 3, the result is
  // "1.23E+04".
  if (exp10 + 1 > precision) {
    // More integer digits than the precision holds: the exponent form.
    std::string s = negative ? "-" : "";
    s += mant.substr(0, 1);
    if (mant.size() > 1) s += "." + mant.substr(1);
    char e[16];
    std::snprintf(e, sizeof e, "E%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    return s + e;
  }
  // Digit k of mant weighs 10^(exp10 - k); keep those down to 10^-digits.
  const int keep = exp10 + 1 + digits;
  // A negative keep means the value lies below the last decimal place kept, so it prints as zero.
  // At keep 0 the rounding can still carry: 0.006 with 2 digits becomes "1" with exp10 -2, printed
  // as "0.01".
  if (keep >= 0) {
    RoundDigitsHalfUp(mant, keep, exp10);
  } else {
    mant.clear();
  }
  std::string int_part, frac_part;
  const int int_digits = exp10 + 1;
  if (int_digits > 0) {
    int_part = mant.substr(0, static_cast<size_t>(int_digits));
    if (mant.size() > static_cast<size_t>(int_digits)) frac_part = mant.substr(static_cast<size_t>(int_digits));
  } else {
    int_part = "0";
    // Zeros fill the gap between the point and the first digit; int_digits -1 puts one zero before
    // mant.
    frac_part = std::string(static_cast<size_t>(-int_digits), '0') + mant;
  }
  frac_part.resize(static_cast<size_t>(digits), '0');
  // A value that rounds to zero is printed without a minus sign; for example, -0.001 with 2 digits
  // gives "0.00".
  const bool zero = int_part.find_first_not_of('0') == std::string::npos &&
                    frac_part.find_first_not_of('0') == std::string::npos;
  std::string s = negative && !zero ? "-" : "";
  s += int_part;
  if (digits > 0) s += "." + frac_part;
  return s;
}

}  // namespace tamrel
