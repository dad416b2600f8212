// NWA: nondeterministic weighted automaton over i32 labels.
//
// Several start states, any number of edges per (state, label), epsilon
// edges that read nothing. The weight of a word is the union, over every
// path from a start state that spells it and ends in a state with a final
// weight, of the intersection of the path's edge weights and that final
// weight. Builders assemble NWAs from fragments (append_with_body,
// union_in_place) and hand them to determinization (determinize.h).
//
// Nothing is validated when edges or start states are added; determinization
// requires every target and start state to exist. Queries may run on many
// threads at once (the two caches are OnceCells); every change needs
// exclusive access and empties the caches where edges can change.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "weight/weight.h"
#include "weighted_automata/once_cell.h"

namespace kestrum::weighted_automata {

struct NwaEdge {
  uint32_t target = 0;
  Weight weight;
  friend bool operator==(const NwaEdge& a, const NwaEdge& b) {
    return a.target == b.target && a.weight == b.weight;
  }
};

struct NWAState {
  std::optional<Weight> final_weight;
  // Label -> edges in insertion order (never merged).
  absl::btree_map<int32_t, std::vector<NwaEdge>> transitions;
  std::vector<NwaEdge> epsilons;
  friend bool operator==(const NWAState&, const NWAState&) = default;
};

// The entry states of a fragment inside an NWA.
struct NwaBody {
  std::vector<uint32_t> start_states;
  friend bool operator==(const NwaBody&, const NwaBody&) = default;
};

class NWA {
 public:
  NWA() = default;

  std::vector<NWAState> states;
  std::vector<uint32_t> start_states;

  // --- builders ---
  uint32_t add_state();
  void add_transition(uint32_t from, int32_t label, uint32_t target, Weight weight);
  void add_epsilon(uint32_t from, uint32_t target, Weight weight);
  void set_final_weight(uint32_t state, Weight weight);
  void set_start_states(std::vector<uint32_t> starts) { start_states = std::move(starts); }
  // Empties the caches, then gives the state (out of range: internal
  // invariant failure).
  NWAState& state_mut(uint32_t state);
  // Drops labels whose edge list is empty.
  void prune_empty_outgoing(uint32_t state);
  void invalidate_graph_caches();

  // --- fragments ---
  NwaBody body() const { return NwaBody{start_states}; }
  // Appends renumbered copies of other's states; returns its start states
  // in the new numbering.
  NwaBody append_with_body(const NWA& other);
  NwaBody union_in_place(const NWA& other, const NwaBody& body);

  // --- queries ---
  uint64_t num_transitions() const;
  bool is_acyclic() const;
  bool compute_is_acyclic() const;
  // Weight of a word by brute force over all paths (tests, self-checks):
  // the union over paths. Epsilon cycles are followed once per state per
  // position (closure by reachability).
  Weight eval_word(std::span<const int32_t> word) const;

  std::pair<std::vector<NWAState>, std::vector<uint32_t>> into_parts() && {
    return {std::move(states), std::move(start_states)};
  }

  std::string debug_string() const;

 private:
  OnceCell<uint64_t> transition_count_cache_;
  OnceCell<bool> acyclic_cache_;
};

}  // namespace kestrum::weighted_automata
