// The formula language: one table of expressions with their results and failures, then the
// rules that a table cannot show (lookups made per compile, status of nodes, nesting bound,
// date and time words, random numbers).
#include "scripts/formula.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <string>

#include "core/datetime.h"

namespace tamrel {
namespace {

constexpr double kPi = std::numbers::pi;

// A stand-in for the name lookup with its mapping: "??", "???" and "" read as "NULL", and
// a lookup fails when the value is not a decimal number.
struct FakeTags {
  std::map<std::string, std::string> values;
  int calls = 0;

  FormulaLookup Lookup() {
    return [this](const std::string& name, std::string& value) {
      ++calls;
      auto it = values.find(name);
      if (it == values.end()) return false;
      value = it->second;
      if (value == "??" || value == "???" || value.empty()) value = "NULL";
      if (value == "True") value = "1";
      if (value == "False") value = "0";
      double v;
      char* end = nullptr;
      v = std::strtod(value.c_str(), &end);
      (void)v;
      return !value.empty() && end == value.c_str() + value.size() &&
             value.find(',') == std::string::npos;
    };
  }
};

FakeTags StandardTags() {
  FakeTags t;
  t.values = {
      {"T1", "2.5"},       {"T2", "10"},          {"Bad", "??"},          {"Unset", "???"},
      {"Empty", ""},       {"Txt", "abc"},        {"Comma", "1,5"},       {"On", "True"},
      {"Neg", "-12345"},   {"Expr", "2+3"},       {"Self", "Self"},       {"X", "x"},
      {"Motor1", "5"},     {"Mot", "6"},          {"A-B", "99"},          {"A", "10"},
      {"B", "3"},          {"int_temp", "42"},    {"_temp", "9"},         {"Давление", "4"},
      {"lnk", "8"},        {"k", "1"},
  };
  return t;
}

struct Case {
  const char* text;
  double x;
  double want;  // ignored when the evaluation must fail
  bool ok;
};

constexpr double F = 0;  // placeholder result of a failing case

const Case kCases[] = {
    // leaves and the variable
    {"x*2", 1.5, 3, true},
    {"(x+1)*2", 1, 4, true},
    {"x", 7, 7, true},
    {"y", 7, 0, true},
    {"z", 7, 0, true},
    {"x+y+z", 7, 7, true},
    {"", 3, 0, true},
    {"   ", 3, 0, true},
    {"()", 3, 0, true},
    {"42", 0, 42, true},
    {"-5", 0, -5, true},
    {".5", 0, 0.5, true},
    {"1e-5", 0, 0.00001, true},
    {"pi", 0, kPi, true},
    {"e", 0, std::numbers::e, true},
    // blanks are removed first
    {" 5 mod 3 ", 0, 2, true},
    {"5mod3", 0, 2, true},
    {"1 2", 0, 12, true},
    // precedence: comparisons loosest, then + -, eor or, * /, and mod div, ^, shl shr
    {"1+2*3", 0, 7, true},
    {"2*3+1", 0, 7, true},
    {"10-4-3", 0, 3, true},
    {"10-(4-3)", 0, 9, true},
    {"10-4+3", 0, 9, true},
    {"12/3/2", 0, 2, true},
    {"12/3*2", 0, 8, true},
    {"2*3^2", 0, 18, true},
    {"2^3^2", 0, 64, true},
    {"(1+2)*(3+4)", 0, 21, true},
    {"((2))", 0, 2, true},
    {"-(2+3)", 0, -5, true},
    {"1+2<4", 0, 1, true},
    {"1<2+3", 0, 1, true},
    {"6 or 3*2", 0, 6, true},
    {"1+6 and 3", 0, 3, true},
    {"2*2 shl 2", 0, 16, true},
    // quirks of the grammar: "-" is found before "*" and "^", and inside numbers
    {"2^-1", 0, 0, true},
    {"x*-1", 5, -1, true},
    {"3 - -2", 0, 1, true},
    {"x*1e-5", 2, -5, true},
    {"0^-1", 0, -1, true},
    // a missing side reads as 0; unbalanced parentheses and wrong case end up as names
    {"5+", 0, 5, true},
    {"*3", 0, 0, true},
    {"(1+2", 0, 2, true},
    {"1+2)", 0, 0, true},
    {"SIN(1)+1", 0, 1, true},
    {"PI", 0, 0, true},
    // comparisons
    {"1<2", 0, 1, true},
    {"2<1", 0, 0, true},
    {"3>2", 0, 1, true},
    {"2>3", 0, 0, true},
    {"2<=2", 0, 1, true},
    {"3<=2", 0, 0, true},
    {"3>=3", 0, 1, true},
    {"2>=3", 0, 0, true},
    {"1=1", 0, 1, true},
    {"1=1.0000001", 0, 0, true},
    {"2<>2", 0, 0, true},
    {"2<>3", 0, 1, true},
    {"x>-1", 0, 1, true},
    // arithmetic
    {"2+3", 0, 5, true},
    {"2-3", 0, -1, true},
    {"2*3", 0, 6, true},
    {"7/2", 0, 3.5, true},
    {"10/0", 0, F, false},
    {"x/0", 1, F, false},
    {"2^3", 0, 8, true},
    {"4^0.5", 0, 2, true},
    {"0^0", 0, 0, true},
    {"0^(-1)", 0, 0, true},
    {"(-2)^3", 0, -8, true},
    {"(-2)^2", 0, 4, true},
    {"(-8)^(1/3)", 0, F, false},
    {"10^400", 0, F, false},
    {"1e308*10", 0, F, false},
    {"1e308+1e308", 0, F, false},
    // a number too large for a double fails the formula; one too small reads as 0
    {"1e400", 0, F, false},
    {"-1e400", 0, F, false},
    {"x*1e400", 2, F, false},
    {"(1E+400)", 0, F, false},
    {"sqrt(1e400)+1", 0, F, false},
    {"1e-400+x", 2, 2, true},
    {"1.7e308", 0, 1.7e308, true},
    // bit operations on the integer parts
    {"6 and 3", 0, 2, true},
    {"6 or 3", 0, 7, true},
    {"6 eor 3", 0, 5, true},
    {"7.9 and 3", 0, 3, true},
    {"1 shl 4", 0, 16, true},
    {"256 shr 4", 0, 16, true},
    {"(-1)shr60", 0, 15, true},
    {"1 shl 63", 0, -9223372036854775808.0, true},
    {"1 shl 64", 0, F, false},
    {"1 shl (0-1)", 0, F, false},
    {"1e300 and 1", 0, F, false},
    {"not 0", 0, -1, true},
    {"not(5)", 0, -6, true},
    {"5 div 2", 0, 2, true},
    {"(-7)div2", 0, -3, true},
    {"(-7)mod2", 0, -1, true},
    {"5 div 0", 0, F, false},
    {"5 mod 0", 0, F, false},
    {"5 mod 0.5", 0, F, false},
    {"(-9223372036854775808)div(0-1)", 0, F, false},
    {"(-9223372036854775808)mod(0-1)", 0, 0, true},
    // functions: the argument is the rest of the text after the word
    {"sin(0)", 0, 0, true},
    {"sin(pi/2)", 0, 1, true},
    {"sin(x)*2", kPi / 2, 2, true},
    {"cos(0)", 0, 1, true},
    {"cos(pi)", 0, -1, true},
    {"tan(pi/4)", 0, 1, true},
    {"cot(pi/4)", 0, 1, true},
    {"cot(0)", 0, F, false},
    {"sinc(0)", 0, 1, true},
    {"sinc(1)", 0, 0.8414709848078965, true},
    {"sinh(1)", 0, 1.1752011936438014, true},
    {"cosh(1)", 0, 1.5430806348152437, true},
    {"tanh(1)", 0, 0.7615941559557649, true},
    {"coth(1)", 0, 1.3130352854993312, true},
    {"coth(0)", 0, F, false},
    {"sinh(1000)", 0, F, false},
    {"sqrt(16)", 0, 4, true},
    {"sqrt16", 0, 4, true},
    {"sqrt(0-1)", 0, F, false},
    {"sqr(3)", 0, 9, true},
    {"sqr(-3)", 0, 9, true},
    {"arcsinh(1)", 0, 0.881373587019543, true},
    {"arccosh(1)", 0, 0, true},
    {"arccosh(2)", 0, 1.3169578969248166, true},
    {"arccosh(0.5)", 0, F, false},
    {"arctanh(0.5)", 0, 0.5493061443340549, true},
    {"arctanh(1)", 0, F, false},
    {"arctanh(-1)", 0, F, false},
    {"arccoth(2)", 0, 0.5493061443340549, true},
    {"arccoth(1)", 0, F, false},
    {"arcsin(1)", 0, kPi / 2, true},
    {"arcsin(-1)", 0, -kPi / 2, true},
    {"arcsin(0.5)", 0, kPi / 6, true},
    {"arcsin(2)", 0, F, false},
    {"arccos(-1)", 0, kPi, true},
    {"arccos(1)", 0, 0, true},
    {"arccos(0)", 0, kPi / 2, true},
    {"arccos(1.5)", 0, F, false},
    {"arctan(1)", 0, kPi / 4, true},
    {"arccot(1)", 0, kPi / 4, true},
    {"arccot(0)", 0, kPi / 2, true},
    {"heavy(0)", 0, 0, true},
    {"heavy(2)", 0, 1, true},
    {"heavy(-1)", 0, 0, true},
    {"sgn(-3)", 0, -1, true},
    {"sgn(0)", 0, 0, true},
    {"sgn(2.5)", 0, 1, true},
    {"frac(2.75)", 0, 0.75, true},
    {"frac(-2.75)", 0, -0.75, true},
    {"int(2.7)", 0, 2, true},
    {"int(-2.7)", 0, -2, true},
    {"int(1e300)", 0, 1e300, true},
    {"trunc(2.7)", 0, 2, true},
    {"trunc(-2.7)", 0, -2, true},
    {"trunc(1e300)", 0, F, false},
    {"round(2.5)", 0, 2, true},
    {"round(3.5)", 0, 4, true},
    {"round(-2.5)", 0, -2, true},
    {"round(2.4)", 0, 2, true},
    {"round(1e300)", 0, F, false},
    {"exp(1)", 0, std::numbers::e, true},
    {"exp", 0, 1, true},
    {"exp(1000)", 0, F, false},
    {"abs(-3)", 0, 3, true},
    {"ln(e)", 0, 1, true},
    {"ln(0)", 0, F, false},
    {"ln(-1)", 0, F, false},
    {"odd(3.9)", 0, 1, true},
    {"odd(2)", 0, 0, true},
    {"odd(-3)", 0, 1, true},
    {"pred(5.7)", 0, 4, true},
    {"succ(5.7)", 0, 6, true},
    {"fac(5)", 0, 120, true},
    {"fac(0.5)", 0, 1, true},
    {"fac(0)", 0, 1, true},
    {"fac(170)", 0, 7.257415615307994e306, true},
    {"fac(171)", 0, F, false},
    {"fac(-1)", 0, F, false},
    {"fac(-0.5)", 0, F, false},
    {"sin", 0, 0, true},
    // tag references: good values, bad and missing ones read as 0
    {"T1*2", 0, 5, true},
    {"T1+T2", 0, 12.5, true},
    {"(T1+T2)*x", 2, 25, true},
    {"Missing", 0, 0, true},
    {"Missing+1", 0, 1, true},
    {"Bad+1", 0, 1, true},
    {"Unset+1", 0, 1, true},
    {"Empty+1", 0, 1, true},
    {"Txt+1", 0, 1, true},
    {"Comma*2", 0, 3, true},
    {"On+1", 0, 2, true},
    {"Neg", 0, -12345, true},
    {"Давление*2", 0, 8, true},
    // a tag's text is a value, never more formula
    {"Expr", 0, 0, true},
    {"Self", 0, 0, true},
    {"X", 5, 0, true},
    // names holding an operator or beginning with a function word are split
    {"Motor1", 0, 7, true},   // Mot or 1 = 6 or 1
    {"A-B", 0, 7, true},      // A - B
    {"int_temp", 0, 9, true}, // int(_temp)
    {"lnk", 0, 0, true},      // ln(k) = ln 1
    // the random word with a count below 1
    {"rnd0", 0, F, false},
    {"rnd(0-1)", 0, F, false},
};

class FormulaTable : public ::testing::TestWithParam<Case> {};

TEST_P(FormulaTable, ResultAndStatus) {
  const Case& c = GetParam();
  FakeTags tags = StandardTags();
  double r = -1;
  const bool ok = EvaluateFormula(c.text, c.x, tags.Lookup(), r);
  ASSERT_EQ(ok, c.ok) << "formula \"" << c.text << "\" gave " << r;
  if (!c.ok) return;
  if (c.want == 0)
    EXPECT_NEAR(r, 0, 1e-15) << c.text;
  else
    EXPECT_NEAR(r, c.want, std::fabs(c.want) * 1e-14) << c.text;
}

// Row names: the row number and the expression with every other character as '_'.
std::string RowName(const ::testing::TestParamInfo<Case>& info) {
  std::string name = "row" + std::to_string(info.index) + "_";
  for (const char* p = info.param.text; *p && name.size() < 40; ++p) {
    const char ch = *p;
    name.push_back((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ? ch : '_');
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Expressions, FormulaTable, ::testing::ValuesIn(kCases), RowName);

// The fan-out's order: compile, set the root's status to 0, evaluate, read the status.
TEST(Formula, FailedLookupMarksOnlyItsOwnNode) {
  FakeTags tags = StandardTags();
  auto tree = CompileExpression("Missing", tags.Lookup());
  EXPECT_NE(tree->status, 0);
  FreeExpression(tree);
  EXPECT_EQ(tree, nullptr);

  tree = CompileExpression("T1+Missing", tags.Lookup());
  EXPECT_EQ(tree->status, 0);
  ASSERT_TRUE(tree->right);
  EXPECT_NE(tree->right->status, 0);
  ASSERT_TRUE(tree->left);  // T1 is a node of its own, its lookup succeeded
  EXPECT_EQ(tree->left->status, 0);
  FreeExpression(tree);

  tree = CompileExpression("T1", tags.Lookup());
  EXPECT_EQ(tree->status, 0);
  EXPECT_DOUBLE_EQ(EvalExpression(*tree, 0), 2.5);
  EXPECT_EQ(tree->status, 0);
}

TEST(Formula, EvaluationErrorSetsTheRootStatus) {
  FakeTags tags = StandardTags();
  auto tree = CompileExpression("x/(x-1)", tags.Lookup());
  EXPECT_EQ(tree->status, 0);
  EXPECT_DOUBLE_EQ(EvalExpression(*tree, 3), 1.5);
  EXPECT_EQ(tree->status, 0);
  EvalExpression(*tree, 1);
  EXPECT_NE(tree->status, 0);
}

TEST(Formula, NamesAreLookedUpAtEveryCompile) {
  FakeTags tags = StandardTags();
  double r = 0;
  ASSERT_TRUE(EvaluateFormula("T1+T2", 0, tags.Lookup(), r));
  EXPECT_DOUBLE_EQ(r, 12.5);
  EXPECT_EQ(tags.calls, 2);
  tags.values["T2"] = "20";
  ASSERT_TRUE(EvaluateFormula("T1+T2", 0, tags.Lookup(), r));
  EXPECT_DOUBLE_EQ(r, 22.5);
  tags.values["T2"] = "??";
  ASSERT_TRUE(EvaluateFormula("T1+T2", 0, tags.Lookup(), r));
  EXPECT_DOUBLE_EQ(r, 2.5);
  ASSERT_TRUE(EvaluateFormula("T1+T2", 0, FormulaLookup{}, r));  // no lookup: names read 0
  EXPECT_DOUBLE_EQ(r, 0);
}

// A run of digits too long for a double is no name to look up: the formula fails.
TEST(Formula, ARunOfDigitsTooLongForADoubleFails) {
  FakeTags tags = StandardTags();
  const std::string digits(100000, '9');
  double r = -1;
  EXPECT_FALSE(EvaluateFormula("x*" + digits, 2, tags.Lookup(), r));
  EXPECT_FALSE(EvaluateFormula(digits, 0, tags.Lookup(), r));
  EXPECT_EQ(tags.calls, 0);
  // As many digits after the point are a number that reads as 0.
  ASSERT_TRUE(EvaluateFormula("x+0." + digits.substr(0, 400) + "e-400", 2, tags.Lookup(), r));
  EXPECT_DOUBLE_EQ(r, 2);
}

TEST(Formula, NestingIsBounded) {
  auto nested = [](int pairs) {
    return std::string(static_cast<size_t>(pairs), '(') + "x+1" +
           std::string(static_cast<size_t>(pairs), ')');
  };
  auto sum = [](int terms) {
    std::string s = "1";
    for (int i = 1; i < terms; ++i) s += "+1";
    return s;
  };
  double r = 0;
  EXPECT_TRUE(EvaluateFormula(nested(150), 1, nullptr, r));
  EXPECT_DOUBLE_EQ(r, 2);
  EXPECT_TRUE(EvaluateFormula(sum(150), 0, nullptr, r));
  EXPECT_DOUBLE_EQ(r, 150);
  // Too deep fails even though the caller clears the root's status after compiling.
  EXPECT_FALSE(EvaluateFormula(nested(250), 1, nullptr, r));
  EXPECT_FALSE(EvaluateFormula(sum(250), 0, nullptr, r));
  EXPECT_FALSE(EvaluateFormula(std::string(5000, '('), 0, nullptr, r));
  EXPECT_FALSE(EvaluateFormula(sum(5000), 0, nullptr, r));
}

TEST(Formula, DateAndTimeWordsAreTakenAtCompile) {
  FakeClock clock(EncodeDateTime(2026, 12, 16, 5, 6, 7, 89));
  ScopedClock use(clock);
  const struct {
    const char* word;
    double want;
  } rows[] = {{"year", 2026}, {"month", 12}, {"day", 16}, {"hour", 5},
              {"min", 6},     {"sec", 7},    {"msec", 89}, {"year*100+month", 202612}};
  for (const auto& row : rows) {
    auto tree = CompileExpression(row.word, nullptr);
    clock.AdvanceMs(1500);  // the value was fixed when compiling
    EXPECT_DOUBLE_EQ(EvalExpression(*tree, 0), row.want) << row.word;
    clock.Set(EncodeDateTime(2026, 12, 16, 5, 6, 7, 89));
  }
}

TEST(Formula, RandomWords) {
  bool seen_low = false, seen_high = false;
  for (int i = 0; i < 2000; ++i) {
    double r = -1;
    ASSERT_TRUE(EvaluateFormula("rnd", 0, nullptr, r));
    ASSERT_GE(r, 0);
    ASSERT_LT(r, 1);
    ASSERT_TRUE(EvaluateFormula("rnd(x)", 4, nullptr, r));
    ASSERT_EQ(r, std::trunc(r));
    ASSERT_GE(r, 0);
    ASSERT_LE(r, 3);
    seen_low |= r == 0;
    seen_high |= r == 3;
  }
  EXPECT_TRUE(seen_low && seen_high);
  double r = -1;
  ASSERT_TRUE(EvaluateFormula("rnd1", 0, nullptr, r));
  EXPECT_EQ(r, 0);
}

}  // namespace
}  // namespace tamrel
