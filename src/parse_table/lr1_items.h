// Canonical LR(1) item sets. Entry: build_lr1_item_sets().
//
// Breadth-first by frontier passes: the states found in the last pass are
// expanded in parallel (oneTBB), then their successors are interned one
// after another in frontier order and symbol order, so the numbering never
// depends on the thread count or on which switches are set. A kernel index
// (kernel fingerprint -> states) lets a successor reuse an existing state
// without computing its closure; a fingerprint index makes state lookup a
// hash probe plus one full comparison.
//
// Switches, read at every call: KESTRUM_DISABLE_LR1_PRECLOSURE_REUSE (set:
// no kernel index), KESTRUM_DISABLE_LR1_EMISSION_CACHE (1/on/yes/true: the
// closure without its emission cache), KESTRUM_PROFILE_COMPILE[_SUMMARY].
#pragma once

#include <vector>

#include "grammar_normalize/analysis.h"
#include "parse_table/lr1_kernels.h"
#include "parse_table/lr_pending.h"

namespace kestrum::parse_table {

using grammar_normalize::AnalyzedGrammar;

struct Lr1Automaton {
  std::vector<LR1ItemMap> item_sets;       // one per state; state 0 is the start
  std::vector<TransitionMap> transitions;  // one per state
};

// Counters of one build (also printed on the lr1_item_sets profile line).
struct Lr1BuildStats {
  std::uint64_t successors = 0;
  std::uint64_t preclosure_reuses = 0;
  std::uint64_t existing_successors = 0;
  std::uint64_t new_successors = 0;
  bool cached_emissions = true;
};

// A grammar without rules is an internal invariant failure; more than
// kMaxLrStates states is an exhausted compile resource.
Lr1Automaton build_lr1_item_sets(const AnalyzedGrammar& grammar, Lr1BuildStats* stats = nullptr);

}  // namespace kestrum::parse_table
