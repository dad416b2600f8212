// Named expression simplification: local, language-keeping rewrites of
// every rule expression of a NamedGrammar (one-element sequences, nested
// choices, empty strings in sequences, stacked repetitions), bottom-up.
//
// Generated grammars (the JSON Schema front end runs this on what it
// lowered) are full of such shapes; the rewrites keep every expression's
// language: e.x = x, {}.x = {}, flattening is associativity, (x?)? = x?,
// (x+)? = x*, (x?)+ = x*, (x+)+ = x+, x{0,1} = x?, x{1,1} = x. The result is
// no normal form: Groups and their content stay as written, duplicate
// alternatives stay, unbounded ranges stay ranges.
//
// Notation: the empty Choice matches nothing. Nothing here fails; trees are
// walked with explicit stacks (they may be very deep). Pure functions.
#pragma once

#include "grammar/grammar_expr.h"

namespace kestrum::grammar {

// Replaces every rule's expression by its simplified form; rules, names,
// flags and settings stay.
void simplify_named_grammar_expressions(NamedGrammar& grammar);

// The simplified expression.
GrammarExpr simplify_expr(GrammarExpr x);

// The simplified form of `x` made optional.
GrammarExpr simplify_optional(GrammarExpr x);

}  // namespace kestrum::grammar
