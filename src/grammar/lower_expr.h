// Expression lowering helpers shared outside the Lowerer.
//
// The emitter itself (`Lowerer::lower_expr`, `Lowerer::emit`,
// grammar/lower_symbols.h) turns every nested, non-terminal-like expression
// of a nonterminal rule body into productions of anonymous nonterminals. In
// large grammars equal sub-expressions are lowered once; a choice among 16 or
// more literals gets one shared nonterminal reused by equal choices.
//
// Threading: pure functions.
#pragma once

#include <vector>

#include "grammar/grammar_expr.h"

namespace kestrum::grammar {

// The alternatives of `x` with its enclosing Groups removed: copies of the
// alternatives of a Choice, else a one-element list holding a copy of x.
//   top_level_alternatives(Group(Choice[a, b])) == [a, b]
std::vector<GrammarExpr> top_level_alternatives(const GrammarExpr& x);

// True when emitting `x` directly under a nonterminal would add a
// production recursive on that nonterminal (a left-recursive repetition,
// possibly behind Groups, Optionals and Choices). Such an expression is only
// emitted in place when the nonterminal has no other productions; next to
// other alternatives it gets a nonterminal of its own, or the recursion
// would repeat the other alternatives too.
bool recursive_on_lhs(const GrammarExpr& x);

// Choices with at least this many non-empty literal alternatives share one
// nonterminal for them.
inline constexpr size_t kSharedLiteralChoiceMin = 16;
// Total body nodes from which equal nested expressions are shared.
inline constexpr size_t kLargeGrammarNodes = 2048;

}  // namespace kestrum::grammar
