// The per-tag formula language: a text is compiled into a tree of nodes, evaluated with
// the tag's new value as x, and freed; the fan-out does this on every change of the tag.
//
// The grammar is deliberately simple and keeps its historical quirks: blanks are removed
// first; binary operators are searched as plain substrings (also inside names) in a fixed
// order and the text is split at the last occurrence outside parentheses; function words
// are prefixes of the text; anything else is a tag name resolved through the name lookup.
// A name whose lookup fails, or whose value is not a number, reads as 0.
//
// Every compilation and evaluation keeps its state per call, so the functions here are
// safe to call from several threads at once (the fan-out still serialises its formula step).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tamrel {

// Resolves a name as written in a formula into its value text. Returns false when the
// lookup failed (an unknown name, or a value that is not a number); `value` then holds
// whatever the lookup returned ("NULL", an empty text or the tag's text).
using FormulaLookup = std::function<bool(const std::string& name, std::string& value)>;

enum class ExprOp : uint8_t {
  Identity,
  Ne, Le, Ge, Gt, Lt, Eq,
  Add, Sub, Eor, Or, Mul, Div, And, Mod, IntDiv, Pow, Shl, Shr,
  Not, Sinc, Sinh, Cosh, Tanh, Coth, Sin, Cos, Tan, Cot, Sqrt, Sqr,
  ArcSinh, ArcCosh, ArcTanh, ArcCoth, ArcSin, ArcCos, ArcTan, ArcCot,
  Heavy, Sgn, Frac, Exp, Abs, Trunc, Ln, Odd, Pred, Succ, Round, Int, Fac,
  Rnd, RndN, VarX, VarY, VarZ,
};

// One node per operator, function or leaf. A missing child reads as its constant.
struct TExprNode {
  std::unique_ptr<TExprNode> left, right;
  double left_const = 0, right_const = 0;
  ExprOp op = ExprOp::Identity;
  // After compilation: non-zero when a name lookup made while parsing this node failed.
  // On the root: set non-zero by an evaluation error (or a formula nested too deeply).
  int status = 0;
  // Root only: the text was nested deeper than the evaluator accepts, or holds a number too
  // large for a double; every evaluation of this tree fails, whatever the caller does with
  // `status` in between.
  bool unreadable = false;
};

// Deepest accepted nesting of operators, functions and parentheses.
constexpr int kMaxFormulaDepth = 200;

// Status bits of the root.
constexpr int kFormulaLookupFailed = 1;
constexpr int kFormulaEvalError = 2;

// Never fails: a text the grammar cannot read ends up as constants 0 and failed lookups.
// Date and time words are read from the process clock at this moment. A null lookup
// makes every name a failed lookup.
std::unique_ptr<TExprNode> CompileExpression(std::string_view text, const FormulaLookup& lookup);

// x := value, y := z := 0, then the tree's value. An evaluation error sets the root's
// status to kFormulaEvalError and returns 0; the caller then treats the result as failed.
double EvalExpression(TExprNode& tree, double value);

// Frees the tree, children first.
void FreeExpression(std::unique_ptr<TExprNode>& tree);

// Compile, evaluate once and free, as the fan-out does. Returns false when the
// evaluation failed; failed name lookups do not fail the formula.
bool EvaluateFormula(std::string_view text, double x, const FormulaLookup& lookup, double& result);

}  // namespace tamrel
