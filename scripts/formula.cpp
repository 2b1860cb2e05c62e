/*
 * Compiles formula text into a tree of TExprNode and evaluates that tree. ParseExpression applies
 * ordered rules to choose the operation of one node and leaves each side either as a constant or
 * as text; Compile recurses into every side that is still text. One CompileState is shared across
 * a whole compilation: it holds the lookup, the unreadable flag, a scratch vector, and a clock
 * reading taken once. Eval walks the tree left side, then right side, then the node. Any failure
 * sets EvalState.failed, which stops the walk; the public functions turn that into status bits on
 * the root.
 */
#include "scripts/formula.h"

#include <cmath>
#include <iterator>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "core/datetime.h"
#include "core/numfmt.h"

namespace tamrel {

namespace {

// Used for the ±1 cases of ArcSin and to derive ArcCos and ArcCot.
constexpr double kPi = std::numbers::pi;
constexpr double kHalfPi = std::numbers::pi / 2;

// ---------------------------------------------------------------------------------------
// Parsing

struct BinaryOp {
  std::string_view word;
  ExprOp op;
};

// Tried in this order; the first one found outside parentheses splits the text.
constexpr BinaryOp kBinaryOps[] = {
    {"<>", ExprOp::Ne},   {"<=", ExprOp::Le},    {">=", ExprOp::Ge},    {">", ExprOp::Gt},
    {"<", ExprOp::Lt},    {"=", ExprOp::Eq},     {"+", ExprOp::Add},    {"-", ExprOp::Sub},
    {"eor", ExprOp::Eor}, {"or", ExprOp::Or},    {"*", ExprOp::Mul},    {"/", ExprOp::Div},
    {"and", ExprOp::And}, {"mod", ExprOp::Mod},  {"div", ExprOp::IntDiv}, {"^", ExprOp::Pow},
    {"shl", ExprOp::Shl}, {"shr", ExprOp::Shr},
};

// Function words, tested in this order on the start of the text (so "sinh" before "sin").
constexpr BinaryOp kFunctions[] = {
    {"not", ExprOp::Not},         {"sinc", ExprOp::Sinc},       {"sinh", ExprOp::Sinh},
    {"cosh", ExprOp::Cosh},       {"tanh", ExprOp::Tanh},       {"coth", ExprOp::Coth},
    {"sin", ExprOp::Sin},         {"cos", ExprOp::Cos},         {"tan", ExprOp::Tan},
    {"cot", ExprOp::Cot},         {"sqrt", ExprOp::Sqrt},       {"sqr", ExprOp::Sqr},
    {"arcsinh", ExprOp::ArcSinh}, {"arccosh", ExprOp::ArcCosh}, {"arctanh", ExprOp::ArcTanh},
    {"arccoth", ExprOp::ArcCoth}, {"arcsin", ExprOp::ArcSin},   {"arccos", ExprOp::ArcCos},
    {"arctan", ExprOp::ArcTan},   {"arccot", ExprOp::ArcCot},   {"heavy", ExprOp::Heavy},
    {"sgn", ExprOp::Sgn},         {"frac", ExprOp::Frac},       {"exp", ExprOp::Exp},
    {"abs", ExprOp::Abs},         {"trunc", ExprOp::Trunc},     {"ln", ExprOp::Ln},
    {"odd", ExprOp::Odd},         {"pred", ExprOp::Pred},       {"succ", ExprOp::Succ},
    {"round", ExprOp::Round},     {"int", ExprOp::Int},         {"fac", ExprOp::Fac},
};

// Only space and tab are removed; any other whitespace stays in the text.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// One side of a parsed node: either a constant or a text still to be compiled.
struct Side {
  // When true, value is final and text is ignored. When false with empty text, Compile reads the
  // side as 0.
  bool is_const = false;
  double value = 0;
  std::string text;
};

struct Parsed {
  ExprOp op = ExprOp::Identity;
  Side left, right;
  // Carries kFormulaLookupFailed from the name rule onto the compiled node.
  int status = 0;
};

struct CompileState {
  const FormulaLookup* lookup = nullptr;
  // Set by a number too large for a double or by nesting beyond kMaxFormulaDepth;
  // CompileExpression copies it onto the root.
  bool unreadable = false;
  std::vector<int> balance;  // scratch of the operator search
  bool have_time = false;
  DateTimeParts now{};

  // Decodes the clock at most once per compilation, so every date word in one formula sees the
  // same instant. A failed decode gives a default DateTimeParts.
  const DateTimeParts& Time() {
    if (!have_time) {
      if (!DecodeDateTime(tamrel::Now(), now)) now = DateTimeParts{};
      have_time = true;
    }
    return now;
  }
};

// Finds, in one backward pass, the last occurrence outside parentheses of each binary
// operator and returns the index (in kBinaryOps) of the first operator of the list that
// has one, or -1. An occurrence at p is outside when the text from p + 1 to the end has as
// many "(" as ")"; `balance[i]` is that difference for the text from i on.
constexpr int kBinaryOpCount = static_cast<int>(std::size(kBinaryOps));

// balance must have text.size() + 1 entries. The backward pass makes the split the last
// occurrence, so "a-b-c" splits at index 3 into "a-b" and "c" and groups to the left. List order
// then decides between operators: in "1+2*3", "+" comes before "*" in kBinaryOps, so the text
// splits at "+".
int FindSplit(std::string_view text, const std::vector<int>& balance, size_t& split) {
  size_t last[kBinaryOpCount];
  for (size_t& l : last) l = std::string_view::npos;
  for (size_t i = text.size(); i-- > 0;) {
    // For example, in "(a+b)*c" the "+" at index 2 sees balance[3] = -1 (from "b)*c") and is
    // skipped, while "*" at index 5 sees balance[6] = 0 and counts.
    if (balance[i + 1] != 0) continue;
    const char c = text[i];
    // These are the first letters of all the operator words; any other character cannot start a
    // match.
    if (c != '<' && c != '>' && c != '=' && c != '+' && c != '-' && c != '*' && c != '/' &&
        c != '^' && c != 'e' && c != 'o' && c != 'a' && c != 'm' && c != 'd' && c != 's')
      continue;
    const std::string_view rest = text.substr(i);
    for (int k = 0; k < kBinaryOpCount; ++k) {
      const std::string_view w = kBinaryOps[k].word;
      // Only the first hit of the backward pass is kept, which is the last occurrence in the text.
      // In "a<=b", "<=" and "<" both match at index 1, but "<=" comes first in the list and wins.
      if (last[k] == std::string_view::npos && rest[0] == w[0] && rest.size() >= w.size() &&
          rest.compare(0, w.size(), w) == 0)
        last[k] = i;
    }
  }
  for (int k = 0; k < kBinaryOpCount; ++k) {
    if (last[k] != std::string_view::npos) {
      split = last[k];
      return k;
    }
  }
  return -1;
}

// True when the text is a number as a whole: its value, or 0 for one too large for a
// double, which is no name either and fails every evaluation of the tree.
bool NumberConstant(std::string_view text, CompileState& st, double& value) {
  double v = 0;
  const NumberText kind = ClassifyNumber(text, v);
  if (kind == NumberText::kNotNumber) return false;
  if (kind == NumberText::kTooLarge) st.unreadable = true;
  value = kind == NumberText::kNumber ? v : 0;
  return true;
}

bool StartsWith(std::string_view text, std::string_view word) {
  return text.size() >= word.size() && text.compare(0, word.size(), word) == 0;
}

// Chooses the operation of one node. `depth` counts the levels already entered; every
// dropped pair of enclosing parentheses is one more level.
Parsed ParseExpression(std::string_view input, CompileState& st, int& depth) {
  // Blanks go first, so "1 + 2" and "1+2" parse alike and a name written with spaces becomes one
  // word.
  Parsed p;
  std::string text;
  text.reserve(input.size());
  for (char c : input)
    if (!IsBlank(c)) text.push_back(c);

  std::vector<int>& balance = st.balance;
  for (;;) {
    // Rule 1: empty text.
    if (text.empty()) {
      // The default value is 0, so an empty text is the constant 0.
      p.left.is_const = true;
      return p;
    }
    // Rule 2: a number as a whole.
    if (NumberConstant(text, st, p.left.value)) {
      p.left.is_const = true;
      return p;
    }
    // Rule 3: binary operators.
    balance.assign(text.size() + 1, 0);
    // balance[i] is the count of "(" minus ")" in text[i..]. For "(a)" it becomes [0, -1, -1, 0].
    for (size_t i = text.size(); i-- > 0;)
      balance[i] = balance[i + 1] + (text[i] == '(') - (text[i] == ')');
    size_t pos = 0;
    const int k = FindSplit(text, balance, pos);
    if (k >= 0) {
      const BinaryOp& b = kBinaryOps[k];
      p.op = b.op;
      p.left.text = text.substr(0, pos);
      p.right.text = text.substr(pos + b.word.size());
      return p;
    }
    // Rule 4: enclosing parentheses are dropped and the text parsed again.
    if (text.front() == '(') {
      // depth is the caller's counter, so nested parentheses count toward the same
      // kMaxFormulaDepth as nested nodes. Going past it gives the constant 0 and marks the text
      // unreadable.
      if (++depth > kMaxFormulaDepth) {
        st.unreadable = true;
        p.left.is_const = true;
        return p;
      }
      // A lone "(" becomes empty text, which rule 1 then reads as 0.
      text = text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string();
      continue;
    }
    break;
  }

  // Rule 5: function words as prefixes; the rest of the text is the argument.
  for (const BinaryOp& f : kFunctions) {
    if (!StartsWith(text, f.word)) continue;
    p.op = f.op;
    p.left.text = text.substr(f.word.size());
    return p;
  }

  // Rule 6: whole words.
  auto constant = [&p](double v) {
    p.left.is_const = true;
    p.left.value = v;
    return p;
  };
  // Plain "rnd" is a leaf. Its constant side is unused by the Rnd case in Eval.
  if (text == "rnd") {
    p.op = ExprOp::Rnd;
    p.left.is_const = true;
    return p;
  }
  if (text == "year") return constant(st.Time().year);
  if (text == "month") return constant(st.Time().month);
  if (text == "day") return constant(st.Time().day);
  if (text == "hour") return constant(st.Time().hour);
  if (text == "min") return constant(st.Time().minute);
  if (text == "sec") return constant(st.Time().second);
  if (text == "msec") return constant(st.Time().msec);
  // For example, "rnd10" gives RndN with argument text "10", which Compile keeps as the constant
  // 10.
  if (StartsWith(text, "rnd")) {
    p.op = ExprOp::RndN;
    p.left.text = text.substr(3);
    return p;
  }
  // These leaves take their value from EvalState at evaluation time, not at compilation.
  if (text == "x" || text == "y" || text == "z") {
    p.op = text == "x" ? ExprOp::VarX : text == "y" ? ExprOp::VarY : ExprOp::VarZ;
    p.left.is_const = true;
    return p;
  }
  if (text == "pi") return constant(kPi);
  if (text == "e") return constant(std::numbers::e);

  // Rule 7: a name. A failed lookup reads as 0, and so does a value text that is not a
  // number: a tag's text is a value, never more formula.
  std::string value;
  // Both a null pointer and an empty std::function count as a failed lookup. The value text is
  // still used after a failure.
  const bool ok = st.lookup && *st.lookup && (*st.lookup)(text, value);
  if (!ok) p.status = kFormulaLookupFailed;
  // A decimal comma becomes a point, so a value text "3,5" is parsed as "3.5".
  for (char& c : value)
    if (c == ',') c = '.';
  double v = 0;
  // A value that does not parse reads as 0 without setting status.
  if (!ParseNumber(value, v)) v = 0;
  return constant(v);
}

std::unique_ptr<TExprNode> Compile(std::string_view text, CompileState& st, int depth) {
  auto node = std::make_unique<TExprNode>();
  // A node past the depth limit keeps its defaults (Identity of 0), and unreadable makes every
  // evaluation fail.
  if (++depth > kMaxFormulaDepth) {
    st.unreadable = true;
    return node;
  }
  Parsed p = ParseExpression(text, st, depth);
  node->op = p.op;
  node->status = p.status;
  // A side has three outcomes. An empty text reads 0, so "-x" splits into an empty left and
  // becomes 0 - x. A numeric text becomes a constant without a child node. Any other text is
  // compiled as a child at the same depth.
  auto side = [&](Side& s, std::unique_ptr<TExprNode>& child, double& constant) {
    if (s.is_const) {
      constant = s.value;
      return;
    }
    if (s.text.empty()) {
      constant = 0;
    } else if (!NumberConstant(s.text, st, constant)) {
      child = Compile(s.text, st, depth);
    }
  };
  side(p.left, node->left, node->left_const);
  side(p.right, node->right, node->right_const);
  return node;
}

// ---------------------------------------------------------------------------------------
// Evaluation

struct EvalState {
  // EvalExpression sets only x, so y and z always read 0.
  double x = 0, y = 0, z = 0;
  bool failed = false;

  // The caller returns this 0, and every Eval further up the tree sees failed and stops.
  double Fail() {
    failed = true;
    return 0;
  }
};

// The integer part as a signed 64-bit number; false for NaN, infinities and values
// outside the range.
bool ToInt64(double a, int64_t& out) {
  if (!std::isfinite(a)) return false;
  const double t = std::trunc(a);
  // These bounds are -2^63 inclusive and 2^63 exclusive, both exact as doubles. Converting a
  // double outside them to int64_t would be undefined.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return false;
  out = static_cast<int64_t>(t);
  return true;
}

std::mt19937_64& Rng() {
  // Each thread seeds its own generator once from random_device.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

double ArcSin(double a) {
  // At ±1 the denominator would be 0. Callers have already rejected values outside [-1, 1].
  if (a == 1) return kHalfPi;
  if (a == -1) return -kHalfPi;
  return std::atan(a / std::sqrt(1 - a * a));
}

double Eval(const TExprNode& n, EvalState& st) {
  // The left side is evaluated first. A failure there skips the right side entirely.
  const double a = n.left ? Eval(*n.left, st) : n.left_const;
  if (st.failed) return 0;
  const double b = n.right ? Eval(*n.right, st) : n.right_const;
  if (st.failed) return 0;

  int64_t ia = 0, ib = 0;
  auto int_a = [&] { return ToInt64(a, ia); };
  auto int_ab = [&] { return ToInt64(a, ia) && ToInt64(b, ib); };

  double r = 0;
  switch (n.op) {
    case ExprOp::Identity: r = a; break;
    case ExprOp::Ne: r = a != b; break;
    case ExprOp::Le: r = a <= b; break;
    case ExprOp::Ge: r = a >= b; break;
    case ExprOp::Gt: r = a > b; break;
    case ExprOp::Lt: r = a < b; break;
    case ExprOp::Eq: r = a == b; break;
    case ExprOp::Add: r = a + b; break;
    case ExprOp::Sub: r = a - b; break;
    case ExprOp::Mul: r = a * b; break;
    case ExprOp::Div:
      if (b == 0) return st.Fail();
      r = a / b;
      break;
    case ExprOp::Eor:
      if (!int_ab()) return st.Fail();
      // The operands are truncated to 64-bit integers first, so 6.7 or 3 gives 6 | 3 = 7.
      r = static_cast<double>(ia ^ ib);
      break;
    case ExprOp::Or:
      if (!int_ab()) return st.Fail();
      r = static_cast<double>(ia | ib);
      break;
    case ExprOp::And:
      if (!int_ab()) return st.Fail();
      r = static_cast<double>(ia & ib);
      break;
    case ExprOp::Mod:
      if (!int_ab() || ib == 0) return st.Fail();
      // A divisor of -1 always leaves remainder 0 and avoids the INT64_MIN % -1 overflow.
      r = ib == -1 ? 0.0 : static_cast<double>(ia % ib);
      break;
    case ExprOp::IntDiv:
      if (!int_ab() || ib == 0) return st.Fail();
      if (ib == -1 && ia == std::numeric_limits<int64_t>::min()) return st.Fail();
      r = static_cast<double>(ia / ib);
      break;
    case ExprOp::Pow:
      // Zero to any power gives 0, including 0^0 and 0^-1. A negative base needs an integer
      // exponent: (-2)^3 computes 2^3 = 8 and negates it for the odd exponent, giving -8.
      if (a == 0) {
        r = 0;
      } else if (a > 0) {
        r = std::pow(a, b);  // exp(b ln a), without the rounding of the two steps
      } else {
        if (b != std::trunc(b)) return st.Fail();
        if (!ToInt64(b, ib)) return st.Fail();
        r = std::pow(-a, b);
        if (ib & 1) r = -r;
      }
      break;
    case ExprOp::Shl:
    case ExprOp::Shr: {
      if (!int_ab()) return st.Fail();
      // The count is the low 32 bits of ib read as signed, so ib = 2^32 + 1 shifts by 1. The shift
      // is done on the unsigned value, so shr is logical: -8 shr 1 gives a large positive number.
      const int32_t count = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ib)));
      if (count < 0 || count >= 64) return st.Fail();
      const uint64_t u = static_cast<uint64_t>(ia);
      r = static_cast<double>(static_cast<int64_t>(n.op == ExprOp::Shl ? u << count : u >> count));
      break;
    }
    case ExprOp::Not:
      if (!int_a()) return st.Fail();
      // A bitwise complement, so "not 0" gives -1.
      r = static_cast<double>(~ia);
      break;
    // Sinc at 0 uses its limit, 1.
    case ExprOp::Sinc: r = a == 0 ? 1.0 : std::sin(a) / a; break;
    case ExprOp::Sinh: r = (std::exp(a) - std::exp(-a)) / 2; break;
    case ExprOp::Cosh: r = (std::exp(a) + std::exp(-a)) / 2; break;
    case ExprOp::Tanh:
    case ExprOp::Coth: {
      const double sh = (std::exp(a) - std::exp(-a)) / 2;
      const double ch = (std::exp(a) + std::exp(-a)) / 2;
      // The exponentials overflow for large |a|, which fails the node. Coth also fails at 0, where
      // sh is 0.
      if (!std::isfinite(sh) || !std::isfinite(ch)) return st.Fail();
      const double d = n.op == ExprOp::Tanh ? ch : sh;
      if (d == 0) return st.Fail();
      r = (n.op == ExprOp::Tanh ? sh : ch) / d;
      break;
    }
    case ExprOp::Sin: r = std::sin(a); break;
    case ExprOp::Cos: r = std::cos(a); break;
    case ExprOp::Tan: {
      const double c = std::cos(a);
      if (c == 0) return st.Fail();
      r = std::sin(a) / c;
      break;
    }
    case ExprOp::Cot: {
      const double s = std::sin(a);
      if (s == 0) return st.Fail();
      r = std::cos(a) / s;
      break;
    }
    case ExprOp::Sqrt:
      if (a < 0) return st.Fail();
      r = std::sqrt(a);
      break;
    case ExprOp::Sqr: r = a * a; break;
    case ExprOp::ArcSinh: r = std::log(a + std::sqrt(a * a + 1)); break;
    case ExprOp::ArcCosh: {
      // The sign picks the branch. For a <= -1 the argument is not positive and fails, and for |a|
      // < 1 q is negative, so only a >= 1 gives a value.
      const double sgn = a > 0 ? 1.0 : a < 0 ? -1.0 : 0.0;
      const double q = a * a - 1;
      if (q < 0) return st.Fail();
      const double arg = a + std::sqrt(q) * sgn;
      if (arg <= 0) return st.Fail();
      r = std::log(arg);
      break;
    }
    case ExprOp::ArcTanh:
    case ExprOp::ArcCoth: {
      const double den = n.op == ExprOp::ArcTanh ? 1 - a : a - 1;
      if (den == 0) return st.Fail();
      // ArcTanh uses (1+a)/(1-a) and ArcCoth uses (a+1)/(a-1). For example, tanh^-1 of 0.5 is
      // ln(3)/2 ≈ 0.549. The negated test also rejects NaN.
      const double q = (a + 1) / den;
      if (!(q > 0)) return st.Fail();
      r = std::log(q) / 2;
      break;
    }
    case ExprOp::ArcSin:
    case ExprOp::ArcCos:
      // Written as a negated range so that NaN also fails.
      if (!(a >= -1 && a <= 1)) return st.Fail();
      r = n.op == ExprOp::ArcSin ? ArcSin(a) : kHalfPi - ArcSin(a);
      break;
    case ExprOp::ArcTan: r = std::atan(a); break;
    case ExprOp::ArcCot: r = kHalfPi - std::atan(a); break;
    case ExprOp::Heavy: r = a > 0 ? 1.0 : 0.0; break;
    // a / |a| yields exactly ±1.
    case ExprOp::Sgn: r = a == 0 ? 0.0 : a / std::fabs(a); break;
    // Keeps the sign, so -2.5 gives -0.5.
    case ExprOp::Frac: r = a - std::trunc(a); break;
    // Truncates in double with no range limit, whereas Trunc fails outside the int64 range.
    case ExprOp::Int: r = std::trunc(a); break;
    case ExprOp::Trunc:
      if (!int_a()) return st.Fail();
      r = static_cast<double>(ia);
      break;
    case ExprOp::Round: {
      long long v;
      // The rounded value must fit in int64; otherwise the node fails.
      if (!RoundHalfEven(a, std::numeric_limits<int64_t>::min(),
                         std::numeric_limits<int64_t>::max(), v))
        return st.Fail();
      r = static_cast<double>(v);
      break;
    }
    case ExprOp::Exp: r = std::exp(a); break;
    case ExprOp::Abs: r = std::fabs(a); break;
    case ExprOp::Ln:
      if (!(a > 0)) return st.Fail();
      r = std::log(a);
      break;
    case ExprOp::Odd:
      if (!int_a()) return st.Fail();
      // Tests the low bit of the two's complement value, so -3 gives 1.
      r = (static_cast<uint32_t>(static_cast<uint64_t>(ia)) & 1u) ? 1.0 : 0.0;
      break;
    case ExprOp::Pred:
    case ExprOp::Succ:
      if (!int_a()) return st.Fail();
      r = static_cast<double>(ia) + (n.op == ExprOp::Pred ? -1.0 : 1.0);
      break;
    case ExprOp::Fac:
      // 170! is the largest factorial a double can hold; 171! would overflow.
      if (a < 0 || !int_a() || ia > 170) return st.Fail();
      r = 1;
      for (int64_t i = 2; i <= ia; ++i) r *= static_cast<double>(i);
      break;
    case ExprOp::Rnd:
      r = std::uniform_real_distribution<double>(0.0, 1.0)(Rng());
      // Keeps the result in [0, 1) even if the distribution rounds up to 1.0.
      if (r >= 1.0) r = 0.0;
      break;
    case ExprOp::RndN:
      if (!int_a() || ia < 1) return st.Fail();
      // For example, rnd6 yields an integer from 0 to 5.
      r = static_cast<double>(std::uniform_int_distribution<int64_t>(0, ia - 1)(Rng()));
      break;
    case ExprOp::VarX: r = st.x; break;
    case ExprOp::VarY: r = st.y; break;
    case ExprOp::VarZ: r = st.z; break;
  }
  // Overflows, NaN from undefined operations and the like are arithmetic faults.
  if (!std::isfinite(r)) return st.Fail();
  return r;
}

}  // namespace

std::unique_ptr<TExprNode> CompileExpression(std::string_view text, const FormulaLookup& lookup) {
  CompileState st;
  st.lookup = &lookup;
  auto root = Compile(text, st, 0);
  // A problem anywhere in the text marks the whole tree, whose root is the only node checked.
  root->unreadable = st.unreadable;
  return root;
}

double EvalExpression(TExprNode& tree, double value) {
  EvalState st;
  st.x = value;
  // An unreadable tree or a non-finite x fails before any node is evaluated. Status is
  // overwritten, not combined, so a lookup bit set at compilation is lost.
  if (tree.unreadable || !std::isfinite(value)) {
    tree.status = kFormulaEvalError;
    return 0;
  }
  const double r = Eval(tree, st);
  if (st.failed) {
    tree.status = kFormulaEvalError;
    return 0;
  }
  // Turns -0.0 into +0.0.
  return r == 0 ? 0.0 : r;  // no negative zero
}

void FreeExpression(std::unique_ptr<TExprNode>& tree) { tree.reset(); }

bool EvaluateFormula(std::string_view text, double x, const FormulaLookup& lookup, double& result) {
  auto tree = CompileExpression(text, lookup);
  // Clearing status after compilation leaves only an evaluation error able to make ok false.
  tree->status = 0;  // failed lookups read as 0 and do not fail the formula
  result = EvalExpression(*tree, x);
  const bool ok = tree->status == 0;
  FreeExpression(tree);
  return ok;
}

}  // namespace tamrel
