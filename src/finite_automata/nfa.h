// fa::NFA: nondeterministic finite automaton over signed 32-bit labels with
// epsilon edges, and ClosureScratch, the reusable epsilon-closure buffers.
//
// Built edge by edge by the grammar layer and the template compiler, then
// turned into an fa::DFA by `determinize` (finite_automata/determinize.h).
// Callers set `is_accepting` and `start_states` directly. Target lists keep
// insertion order and allow duplicates; targets are not checked when added
// (the acyclicity test and the closure skip a target outside the state
// range).
//
// Equality and hashing compare every field in order. Record form
// (base/record.h): NFA {states, start_states}, NFAState {epsilons,
// transitions, is_accepting}; nothing is checked on reading.
//
// A plain value: copies are deep; any number of threads may read one NFA.
// A ClosureScratch belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "base/record.h"

namespace kestrum::fa {

struct NFAState {
  std::vector<uint32_t> epsilons;  // insertion order, duplicates allowed
  // label -> targets (insertion order, duplicates allowed), ascending labels.
  absl::btree_map<int32_t, std::vector<uint32_t>> transitions;
  bool is_accepting = false;

  friend bool operator==(const NFAState&, const NFAState&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const NFAState& s) {
    return H::combine(std::move(h), s.epsilons, s.transitions, s.is_accepting);
  }
  KESTRUM_RECORD_FIELDS(epsilons, transitions, is_accepting)
};

struct NFA {
  std::vector<NFAState> states;
  std::vector<uint32_t> start_states;

  // One non-accepting state without edges; start states [0].
  NFA() : states(1), start_states{0} {}
  // No states and no start states; for builders that add everything.
  static NFA empty() {
    NFA n;
    n.states.clear();
    n.start_states.clear();
    return n;
  }

  size_t num_states() const { return states.size(); }

  // Appends a non-accepting state without edges; returns its id.
  uint32_t add_state();
  // Appends `target` to the state's list for `label`. Unknown `state`:
  // internal invariant failure.
  void add_transition(uint32_t state, int32_t label, uint32_t target);
  // Appends `target` to the state's epsilon targets. Unknown `state`:
  // internal invariant failure.
  void add_epsilon(uint32_t state, uint32_t target);
  // The state's flag; false for an unknown state.
  bool is_accepting(uint32_t state) const;
  // True when labelled and epsilon edges together form no cycle (targets
  // outside the state range ignored). True for an NFA without states.
  bool compute_is_acyclic() const;

  friend bool operator==(const NFA&, const NFA&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const NFA& n) {
    return H::combine(std::move(h), n.states, n.start_states);
  }
  KESTRUM_RECORD_FIELDS(states, start_states)
};

// Epsilon-closure buffers reused across many closures over one NFA. A state
// belongs to the current closure when its mark equals the stamp, so marks
// are cleared only when the stamp wraps around.
class ClosureScratch {
 public:
  // One mark per NFA state.
  explicit ClosureScratch(size_t num_states) : marks_(num_states, 0) {}

  // The epsilon closure of `seeds` over `states`, ascending and without
  // duplicates. Seeds at or past the mark count are skipped, and so are
  // epsilon targets outside the state range. The span borrows the scratch
  // until its next use.
  std::span<const uint32_t> epsilon_closure(std::span<const NFAState> states,
                                            std::span<const uint32_t> seeds);

  // For tests: the current stamp.
  uint32_t stamp() const { return stamp_; }
  // For tests: puts the stamp just before wrap-around.
  void set_stamp_for_test(uint32_t stamp) { stamp_ = stamp; }

 private:
  void visit(uint32_t state);

  std::vector<uint32_t> marks_;
  std::vector<uint32_t> stack_;
  std::vector<uint32_t> result_;
  uint32_t stamp_ = 0;
};

}  // namespace kestrum::fa
