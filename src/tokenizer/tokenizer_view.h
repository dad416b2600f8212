// Materialized views of a tokenizer: one plain lexer DFA holding every
// physical state's transitions, finalizers, futures and epsilon edges
// whatever storage holds them (packed tables, segments, packed metadata),
// a fresh plain tokenizer built from caller-computed per-state tables, and
// the in-place move of packed metadata into the tokenizer's own DFA.
//
// Used by the writers of the saved forms, the runtime mask tokenizers and
// horizon determinization (views), by the lexer compiler and terminal
// automaton builders (deterministic view), and by builders that mutate a
// loaded tokenizer's DFA. Virtual states are never materialized. The views
// only read the tokenizer; the metadata move needs exclusive access.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "lexer/lexer_dfa.h"
#include "tokenizer/tokenizer.h"

namespace kestrum::tokenizer {

// Every physical state, with packed metadata and packed byte rows applied;
// states of the class-compressed segment kinds keep the DFA's transitions.
lexer::DFA materialized_noncompressed_dfa(const Tokenizer& tok);
// The same with the class-compressed segments expanded as well.
lexer::DFA materialized_dfa(const Tokenizer& tok);

// A plain tokenizer over `finalizers.size()` listed states, state `start`
// renumbered to 0 and the others in ascending order after it; the pairs of
// state s are `entries[offsets[s] .. offsets[s + 1])`, sorted by byte, with
// targets indexing the listed states. Group byte sets are kept for the
// flagged terminals only. None on any inconsistent table or on a listed
// terminal that is not kept. Returns the tokenizer and the old-to-new map.
std::optional<std::pair<Tokenizer, std::vector<uint32_t>>> materialize_deterministic_view(
    const Tokenizer& tok, uint32_t start, std::span<const std::vector<uint32_t>> finalizers,
    std::span<const std::vector<uint32_t>> futures, std::span<const uint32_t> offsets,
    std::span<const TransitionPair> entries, std::span<const bool> kept_terminals);

// Moves the packed metadata (tokenizer-wide table and segments) into the
// DFA's own states so that callers can then add states and edges directly.
// The tokenizer-wide table grows the DFA to its count; segments do not.
void materialize_runtime_metadata_for_structural_mutation(Tokenizer& tok);

}  // namespace kestrum::tokenizer
