// Virtual residual proofs: questions about a vocabulary slice answered by
// the virtual residual runtimes of one terminal instead of by walking the
// slice's tokens.
//
// The members of terminal t at lexer state s are the states of s's
// epsilon closure (ascending) that t's residual runtimes own. For a slice
// given as a byte automaton:
//   - prefix containment: does every prefix of every slice text stay
//     inside t's parser-transparent region? Proven as soon as one member
//     proves it; refuted only when every member refutes; otherwise (some
//     member undecided, or no member at all) undecided.
//   - safe repeat radius: the largest radius any member proves (unsigned),
//     none when no member proves one.
// Every radius query gets the fixed budget 16384; containment queries get
// the caller's budget.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "mask_vocab/vocab_partition.h"
#include "tokenizer/tokenizer.h"

namespace kestrum::dynamic_mask::full_walk_dense {

inline constexpr std::uint32_t kVirtualRadiusBudget = 16384;

// A slice automaton as the residual runtimes read it (start state 0),
// borrowing its tables.
inline tokenizer::ByteClassDfaView slice_dfa_view(const mask_vocab::VocabPartitionDfa& dfa) {
  return {0, dfa.class_count, dfa.byte_to_class, dfa.transitions, dfa.accepting, dfa.can_reach_accepting};
}

// The members of `terminal` in the epsilon closure of `state`.
std::vector<std::uint32_t> virtual_residual_members(const tokenizer::Tokenizer& tok, std::uint32_t state,
                                                    std::uint32_t terminal);

// The combination rules over per-member answers (asked in member order).
std::optional<bool> combine_prefix_containment(std::span<const std::uint32_t> members,
                                               const std::function<std::optional<bool>(std::uint32_t)>& ask);
std::optional<std::uint32_t> combine_repeat_radius(
    std::span<const std::uint32_t> members, const std::function<std::optional<std::uint32_t>(std::uint32_t)>& ask);

std::optional<bool> virtual_residual_slice_prefix_contained(const tokenizer::Tokenizer& tok, std::uint32_t state,
                                                            std::uint32_t terminal,
                                                            const mask_vocab::VocabPartitionDfa& slice,
                                                            std::uint64_t budget);
std::optional<std::uint32_t> virtual_residual_safe_repeat_radius(const tokenizer::Tokenizer& tok,
                                                                 std::uint32_t state, std::uint32_t terminal,
                                                                 const mask_vocab::VocabPartitionDfa& slice,
                                                                 std::uint32_t bound);

}  // namespace kestrum::dynamic_mask::full_walk_dense
