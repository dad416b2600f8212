// Adaptive determinization of partitioned lexers: the environment switches
// that decide whether the components of a partitioned tokenizer are merged
// into one product component, and the merge itself.
//
// Merging removes the epsilon root so the run-time lexer steps one
// deterministic automaton instead of several; it is worth it only while the
// merged automaton stays small, so every attempt is bounded by a state cap
// and a transition budget derived from the inputs' sizes. Exceeding a bound
// is never an error: the components come back unchanged.
//
// Used by the partitioned tokenizer build (partitioned_build.h). Every reader
// looks at the environment at every call (nothing is cached). Pure
// functions; the merge runs on the calling thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "lexer/lexer_dfa.h"
#include "lexer_compiler/product_component.h"

namespace kestrum::lexer_compiler {

// KESTRUM_LEXER_ADAPTIVE, strict boolean (a value outside 1/0, true/false,
// yes/no, on/off stops with an internal invariant failure). Unset: true
// exactly when KESTRUM_ADAPTIVE_LEXER_MAX_DEPTH exists (any value).
bool adaptive_lexer_enabled();
// KESTRUM_ADAPTIVE_LEXER_MAX_STATES; unparsable or 0 gives 32768.
size_t adaptive_lexer_state_limit();
// KESTRUM_ADAPTIVE_LEXER_MAX_BOUNDED_OVERHEAD_STATES; unparsable gives 256,
// 0 is kept (no overhead).
size_t adaptive_lexer_bounded_overhead_states();
// KESTRUM_ADAPTIVE_LEXER_MAX_GROWTH_PERCENT; unparsable or 0 gives 100.
size_t adaptive_lexer_growth_percent();
// KESTRUM_ADAPTIVE_LEXER_MAX_TRANSITION_GROWTH_PERCENT; unparsable or 0
// gives 600.
size_t adaptive_lexer_transition_growth_percent();
// KESTRUM_ADAPTIVE_LEXER_MAX_DEPTH: unset gives 1; "full" / "unbounded"
// (any case) give none (full determinization); else a decimal byte depth
// (0 accepted); anything else stops with an internal invariant failure.
std::optional<size_t> adaptive_lexer_max_depth();

// Reads the growth percent, the transition growth percent and the depth (in
// this order) and merges with those limits.
std::vector<LexerComponent> adaptively_determinize_components(
    std::vector<LexerComponent> components, size_t state_limit);

// The state cap of one merge attempt: with a depth bound the baseline plus
// `overhead`, else the baseline times `growth_percent` / 100 rounded up; at
// most `state_limit` and at least 1. The baseline is the total state count,
// plus one for the root when there are two or more components. Saturating.
size_t adaptive_merge_state_cap(std::span<const LexerComponent> components,
                                size_t state_limit, size_t growth_percent,
                                std::optional<size_t> max_depth, size_t overhead);

// Protected components are set aside and never merged; the others (two or
// more) are replaced by their union when it fits the state cap and the
// transition budget. With protected components present, the result is
// sorted by first terminal id (components without terminals last).
std::vector<LexerComponent> adaptively_determinize_components_with_limits(
    std::vector<LexerComponent> components, size_t state_limit, size_t growth_percent,
    size_t transition_growth_percent, std::optional<size_t> max_depth);

// The union of the components as one automaton whose local group ids follow
// the concatenated terminal lists: subsets of component states are
// determinized from the common start up to `max_depth` bytes (all the way
// when none); at the depth bound a subset falls back by epsilon edges onto
// the original component states, which are then kept. None as soon as the
// result would exceed `max_states` states or `max_transitions` byte
// transitions, so an exploding union costs bounded time and memory.
std::optional<lexer::DFA> try_product_union_components(std::span<const LexerComponent> components,
                                                       size_t max_states, size_t max_transitions,
                                                       std::optional<size_t> max_depth);

}  // namespace kestrum::lexer_compiler
