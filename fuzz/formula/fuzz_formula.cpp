// Compile and evaluate arbitrary formula texts. Names resolve through a lookup that gives
// numbers, bad values and texts that look like formulas themselves.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "scripts/formula.h"

namespace {

bool Lookup(const std::string& name, std::string& value) {
  size_t h = std::hash<std::string>{}(name);
  switch (h % 6) {
    case 0: return false;
    case 1: value = "NULL"; return false;
    case 2: value = std::to_string(static_cast<int>(h % 2000) - 1000) + ".5"; return true;
    case 3: value = "1,25"; return false;
    case 4: value = name; return false;  // a text naming itself
    default: value = "(" + name + "+" + name + ")"; return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const tamrel::FormulaLookup lookup = Lookup;
  auto tree = tamrel::CompileExpression(text, lookup);
  tree->status = 0;
  const double xs[] = {0.0, 1.5, -3.0, 1e300};
  for (double x : xs) {
    tree->status = 0;
    const double r = tamrel::EvalExpression(*tree, x);
    if (tree->status == 0 && !std::isfinite(r)) std::abort();
    if (tree->status != 0 && r != 0) std::abort();
  }
  tamrel::FreeExpression(tree);
  return 0;
}
