// The dynamic mask engine's entry points and fill driver.
//
//   fill_mask_dynamic                    overwrites words [0, W) with the
//                                        state's allowed tokens
//   or_mask_dynamic_additions            ORs them into what the words hold
//   or_mask_dynamic_candidate_additions  ORs them, word by word restricted
//                                        by candidate words
// W is the constraint's body word count; words from W on become 0 in every
// mode. The driver turns the state's parse stacks and lexer states into
// walk roots (one per lexer state and distinct lookahead accumulator of
// its stacks), hands them to walker selection and merges the result.
// Failures are internal-invariant failures (InternalInvariantViolation):
// the fills pass no deadline, so no walk can time out.
//
// Runs on the caller's thread; the state is only read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "constraint/constraint_state.h"

namespace kestrum::dynamic_mask {

void fill_mask_dynamic(const constraint::ConstraintState& state, std::span<std::uint32_t> mask);
void or_mask_dynamic_additions(const constraint::ConstraintState& state, std::span<std::uint32_t> mask);
void or_mask_dynamic_candidate_additions(const constraint::ConstraintState& state, std::span<std::uint32_t> mask,
                                         std::span<const std::uint32_t> candidates);

// The driver: none on success, else the error text.
std::optional<std::string> fill_mask_dynamic_impl(const constraint::ConstraintState& state,
                                                  std::span<std::uint32_t> mask, bool additive,
                                                  std::optional<std::span<const std::uint32_t>> candidates);

// The fill the constraint role calls through its hook.
void fill_mask_dynamic_hook(const constraint::ConstraintState& state, std::span<std::uint32_t> words);

}  // namespace kestrum::dynamic_mask
