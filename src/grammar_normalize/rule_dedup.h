// Rule deduplication: drops every rule that an earlier rule of the same
// left-hand side already covers, comparing right-hand sides after inlining
// single-production nonterminals.
//
// Two rules are duplicates when their lhs are equal and their right-hand
// sides are equal once every expandable nonterminal (one that has a single
// distinct right-hand side and reaches no cycle of such nonterminals) is
// replaced by its flattened expansion (capped at kMaxFlattenedSymbols; past
// the cap the unexpanded right-hand side is the key). The first rule of each
// group survives and the survivors keep their order: the rewrite never adds,
// changes or reorders a rule.
//
// Used at the end of null-production inlining and by the dynamic GLR normal
// form. Pure function of the list, single-threaded per call.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "grammar_normalize/analysis.h"

namespace kestrum::grammar_normalize {

// Per-nonterminal facts for one dedup_rules call; arrays indexed by id,
// M + 1 entries (M the largest nonterminal id in the list, 0 when empty).
struct DedupSingleProductionIndex {
  // Position of the nonterminal's first rule; nullopt without rules.
  std::vector<std::optional<std::uint32_t>> first_rule;
  // Some rule of the nonterminal has a right-hand side other than its first.
  std::vector<bool> has_other_rhs;
  std::vector<std::uint64_t> rule_count;
  // Single-production and no single-production cycle reachable from it.
  std::vector<bool> expandable;

  static DedupSingleProductionIndex build(const std::vector<Rule>& rules);

  bool single_production(std::uint32_t n) const {
    return n < first_rule.size() && first_rule[n].has_value() && !has_other_rhs[n];
  }
  bool is_expandable(std::uint32_t n) const { return n < expandable.size() && expandable[n]; }
};

// Removes the duplicate rules of `rules` in place (see above). Reports no
// error.
void dedup_rules(std::vector<Rule>& rules);

}  // namespace kestrum::grammar_normalize
