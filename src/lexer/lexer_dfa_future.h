// Possible-future recomputation of lexer DFA states, and the graph helpers
// (deduplicated adjacency, strongly connected components) that
// minimization, epsilon condensation and determinization share.
//
// Group g is a possible future of state s when some path from s reads at
// least one byte (epsilon edges allowed anywhere on the way) and ends in a
// state accepting g; s's own finalizers count only when s lies on a cycle
// through a byte. Minimization empties these sets and calls
// `recompute_possible_futures` on its result; the lexer compiler calls it
// after building or editing a DFA.
//
// Threading: runs on the calling thread with exclusive access to the DFA.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lexer/lexer_dfa.h"

namespace kestrum::lexer {

// A graph in compressed-row form: the successors of node i are
// targets[offsets[i] .. offsets[i+1]).
struct CsrGraph {
  std::vector<uint32_t> offsets{0};
  std::vector<uint32_t> targets;

  size_t num_nodes() const { return offsets.size() - 1; }
  std::span<const uint32_t> row(size_t i) const {
    return std::span<const uint32_t>(targets).subspan(
        offsets[i], offsets[i + 1] - offsets[i]);
  }
};

// Per state, the targets of its byte transitions sorted ascending without
// duplicates; epsilon edges are not included. A target outside the state
// range is an internal invariant failure.
CsrGraph dedup_adjacency(const DFA& dfa);

// Strongly connected components by Tarjan's method, iteratively: roots in
// ascending node order, edges in row order; a component is numbered when its
// root completes (0, 1, ... in completion order), so every component
// reachable from another has a smaller number. Returns the component of each
// node and sets `num_components`. An edge target outside the graph is an
// internal invariant failure.
std::vector<uint32_t> strongly_connected_components(const CsrGraph& graph,
                                                    uint32_t& num_components);

// Rewrites every state's `possible_future_group_ids` (domain: the group
// count; domain 1 for a single-group DFA without epsilon edges). Resets only
// the structural-hash cache.
void recompute_possible_futures(DFA& dfa);

// The single-group, epsilon-free case: bit 0 is set when some byte
// transition leads to a state that reaches an accepting state.
void recompute_single_group_possible_futures(DFA& dfa);

// Ascending positions whose count is zero.
std::vector<uint32_t> sink_list(std::span<const uint32_t> counts);

}  // namespace kestrum::lexer
