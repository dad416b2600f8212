// Tokenizer determinization: rebuilds a tokenizer whose lexer DFA has
// epsilon edges as an equivalent one without them, each new state standing
// for an epsilon-closed set of source states, under a state limit and a
// transition budget (declining past either). Also the start-state isolation
// that drains the terminals matching the empty input.
//
// Used by the compile pipeline and the dynamic tokenizer lane
// (determinization) and by the lexer compiler and terminal automaton
// builders (isolation). `try_full_determinization` only reads its source;
// the other two need exclusive access to the tokenizer they change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "tokenizer/tokenizer.h"

namespace kestrum::tokenizer {

struct FullTokenizerDeterminization {
  static constexpr uint32_t kNone = 0xFFFFFFFF;

  Tokenizer tokenizer;
  // Sorted, distinct source states of each determinized state.
  std::vector<std::vector<uint32_t>> state_subsets;
  // Per determinized state: the lowest source state whose singleton epsilon
  // closure is exactly its subset, or kNone.
  std::vector<uint32_t> subset_source_states;
  // Where the appended copy of the source states starts, or kNone.
  uint32_t source_state_offset = kNone;
};

// Subset construction from the start closure, breadth first, successors in
// byte order. None when the tokenizer has virtual runtimes or no epsilon
// edge, when a limit is 0, or when the result would need more than
// `max_states` states or `max_transitions` transitions.
std::optional<FullTokenizerDeterminization> try_full_determinization(const Tokenizer& source,
                                                                     size_t max_states,
                                                                     size_t max_transitions);

// A determinization valid for inputs of at most `horizon` bytes from any
// physical state, with the start map (per source state, the result state a
// scan starting there begins in). States first reached `horizon` bytes from
// a start keep no transitions. Declines as `try_full_determinization` does,
// and for a horizon of 0.
using HorizonDeterminization = std::pair<FullTokenizerDeterminization, std::vector<uint32_t>>;
// Built from scratch: one start state per distinct singleton closure.
std::optional<HorizonDeterminization> try_horizon_determinization_all_starts(
    const Tokenizer& source, size_t horizon, size_t max_states, size_t max_transitions);
// Keeps every source state u as state u (standing for its closure), drops
// the epsilon edges, recomputes the rows of states whose closure is more
// than themselves and appends states for new subsets; the start map is the
// identity. Declines when the source has more than `max_states` states.
std::optional<HorizonDeterminization> try_reusing_horizon_determinization_all_starts(
    const Tokenizer& source, size_t horizon, size_t max_states, size_t max_transitions);

// Moves the source's DFA behind the determinized states (as a fallback for
// scans that start in a source state); `source_state_offset` names the
// first copied state. The source is left with an empty DFA.
FullTokenizerDeterminization finish_full_determinization_with_source_fallback(
    Tokenizer& source, FullTokenizerDeterminization det);

// Removes the terminals that match the empty input at the start and
// returns them: the start closure's states are copied, every transition is
// redirected into the copies, and the originals (entered only at the start
// of a scan) lose their finalizers. Non-empty inputs match as before.
std::set<uint32_t> isolate_start_state_and_drain_nullable_terminals(Tokenizer& tok);

}  // namespace kestrum::tokenizer
