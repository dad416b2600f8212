// Dispatch roots of a tokenizer: a lexer built as a union of sub-automata
// has a start state 0 with no byte transitions and only epsilon edges to
// the start states (roots) of its parts. These queries recognise that shape,
// split the lexer into one disjoint component per root, find the root that
// serves a terminal and check whether a root's component is a plain
// epsilon-free walk over physical states ("scalar").
//
// Used by scanning, the mask walks, the terminal automaton builders and the
// compile-time lexer analyses. Read-only queries of a shared tokenizer (any
// thread); two of them fill the tokenizer's write-once caches
// (`sorted_dispatch_roots_cache`, `scalar_deterministic_dispatch_cache`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "tokenizer/tokenizer.h"

namespace kestrum::tokenizer {

// The epsilon targets of state 0 in storage order (duplicates kept) when
// state 0 is a pure dispatch: at least two targets, no byte transition, no
// target with epsilon edges of its own. The view points into the
// tokenizer's storage.
std::optional<std::span<const uint32_t>> deterministic_dispatch_roots(const Tokenizer& tok);
// The roots sorted and deduplicated (cached on first use with roots).
std::shared_ptr<const std::vector<uint32_t>> sorted_deterministic_dispatch_roots(
    const Tokenizer& tok);
// The states a token may start from: the roots, else state 0 alone.
absl::InlinedVector<uint32_t, 1> deterministic_reset_states(const Tokenizer& tok);
// State 0 is a dispatch and every state reachable from the roots is
// physical and, unless a virtual runtime owns it, free of epsilon edges
// (cached).
bool has_scalar_deterministic_dispatch(const Tokenizer& tok);
// One ascending state list per root, in root order, when the DFA parts
// reachable from the roots are pairwise disjoint, avoid state 0 and stay in
// the DFA; none otherwise.
std::optional<std::vector<std::vector<uint32_t>>> disjoint_dispatch_components(
    const Tokenizer& tok);
// The only root whose finalizers or futures hold the terminal; state 0 for
// a tokenizer without any epsilon edge; none when state 0 accepts the
// terminal, or no root or several roots serve it.
std::optional<uint32_t> terminal_dispatch_root_candidate(const Tokenizer& tok, uint32_t terminal);
// That root, when its component is scalar.
std::optional<uint32_t> terminal_scalar_dispatch_root(const Tokenizer& tok, uint32_t terminal);
// The root's component is scalar. Proven without a walk for a tokenizer
// with no epsilon edges and no virtual runtimes unless
// KESTRUM_DISABLE_GLOBAL_SCALAR_PROOF is set; KESTRUM_ASSERT_GLOBAL_SCALAR_PROOF
// checks every answer against the walk.
bool scalar_physical_component_root(const Tokenizer& tok, uint32_t root);
// The ascending states reachable from the root when all are physical,
// non-virtual and epsilon-free; none otherwise.
std::optional<std::vector<uint32_t>> scalar_physical_component_states(const Tokenizer& tok,
                                                                      uint32_t root);
// The same under budgets: at most `max_states` states and `max_transitions`
// transitions walked in total (edges into seen states count); none past
// either budget.
std::optional<std::vector<uint32_t>> scalar_physical_component_states_bounded(
    const Tokenizer& tok, uint32_t root, size_t max_states, size_t max_transitions);

}  // namespace kestrum::tokenizer
