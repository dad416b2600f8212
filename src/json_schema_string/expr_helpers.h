// Small grammar-expression builders shared by the lowering files.
//
// Pure; any thread.
#pragma once

#include <utility>
#include <vector>

#include "grammar/grammar_expr.h"

namespace kestrum::json_schema {

// The alternatives as one choice; a single alternative stands alone.
inline grammar::GrammarExpr choice(std::vector<grammar::GrammarExpr> v) {
  return v.size() == 1 ? std::move(v[0]) : grammar::GrammarExpr::choice(std::move(v));
}

}  // namespace kestrum::json_schema
