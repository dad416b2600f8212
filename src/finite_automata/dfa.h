// fa::DFA: deterministic finite automaton over signed 32-bit labels.
//
// The small automata library over i32 symbols that the grammar layer (the
// expression automata inside rules; labels are grammar symbols) and the
// template compiler and parser backend (stack-effect programs; labels are
// stack symbols and phase markers) build and minimize. The lexer's byte
// automata share the type names, hence the nested namespace `kestrum::fa`.
//
// State id = index into `states`. Each state has at most one target per
// label; transitions iterate in ascending signed label order. Targets are
// not checked when added: the algorithms skip a target outside the state
// range (see each one's contract).
//
// Record form (base/record.h): DFA {states, start_state}, DFAState
// {is_accepting, transitions}; the reader restores exactly these fields and
// checks nothing further (targets may be out of range, as when built).
//
// A plain value: copies are deep; any number of threads may read one DFA,
// editing needs exclusive access. Minimization is in finite_automata/minimize.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "base/record.h"

namespace kestrum::fa {

struct DFAState {
  bool is_accepting = false;
  // label -> target, ascending signed label order.
  absl::btree_map<int32_t, uint32_t> transitions;

  friend bool operator==(const DFAState&, const DFAState&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const DFAState& s) {
    return H::combine(std::move(h), s.is_accepting, s.transitions);
  }
  KESTRUM_RECORD_FIELDS(is_accepting, transitions)

  // `{"is_accepting": b, "transitions": {"-1": t, "5": u}}`: one key per
  // entry, the label as a decimal string, ascending numeric label order.
  std::string to_json() const;
  // `DFAState { is_accepting: b, transitions: {-1: t, 5: u} }`.
  std::string debug_string() const;
};

struct DFA {
  std::vector<DFAState> states;
  uint32_t start_state = 0;

  // One non-accepting state without transitions, start 0. This is also the
  // canonical automaton of the empty language.
  DFA() : states(1) {}
  // No states at all (start 0); for builders that add every state.
  static DFA empty() {
    DFA d;
    d.states.clear();
    return d;
  }

  size_t num_states() const { return states.size(); }
  // Sum of the transition counts of all states.
  size_t transition_count() const;

  // Appends a non-accepting state without transitions; returns its id.
  uint32_t add_state();
  // Sets (or replaces) the target of `state` on `label`. An unknown state is
  // ignored; the target is not checked.
  void add_transition(uint32_t state, int32_t label, uint32_t target);
  // The target of `state` on `label`; none for an unknown state or a
  // missing transition.
  std::optional<uint32_t> step(uint32_t state, int32_t label) const;

  // True when the transition graph has no cycle (Kahn's method; targets
  // outside the state range are ignored). True for an automaton without
  // states.
  bool compute_is_acyclic() const;

  friend bool operator==(const DFA&, const DFA&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const DFA& d) {
    return H::combine(std::move(h), d.states, d.start_state);
  }
  KESTRUM_RECORD_FIELDS(states, start_state)

  // `{"states": [...], "start_state": n}` with each state as
  // DFAState::to_json(); used by diagnostics (there is no JSON reader).
  std::string to_json() const;
  // `DFA { states: [DFAState { .. }, ...], start_state: n }`.
  std::string debug_string() const;
};

// Debug text of an optional DFA: "None" or "Some(DFA { .. })".
std::string debug_string(const std::optional<DFA>& dfa);

}  // namespace kestrum::fa
