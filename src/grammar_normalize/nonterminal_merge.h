// Merging nonterminals whose rule sets are the same once merged
// nonterminals count as one. Entry: merge_identical_nonterminals().
//
// Candidates come from a partition refined with 64-bit signatures of the
// right-hand sides (compared with single-production nonterminals expanded
// in place); the groups found are then confirmed by exact comparison of
// the rule sets, and if any confirmation fails nothing is merged. Merged
// nonterminals are renamed to their group's representative (the smallest
// id, or the start nonterminal when it is in the group); no id is created
// or renumbered. Callers repeat the call until the rule count stops
// changing.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "grammar_normalize/analysis.h"

namespace kestrum::grammar_normalize {

std::vector<Rule> merge_identical_nonterminals(const std::vector<Rule>& rules, std::uint32_t start);

// Per left-hand side with exactly one right-hand side, that right-hand
// side; and those of them from which no cycle of single productions can be
// reached (safe to expand in place).
struct SingleProductions {
  std::map<std::uint32_t, std::vector<Symbol>> single_productions;
  std::set<std::uint32_t> expandable;
};
SingleProductions compute_expandable_single_productions(
    const std::map<std::uint32_t, std::set<std::vector<Symbol>>>& rule_sets);

}  // namespace kestrum::grammar_normalize
