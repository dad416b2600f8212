// Epsilon machinery of the lexer automata: the single-state closure table of
// a lexer DFA (`DFA::all_singleton_epsilon_closures`, declared in
// lexer_dfa.h), the condensation of epsilon cycles of a lexer NFA
// (`NFA::condense_epsilon_sccs`, lexer_nfa.h) and two helpers of the subset
// construction: the accept and future sets of a subset
// (`compute_subset_metadata`) and a selective depth-first post-order over
// epsilon edges (`dfs_selective_post_order`).
//
// Everything here runs on the calling thread; the closure table it builds is
// shared read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "lexer/lexer_nfa.h"
#include "vocab/bitset.h"
#include "vocab/compressed_state_set.h"

namespace kestrum::lexer {

// (finalizers, possible futures) of a subset of NFA states given by its
// words. For a group count other than 1: the union of the members' groups
// (below the count) and the union of `futures` over the members. For one
// group: 1-bit sets from the single-group masks (bit s set when NFA state s
// accepts, resp. reaches acceptance), which must then be present.
std::pair<BitSet, BitSet> compute_subset_metadata(
    std::span<const CompressedStateSet::Pair> subset,
    std::span<const NFAState> states, size_t group_count,
    std::span<const BitSet> futures,
    const std::vector<uint64_t>* single_group_accepting,
    const std::vector<uint64_t>* single_group_future);

// Depth-first from `start` along the edges of the compressed-row graph
// (`offsets` has one entry per node plus one), skipping visited nodes;
// appends a node after all its targets when its selection count is not 0.
// Equals the recursive post-order; runs with an explicit stack.
void dfs_selective_post_order(size_t start, std::span<const uint32_t> offsets,
                              std::span<const uint32_t> targets,
                              std::span<const uint32_t> selection,
                              std::vector<bool>& visited,
                              std::vector<size_t>& out);

}  // namespace kestrum::lexer
