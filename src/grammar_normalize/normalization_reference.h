// The reference normalization: the plain, list-rebuilding formulation of
// the fixed-point normalization (normalization.h). Each stage builds a new
// rule list or edits the list in place; the loop and its exits are the
// same, so for every input both must end with the same rules in the same
// order. The fixed-point normalizer runs this on a copy of its input when a
// validation switch asks for the comparison. Not on the compile path.
//
// Iterations: snapshot; empty-rule inlining with the fresh-number counter
// resynchronized from the result, then reflexive A -> A removed; right-
// recursion elimination; hidden left-recursion elimination; deduplication;
// the convergence test against the snapshot. The loop ends when nothing
// nullable is left and neither the right-recursion cap nor the hidden
// left-recursion stage reported work, or when an iteration reproduces its
// snapshot (then a final empty-rule inlining, unreachable rules dropped,
// and deduplication when that inlining changed anything). A loop that
// never settles ends with an internal-invariant failure after
// kMaxNormalizationIterations iterations.
//
// KESTRUM_PROFILE_COMPILE (or _SUMMARY) present: seven stage lines per
// iteration and three after the loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "grammar_normalize/analysis.h"

namespace kestrum::grammar_normalize::reference {

// Normalizes `rules` in place. Fails only where empty-rule inlining refuses
// a rule (compilation error).
Result<void> normalize_grammar(std::vector<Rule>& rules, std::uint32_t start);

// The hidden left-recursion stage over a plain list: writes the number of
// nullable nonterminals to `nullable_count` first, then removes left
// recursion through other nonterminals by left-corner expansion. True when
// any rule was removed or added.
bool compute_nullable_and_eliminate_hidden_left_recursion(std::vector<Rule>& rules,
                                                          std::size_t& nullable_count);

}  // namespace kestrum::grammar_normalize::reference
