// Disallowed-terminal accumulators along committed bytes.
//
// Every stack path carries a `TerminalsDisallowed` accumulator: pairs
// (lexer state, terminal), each saying that the token being lexed from that
// lexer state must not end as that terminal. They come from the longest-
// match rule: when a terminal is taken while the lexer could still extend
// the same terminal, `apply_future_terminal_disallow_for_states` records the
// lexer states of that longer run on the advanced stacks. When later bytes
// are committed the pairs follow the lexer (`advance_terminals_disallowed_
// over_bytes`): a pair whose terminal the lexer completes kills the path;
// the others move to the lexer states reached at the end of the bytes, or
// vanish when their terminal can no longer occur. The prune forms apply
// that advance to every path of a stack set and drop the dead paths.
//
// Pure functions over immutable stack sets; the committing thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "constraint/commit_scratch.h"
#include "constraint/constraint.h"
#include "glr/parser_union.h"
#include "glr/terminals_disallowed.h"
#include "tokenizer/tokenizer.h"

namespace kestrum::constraint {

class ParserStateMap;
class ActionableTerminals;

// A scan the caller already made from `state` over the same bytes.
struct PruneReuseContext {
  std::span<const std::uint32_t> end_states;
  std::uint32_t state = 0;
  std::span<const tokenizer::TokenizerMatch> matches;
};

// None: the path is dead. An empty accumulator: the path lives freely.
std::optional<glr::TerminalsDisallowed> advance_terminals_disallowed_over_bytes(
    const Constraint& c, const glr::TerminalsDisallowed& acc, std::span<const std::uint8_t> bytes,
    const PruneReuseContext* reuse);
// The same rule stepped through the dense transition table only (none for
// a tokenizer with epsilon moves).
std::optional<glr::TerminalsDisallowed> advance_uniform_disallowed_interest_only(
    const Constraint& c, const glr::TerminalsDisallowed& acc, std::span<const std::uint8_t> bytes);

glr::ParseGss prune_single_initial_state_for_parts(const Constraint& c, const glr::ParseGss& g,
                                                   const PruneReuseContext* reuse,
                                                   std::span<const std::uint8_t> bytes);
glr::ParseGss prune_single_initial_state_for_exec(const Constraint& c, const glr::ParseGss& g,
                                                  std::uint32_t state,
                                                  const tokenizer::TokenizerExecResult& scan,
                                                  std::span<const std::uint8_t> bytes);
// A terminal consumed whole from lexer state `state`, the lexer then going
// to `next` (if any).
glr::ParseGss prune_single_initial_state_for_terminal(const glr::ParseGss& g, std::uint32_t state,
                                                      std::uint32_t terminal,
                                                      std::optional<std::uint32_t> next);
// One multi-state scan for up to 8 distinct single-pair accumulators with
// disjoint futures; none when that shape does not hold (the caller prunes
// with `prune_single_initial_state_for_parts`).
std::optional<glr::ParseGss> try_prune_single_initial_state_batched_accumulators(
    const Constraint& c, const glr::ParseGss& g, std::span<const std::uint8_t> bytes,
    ReusableTokenizerExecScratch& scratch);
// The shared accumulator of a language simulation over one scan.
std::optional<glr::TerminalsDisallowed> prune_uniform_accumulator_for_parts(
    const Constraint& c, const std::optional<ActionableTerminals>& actionable,
    const glr::TerminalsDisallowed& acc, std::uint32_t state, std::span<const std::uint32_t> end_states,
    std::span<const tokenizer::TokenizerMatch> matches);

// Whether some path of `g` carries a disallowed terminal.
bool has_nonempty_accumulator(const glr::ParseGss& g);

// Records (s, terminal) on every path of `g` for each lexer state s of
// `states` from which `terminal` can still be completed; `g` itself when
// there is none.
glr::ParseGss apply_future_terminal_disallow_for_states(const Constraint& c,
                                                        std::span<const std::uint32_t> states,
                                                        std::uint32_t terminal, glr::ParseGss g);

// Eager lookahead-invariant reductions (an experiment switch) for
// constraints with a static/dynamic overlay; otherwise nothing.
void maybe_normalize_lookahead_invariant_reductions(const Constraint& c, ParserStateMap& map);

}  // namespace kestrum::constraint
