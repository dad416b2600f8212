// Rules that reach the lowering other than through its add operations:
// raw regular expressions hoisted out of automaton bodies, and the rules of
// a separately lowered fragment merged back.
//
// A nonterminal whose body is an expression automaton keeps no raw regular
// expression among its edge symbols: each one becomes a terminal of its own
// (a terminal rule is where the lexer reads a regular expression), and the
// edge carries a reference to it.
//
// A fragment lowered apart from the main lowering produces rules under
// names of its own counter range; built-in and other fixed names meet, and
// the merge accepts them only when both sides made the same rule.
#pragma once

#include <string>
#include <vector>

#include "absl/functional/function_ref.h"
#include "base/error.h"
#include "grammar/grammar_expr.h"

namespace kestrum::json_schema {

// Whether `e` is or holds a raw regular expression (through groups,
// repeats, sequences, choices, exclusions, intersections, separated
// sequences and automaton symbols).
bool expr_contains_raw_regex(const grammar::GrammarExpr& e);

// `e` with every raw regular expression replaced by a reference to the
// terminal `add_terminal` makes for it (one terminal per occurrence, in
// child order).
grammar::GrammarExpr hoist_raw_regexes_out_of_expr_nfa_symbol(
    grammar::GrammarExpr e, absl::FunctionRef<std::string(grammar::GrammarExpr)> add_terminal);
// The same for every symbol of an automaton, in symbol order; edges are
// unchanged. A precomputed automaton is kept only when nothing was hoisted.
void hoist_raw_regexes_out_of_expr_nfa_symbols(grammar::ExprNFA& nfa,
                                               absl::FunctionRef<std::string(grammar::GrammarExpr)> add_terminal);

// Appends the fragment's rules to `rules`: a rule whose name is already
// there must be the same rule (then it is dropped), else the merge fails
// with "isolated JSON Schema lowering produced conflicting rule {name}".
Result<void> append_isolated_rules(std::vector<grammar::NamedRule>& rules, std::vector<grammar::NamedRule> incoming);

}  // namespace kestrum::json_schema
