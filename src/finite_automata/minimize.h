// Minimization and canonical renumbering of 32-bit-symbol DFAs.
//
// Entries: minimize_acyclic(), minimize_cyclic(), reindex_minimized_acyclic_dfa()
// and reindex_minimized_acyclic_order(); reverse_topological_order() is the
// traversal they share. The grammar layer minimizes the deterministic form
// of every expression automaton inside a rule (acyclic ones with
// minimize_acyclic, or only renumbers them when already minimal; cyclic ones
// with minimize_cyclic) and numbers acyclic automata for rule lowering with
// reindex_minimized_acyclic_order; the template compiler and parser backend
// minimize their acyclic program automata. All results keep only the states
// reachable from the start state. Pure functions on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "finite_automata/dfa.h"

namespace kestrum::fa {

// Signature of a state in acyclic minimization: its accepting flag and its
// (label, class of target) pairs in ascending label order. Class 0 is the
// dead class: the class of the empty signature, into which every state
// that reaches no accepting state falls.
struct StateSignature {
  bool is_accepting = false;
  std::vector<std::pair<int32_t, size_t>> edges;

  friend bool operator==(const StateSignature&, const StateSignature&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const StateSignature& s) {
    return H::combine(std::move(h), s.is_accepting, s.edges);
  }
};

// Signature of a state in one round of cyclic minimization: its current
// block and its (label, block of target) pairs in ascending label order.
struct SparseRefinementSignature {
  size_t block = 0;
  std::vector<std::pair<int32_t, size_t>> edges;

  friend bool operator==(const SparseRefinementSignature&,
                         const SparseRefinementSignature&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const SparseRefinementSignature& s) {
    return H::combine(std::move(h), s.block, s.edges);
  }
};

// Canonical order of an acyclic automaton.
struct AcyclicDfaReindex {
  std::vector<size_t> order;       // old state ids, reverse topological
  std::vector<uint32_t> new_index; // per old state; 0xFFFFFFFF if not in order
  uint32_t new_start = 0;
};

inline constexpr uint32_t kNoState = 0xFFFFFFFFu;

// The states reachable from the start state in depth-first post-order
// (transitions in ascending label order, targets outside the range
// skipped): on an acyclic automaton every state comes after all states it
// leads to, and the start state comes last. A start state outside the range
// is an internal invariant failure.
std::vector<size_t> reverse_topological_order(const DFA& dfa);

// The minimal DFA of the reachable part of an acyclic `dfa` (the caller has
// established acyclicity). States from which nothing is accepted vanish;
// result states are numbered from the deepest class towards the start
// state, which gets the highest number. Nothing accepted at all: DFA().
// An automaton without states comes back as it is. With KESTRUM_PROFILE_COMPILE
// set (read at every call) and at least 1,024 states, prints one
// "[kestrum/profile][minimize_acyclic]" line.
DFA minimize_acyclic(const DFA& dfa);

// The reachable states of an acyclic `dfa` in reverse topological order and
// the new index of every old state.
AcyclicDfaReindex reindex_minimized_acyclic_order(const DFA& dfa);

// `dfa` restricted to its reachable states, numbered in the order of
// reindex_minimized_acyclic_order (start state last).
DFA reindex_minimized_acyclic_dfa(const DFA& dfa);

// The minimal DFA of the reachable part of `dfa` (cycles allowed); start
// state 0, the other states numbered in order of the lowest old id of their
// class, each taking the flag and transitions of that lowest member.
// Transitions to targets outside the range are dropped. Non-accepting
// states from which nothing is accepted are kept as classes of their own: a
// transition into such a state is not the same as a missing one. A start
// state outside the range gives DFA(); no states at all, a copy.
// Hopcroft refinement, O(t log n).
DFA minimize_cyclic(const DFA& dfa);

// The same result by Moore-style rounds (every signature recomputed per
// round until the block numbering repeats): short and obviously right but
// quadratic on long cycles. Kept as the reference for tests.
DFA minimize_cyclic_reference(const DFA& dfa);

}  // namespace kestrum::fa
