/*
 * Adapts the formula library to the fan-out's formula interface: each method forwards to the
 * tamrel function of the same name. Compiled trees leave as raw pointers and return into a
 * unique_ptr when freed. One process-wide engine is what gets installed into, and removed from,
 * the consumer slot.
 */
#include "scripts/formula_engine.h"

#include "core/find_val.h"

namespace tamrel {

bool FindValLookup(const std::string& name, std::string& value) {
  TFind_Val r;
  Find_Val(name, r);
  value = std::move(r.value);
  // A zero flag means the name was found; the value is moved out in either case.
  return r.flag == 0;
}

TExprNode* FormulaEngine::CompileExpression(const std::string& text) {
  static const FormulaLookup lookup = FindValLookup;
  // Ownership passes to the caller, which hands the tree back through FreeExpression.
  return tamrel::CompileExpression(text, lookup).release();
}

double FormulaEngine::EvalExpression(TExprNode* tree, double value) {
  if (!tree) return 0;
  return tamrel::EvalExpression(*tree, value);
}

int FormulaEngine::GetStatus(const TExprNode* root) { return root ? root->status : 0; }

void FormulaEngine::SetStatus(TExprNode* root, int status) {
  if (root) root->status = status;
}

void FormulaEngine::FreeExpression(TExprNode* tree) {
  std::unique_ptr<TExprNode> owned(tree);
  tamrel::FreeExpression(owned);
}

namespace {
FormulaEngine& Engine() {
  static FormulaEngine engine;
  return engine;
}
}  // namespace

void InstallFormulaEngine() { Consumers().formula.Set(&Engine()); }
// Takes out this engine only: safe whether the install ran or not.
void RemoveFormulaEngine() {
  if (Consumers().formula.IsSet() && &Consumers().formula.Get() == &Engine()) Consumers().formula.Set(nullptr);
}

}  // namespace tamrel
