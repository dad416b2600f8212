// The partitioned lexer of a test grammar, for tests that walk a lexer
// with epsilon moves.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "constraint/constraint.h"
#include "constraint/constraint_fixture.h"
#include "lexer_compiler/partitioned_build.h"

namespace kestrum::test_support {

// Replaces the tokenizer of `c` by the partitioned build of the terminals
// of `def` (one part per terminal, terminal id = expression index), which
// may join its parts by epsilon moves.
inline void install_partitioned_tokenizer(constraint::Constraint& c, const grammar::GrammarDef& def) {
  std::vector<lexer::Expr> exprs = constraint::constraint_testing::terminal_exprs(def);
  std::vector<std::uint32_t> ids(exprs.size());
  for (std::uint32_t i = 0; i < ids.size(); ++i) ids[i] = i;
  auto shared = std::make_shared<const std::vector<lexer::Expr>>(exprs);
  tokenizer::Tokenizer tok = lexer_compiler::build_regex_partitioned_with_adaptive(exprs, ids, false)
                                 .into_tokenizer(static_cast<std::uint32_t>(exprs.size()), shared);
  c.tokenizer = std::make_shared<const tokenizer::Tokenizer>(std::move(tok));
}

}  // namespace kestrum::test_support
