// Fixed-point grammar normalization into the table-build normal form: no
// empty rules, no right recursion (it becomes left recursion), no left
// recursion through other nonterminals (hidden behind nullable prefixes or
// not), no duplicate rules, no rules unreachable from the start. Entry:
// normalize_grammar().
//
// Each iteration runs its stages over one staged edit (rules appended,
// live rules chosen by handles): empty-rule inlining, right-recursion
// elimination, hidden left-recursion elimination, deduplication, then a
// convergence check; the loop ends when nothing nullable is left and the
// stages changed nothing essential, or when an iteration reproduces its
// input (then a final empty-rule inlining and deduplication). A loop that
// never settles ends with an internal-invariant failure after
// kMaxNormalizationIterations iterations; one that grows the rules past
// normalization_rule_budget() ends with a compile resource-limit failure.
//
// KESTRUM_PROFILE_COMPILE (or _SUMMARY) present: seven stage lines per
// iteration. KESTRUM_VALIDATE_COMPILER_TEMPLATES /
// KESTRUM_VALIDATE_COMPILER_NORMALIZATION (each read at every call) also
// run the reference normalization (normalization_reference.h) on a copy
// and stop with an internal-invariant failure, showing both lists, unless
// the two results are identical rule by rule.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "grammar_normalize/analysis.h"

namespace kestrum::grammar_normalize {

inline constexpr std::size_t kMaxNormalizationIterations = 10000;

// Right-recursion elimination inlines rule bodies into other rules; on some
// grammars (cycles of right ends that each inlining step re-creates) this
// grows the rules without end. Both normalizations stop with a compile
// resource-limit failure once the live rules exceed this budget for a
// call that started from `input_rules` rules.
std::size_t normalization_rule_budget(std::size_t input_rules);
void check_normalization_growth(std::size_t rules, std::size_t input_rules);

// Fails only where empty-rule inlining refuses a rule (compilation error).
Result<void> normalize_grammar(std::vector<Rule>& rules, std::uint32_t start);
Result<void> normalize_impl(std::vector<Rule>& rules, std::uint32_t start);

// Drops, keeping order, every rule whose left-hand side the start cannot reach.
void remove_unreachable_owned(std::vector<Rule>& rules, std::uint32_t start);

// Trimmed, ASCII-lowered value is 1/on/yes/true; unset or invalid: false.
bool env_enabled(const char* name);

}  // namespace kestrum::grammar_normalize
