// LR(0) item sets and LALR(1) item lookaheads.
//
// Entries: build_lr0_item_sets() (the flat-kernel builder, the default) and
// build_lr0_item_sets_tree() (its slower twin over ordered maps, kept as the
// reference for the cross-check switch), rule_suffix_first_sets() (FIRST of
// every rule suffix, also used by the LR(1) closure) and
// compute_lalr_item_lookaheads() (propagation graph over all items, run to
// its fixed point).
//
// A transition whose successor kernel has no item with the dot at 1 is a
// replacing transition: the parser overwrites the stack top, and every item
// of that kernel records one stack entry less (Item::stack_depth).
//
// Single-threaded; all results are owned by the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "grammar_normalize/analysis.h"
#include "parse_table/lr_pending.h"
#include "vocab/bitset.h"

namespace kestrum::parse_table {

using grammar_normalize::AnalyzedGrammar;

// Bound on the number of states of one item-set construction (LR(0) and
// LR(1)); reaching it stops the build as an exhausted compile resource
// rather than letting an exponential automaton run the machine out of
// memory.
inline constexpr std::uint32_t kMaxLrStates = 1u << 22;

struct Lr0State {
  // All items of the state, ascending, no duplicates.
  std::vector<Item> items;
  // Kernel items, ascending, no duplicates (state 0: the start item).
  std::shared_ptr<const std::vector<Item>> kernel;
};

struct Lr0Automaton {
  std::vector<Lr0State> states;
  std::vector<TransitionMap> transitions;  // one per state
};

// Reusable closure workspace: one stamp per nonterminal, so the "already
// queued" test is one comparison and nothing is cleared between closures.
struct Lr0ClosureWorkspace {
  explicit Lr0ClosureWorkspace(std::size_t num_nonterminals)
      : stamps(num_nonterminals, 0) {}
  std::vector<std::uint32_t> stamps;
  std::uint32_t stamp = 0;
  std::vector<std::uint32_t> queue;
};

// The closed, sorted, duplicate-free item list of `kernel`.
std::vector<Item> lr0_closure_fast(const AnalyzedGrammar& grammar,
                                   const std::vector<Item>& kernel,
                                   Lr0ClosureWorkspace& ws);

// States numbered breadth-first in order of discovery, successors in Symbol
// order; the forwarded flag is never set. A grammar without rules is an
// internal invariant failure.
Lr0Automaton build_lr0_item_sets(const AnalyzedGrammar& grammar);
Lr0Automaton build_lr0_item_sets_tree(const AnalyzedGrammar& grammar);

// FIRST sets (T + 1 bits, bit T = end of input) and nullability of every
// suffix of one rule: first[i] / nullable[i] describe rhs[i..]; index n (the
// empty suffix) is the empty set and true.
struct RuleSuffixFirst {
  std::vector<BitSet> first;
  std::vector<bool> nullable;
};
std::vector<RuleSuffixFirst> rule_suffix_first_sets(const AnalyzedGrammar& grammar);

// Per state, the LALR(1) lookahead set (T + 1 bits) of each of its items,
// in item order. Prints the lalr_lookahead profile line when `profile`.
std::vector<std::vector<BitSet>> compute_lalr_item_lookaheads(
    const AnalyzedGrammar& grammar, const Lr0Automaton& lr0, bool profile);

}  // namespace kestrum::parse_table
