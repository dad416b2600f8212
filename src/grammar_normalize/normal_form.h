// Table-build normal form: the checks a grammar must pass before LR table
// construction, and the dynamic GLR normal form that brings a rule list
// into the shape the dynamic compile path builds its parser from.
//
// The gates themselves are methods of AnalyzedGrammar (grammar_normalize/analysis.h,
// implemented in normal_form.cc); this header adds the ordered-graph cycle
// search they use and the dynamic-path rewrite. Everything here is a pure
// function of its arguments, single-threaded per call, deterministic (graphs
// are ordered maps of ordered sets, searched in ascending id order).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "grammar_normalize/analysis.h"

namespace kestrum::grammar_normalize {

// Node -> ordered successors. A successor need not be a key.
using OrderedGraph = std::map<std::uint32_t, std::set<std::uint32_t>>;

// First cycle met by a depth-first search over the keys in ascending order
// (successors ascending, one visit state shared by all roots) whose length
// is at least `min_len`; shorter cycles are passed over. The cycle starts at
// the back edge's target and ends at the node that has the back edge; the
// first node is not repeated. With min_len 1 a self-loop n -> n gives [n];
// with min_len 2 only cycles of two or more nodes are reported. Iterative:
// deep graphs do not grow the call stack.
std::optional<std::vector<std::uint32_t>> find_cycle(const OrderedGraph& graph,
                                                     std::uint32_t min_len);

// Keeps the keys in `reachable` and, of each, the successors in `reachable`.
OrderedGraph filter_graph_to_reachable(OrderedGraph graph,
                                       const std::set<std::uint32_t>& reachable);

// The rules whose lhs is reachable from `start` (through nonterminals in
// right-hand sides), in input order, unchanged. The start counts as
// reachable even without rules.
std::vector<Rule> remove_unreachable_rules(std::span<const Rule> rules, std::uint32_t start);

// Rewrites `rules` in place for the dynamic GLR path: null productions
// inlined (grammar_normalize/null_inline.h), rules unreachable from `start` removed, then
// duplicates removed (grammar_normalize/rule_dedup.h). Prints no diagnostics of its own.
// On an inlining failure (too many nullable positions in one rule) the
// error is returned and `rules` is left unchanged.
Result<void> normalize_dynamic_glr_grammar(std::vector<Rule>& rules, std::uint32_t start);

// "[3, 17]": decimal ids in brackets, separated by ", ".
std::string format_id_list(std::span<const std::uint32_t> ids);

}  // namespace kestrum::grammar_normalize
