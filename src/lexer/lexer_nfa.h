// Lexer NFA: the byte NFA the lexer compiler builds from terminal
// expressions and turns into a minimized lexer DFA.
//
// A state has byte-set transitions (the sets of one state may overlap),
// epsilon edges and the ordered set of groups (terminal ids) it accepts.
// Builders create the start state first, so an NFA has at least one state.
// The compiler condenses epsilon cycles (`condense_epsilon_sccs`) and then
// calls `to_minimized_dfa` (lexer_dfa_determinize.cc).
//
// Ownership and threading: a plain value; no internal synchronisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/btree_set.h"
#include "lexer/lexer_dfa.h"
#include "vocab/u8set.h"

namespace kestrum::lexer {

struct NFAState {
  // (byte set, target) in insertion order.
  std::vector<std::pair<U8Set, uint32_t>> transitions;
  std::vector<uint32_t> epsilon_targets;
  absl::btree_set<uint32_t> finalizers;

  bool operator==(const NFAState&) const = default;
};

// Ascending byte lists of the byte classes of a class-labelled DFA.
using ClassByteLists = std::vector<std::vector<uint8_t>>;

// Budget of the subset construction: the most DFA states it may create and
// the most (word index, bit word) pairs its interned subsets may hold
// together. The defaults match the product construction's state limit and
// keep the subsets' memory near 512 MiB at most.
struct DeterminizeLimits {
  size_t max_states = size_t{1} << 20;
  size_t max_subset_words = size_t{1} << 25;

  // The defaults, with the state limit replaced by
  // KESTRUM_LEXER_MAX_DFA_STATES when that holds a positive decimal count
  // (read at every call; the fuzz targets lower it to keep inputs fast).
  static DeterminizeLimits from_env();
};

struct NFA {
  std::vector<NFAState> states;
  uint32_t start = 0;

  // Appends an empty state; returns its id.
  uint32_t add_state() {
    states.emplace_back();
    return static_cast<uint32_t>(states.size() - 1);
  }

  // Merges every strongly connected component of epsilon edges into one
  // state (lexer_dfa_epsilon.cc). Afterwards the epsilon graph is acyclic.
  void condense_epsilon_sccs();

  // Determinizes, minimizes and returns a byte-labelled DFA whose states
  // carry finalizers and recomputed possible futures. Out-of-range ids are
  // internal invariant failures; a determinization past
  // `DeterminizeLimits::from_env()` stops with a compilation resource limit.
  DFA to_minimized_dfa() const;

  // The determinized (not minimized) DFA; with class byte lists when the
  // subset path ran and the DFA is labelled by class ids, without them when
  // the NFA was already deterministic and the DFA is labelled by bytes.
  // The subset path stops with a compilation resource limit once it would
  // keep more states or subset words than `limits` allow (a short pattern
  // such as `.*a.{22}` needs millions of subsets).
  std::pair<DFA, std::optional<ClassByteLists>> determinize_impl() const;
  std::pair<DFA, std::optional<ClassByteLists>> determinize_impl(
      const DeterminizeLimits& limits) const;

  bool operator==(const NFA&) const = default;
};

// n empty NFA states.
std::vector<NFAState> build_states(size_t n);

}  // namespace kestrum::lexer
