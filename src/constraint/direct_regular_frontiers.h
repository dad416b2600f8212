// Frontiers of the direct-regular runtime: the record of a precomputed hot
// frontier and the shared list types its queries return.
//
// A constraint whose grammar compiled to a direct-regular automaton, with
// no template parser and a retained table without rules or action rows,
// runs directly on that automaton: every parse stack holds one value, 0
// for "all start states" or s + 1 for automaton state s, and the set of
// top values is the frontier. A frontier is a sorted list of distinct
// values, shared and immutable.
//
// The queries over frontiers are methods of `Constraint`, implemented in
// direct_regular_frontiers.cc: the advances of a frontier, the summary of
// one frontier (this record), the choice of the hot frontiers of a large
// automaton (the run-time preparation stores them in the constraint's
// `direct_regular_dynamic_hot_frontiers`; they are never saved, a loaded
// constraint gets them again from its preparation), and the lookup of the
// hot frontier of a parse-stack set. Plain values; copies share the lists.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "glr/parser_union.h"
#include "vocab/bitset.h"

namespace kestrum::constraint {

// A terminal and the frontier it leads to; an advance list holds one per
// terminal with a non-empty successor, in ascending terminal order.
using DirectRegularAdvance = std::pair<std::uint32_t, std::shared_ptr<const std::vector<std::uint32_t>>>;
using DirectRegularAdvances = std::shared_ptr<const std::vector<DirectRegularAdvance>>;

struct DirectRegularDynamicHotFrontier {
  // The frontier's values, ascending, distinct.
  std::shared_ptr<const std::vector<std::uint32_t>> frontier_states;
  // One single-value stack per frontier value, all with the empty
  // accumulator: an advance that lands here reuses these nodes with the
  // caller's accumulator, and a parse-stack set built from them is
  // recognised by node identity.
  glr::ParseGss empty_acc_frontier;
  // The terminals of `advance_by_terminal`.
  BitSet actionable_terminals;
  // Per actionable terminal, ascending, the frontier it leads to; a
  // successor equal to this frontier is `frontier_states` itself.
  DirectRegularAdvances advance_by_terminal;

  // By content (lists compared element-wise).
  friend bool operator==(const DirectRegularDynamicHotFrontier& a, const DirectRegularDynamicHotFrontier& b);
  // "DirectRegularDynamicHotFrontier { frontier_states: [1], empty_acc_frontier: ..,
  //  actionable_terminals: .., advance_by_terminal: [(0, [2, 3])] }".
  std::string debug_string() const;
};

// Automata with fewer states never get hot frontiers: their advances are
// cheap enough to compute when needed.
inline constexpr std::size_t kHotFrontierMinAutomatonStates = 16384;
// A state (or a successor frontier) is worth a summary from this much
// outgoing work (or this many entries) on.
inline constexpr std::uint64_t kHotFrontierMinWork = 64;

}  // namespace kestrum::constraint
