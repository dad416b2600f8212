// Choice factoring: rewrites a NamedGrammar so that large choices become
// smaller. Rules sharing a name are merged into one choice; inside the
// choices of rules whose names begin with "_", the alternatives that
// reference no recursive rule move into one helper rule, and alternatives
// of the form `key ":" Value` are grouped by value rule so that all keys
// leading to one value share a helper. Every helper is a nonterminal whose
// body is exactly the alternatives it replaces, so every rule keeps its
// language; start rule and settings are kept.
//
// Deterministic: equal input gives equal output (rule order, helper names
// and numbering) in every process; groups follow the first appearance of
// their value rule.
//
// Called by the compile paths that start from a named grammar before
// lowering. Never fails. Pure; the caller's thread.
#pragma once

#include <vector>

#include "grammar/grammar_expr.h"

namespace kestrum::grammar {

// The factored grammar (the input itself when factoring_is_provably_noop).
// With KESTRUM_PROFILE_NAMED_FACTORING set, one
// "[kestrum/profile][named_factoring]" line goes to standard error.
NamedGrammar factor_named_grammar(NamedGrammar grammar);

// True for no rules, or when no two rules share a name and no nonterminal
// rule with a name beginning "_" has a body without regex features.
bool factoring_is_provably_noop(const std::vector<NamedRule>& rules);

// Whether a CharClass, Pattern, LexerDfa or AnyByte occurs anywhere in `x`
// (automaton symbols included).
bool contains_regex_features(const GrammarExpr& x);

}  // namespace kestrum::grammar
