// Factored terminal expressions: every terminal of a flat grammar turned
// into its lexer expression and factored (lexer/choice_factoring.h) before
// a tokenizer is compiled from it.
//
// A grammar can reuse one sub-expression in many terminals through Shared
// nodes. Factoring each terminal alone would expand and factor such a
// sub-expression once per use; `prepare_factored_terminal_expressions`
// first finds the shared nodes reached more than once across all terminals
// (anywhere: another terminal, the same terminal, inside another shared
// node), factors each of them once (in parallel), then factors every
// terminal against that cache, so all uses keep pointing at one factored
// object. The per-terminal step runs in parallel when the expression
// terminals are large (65,536 visited nodes) and the current task pool has
// two or more threads.
//
// Switches, read at every call: KESTRUM_DISABLE_SHARED_FACTORING (present,
// any value) skips the shared cache; KESTRUM_PROFILE_COMPILE_SUMMARY
// (lenient) prints "[kestrum/profile][shared_terminal_factoring]".
//
// Walks use explicit stacks (expressions may be deep). Failures inside the
// regex parser or the factoring stop the compile unchanged.
#pragma once

#include <cstdint>
#include <vector>

#include "grammar/grammar_def.h"
#include "lexer/expr.h"

namespace kestrum::compiler {

// One factored expression per terminal, index = terminal id.
std::vector<lexer::Expr> prepare_factored_terminal_expressions(const grammar::GrammarDef& grammar);

// The lexer expression of one flat-grammar terminal: a literal's bytes, a
// parsed pattern, a clone of a stored expression (shared parts stay
// shared), or the empty choice for a special token (the lexer never
// produces one).
lexer::Expr terminal_expr(const grammar::Terminal& terminal);

// Counts visited nodes down from `counter` (Shared targets counted at every
// visit); true, with the counter left at 0, once fewer than 2 remain.
bool expression_tree_reaches_budget(const lexer::Expr& expr, uint64_t& counter);

// Whether an Intersect node is reachable (through Shared nodes; embedded
// DFAs are not looked into).
bool expression_contains_intersection(const lexer::Expr& expr);

// Node budget above which the per-terminal factoring runs in parallel.
inline constexpr uint64_t kParallelFactoringBudget = 65536;

}  // namespace kestrum::compiler
