// The formula language plugged into the fan-out's formula step: names in a formula are
// resolved through the name lookup of the tag table each time the formula is compiled.
#pragma once
#include <string>

#include "core/consumers.h"
#include "scripts/formula.h"

namespace tamrel {

// The name lookup of the tag table as a formula lookup.
bool FindValLookup(const std::string& name, std::string& value);

class FormulaEngine final : public IFormulaEngine {
 public:
  TExprNode* CompileExpression(const std::string& text) override;
  double EvalExpression(TExprNode* tree, double value) override;
  int GetStatus(const TExprNode* root) override;
  void SetStatus(TExprNode* root, int status) override;
  void FreeExpression(TExprNode* tree) override;
};

// Plugs the engine into the fan-out (start) and takes it out again (stop, after the
// threads that store values have been joined).
void InstallFormulaEngine();
void RemoveFormulaEngine();

}  // namespace tamrel
