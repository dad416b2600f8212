// Runtime reduction-length bound: rewrites a flat grammar so that no rule
// has more than L right-hand-side symbols.
//
// A GLR reduction pops as many stack entries as its rule is long, and the
// run-time stack walks grow with that length. Every longer rule is replaced
// by a left-nested chain of shorter rules over fresh auxiliary nonterminals
// deriving the same strings, so each chain rule reduces from the left as
// the input is read:
//
//   L = 3:  A -> a b c d e f g   becomes   A__prefix_1 -> a b c
//                                          A__prefix_2 -> A__prefix_1 d e
//                                          A -> A__prefix_2 f g
//
// A left-recursive rule A -> A s2 ... sn first becomes A -> A T with a tail
// nonterminal T ("A__tail") deriving s2 ... sn, which is split the same way
// when it is still too long.
//
// Run by the transform drivers (compiler/grammar_transforms.h) with L from
// KESTRUM_MAX_RUNTIME_REDUCTION_LEN. Pure; single-threaded per call.
#pragma once

#include <cstddef>

#include "grammar/grammar_def.h"

namespace kestrum::compiler {

// Rewrites `grammar.rules` (and names the new nonterminals) in place; false
// and nothing changed when L <= 1 or no rule is longer than L. Fresh ids
// start at grammar.num_nonterminals() and are handed out in the order the
// rewrite needs them; the output rules of one input rule stand at its place.
bool bound_runtime_reduction_length(grammar::GrammarDef& grammar, size_t max_len);

}  // namespace kestrum::compiler
