// Choice factoring of terminal expressions: rewrites a terminal expression
// into one with the same language that is cheaper to compile to a DFA.
// (Byte-level, inside one terminal; grammar/choice_factor.h instead regroups
// a named grammar's rule alternatives into helper nonterminals.)
// Alternatives sharing a leading or trailing piece are factored
// (ab|ac -> a(b|c), one byte per level for literals), alternatives that
// subtract the same right-hand side are merged under one subtraction, and
// shared sub-expressions are dissolved into the tree (or, with a cache of
// already factored shared expressions, kept shared).
//
// Entry points: `factor_regex_expr` and `factor_regex_expr_with_shared_cache`,
// called once per terminal by the compile front end (compiler/
// terminal_factoring.h), sequentially or in parallel over the terminals.
//
// The intersection folds (same-body delimited repeats, single-byte repeats,
// large same-body repeats) come with the bounded-repeat base-DFA cache;
// until then intersections are factored inside and kept as they are.
//
// Very deep trees (beyond kMaxFactorDepth nested nodes, or literal choices
// whose common prefix would nest deeper) are left unfactored below that
// depth: factoring never changes a language, so stopping early only costs
// compile time and never overflows the stack.
//
// Re-entrant, no state; the cache is only read, so any number of threads may
// factor with one cache at once.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "lexer/expr.h"

namespace kestrum::lexer_compiler {

// Identity of a shared sub-expression (the address of the expression a
// Shared node holds) -> its already factored form.
using SharedFactorCache = absl::flat_hash_map<const lexer::Expr*, std::shared_ptr<const lexer::Expr>>;

inline constexpr size_t kMaxFactorDepth = 1024;
// A choice of more literal arms than this is left as it is.
inline constexpr size_t kLiteralChoiceThreshold = 63;

lexer::Expr factor_regex_expr(lexer::Expr expr);
lexer::Expr factor_regex_expr_with_shared_cache(lexer::Expr expr, const SharedFactorCache& cache);

// Regroups already factored arms into one expression for their union,
// without factoring inside the arms again.
lexer::Expr factor_choice_of_factored(std::vector<lexer::Expr> arms);

// An arm without its first (last) part; only for arms that have one.
lexer::Expr choice_without_first_part(const lexer::Expr& arm);
lexer::Expr choice_without_last_part(const lexer::Expr& arm);

}  // namespace kestrum::lexer_compiler
