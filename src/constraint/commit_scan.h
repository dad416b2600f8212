// Commit tokenizer scans: the committed bytes run through the constraint's
// tokenizer from a lexer state (or several), reporting every terminal
// completed inside the bytes (per terminal its longest match, with width
// and end state) and the lexer states still alive after the last byte.
// The scan never consults the parser.
//
//   execute_tokenizer_from_state_small    one start state, fresh result,
//                                         no size limit (the general path)
//   execute_tokenizer_reusable            one start state into caller
//   execute_tokenizer_reusable_from_states  scratch of fixed capacity; a
//                                         scan that would outgrow it
//                                         declines (returns false)
//
// Width-0 matches never exist: what the start state itself accepts is not a
// match of the scanned bytes. Any thread; the reusable scans write only the
// caller's scratch.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "constraint/commit_scratch.h"
#include "constraint/constraint.h"
#include "tokenizer/tokenizer.h"

namespace kestrum::constraint {

// The scan result of the committed bytes per starting lexer state.
using InitialCommitScan = absl::flat_hash_map<std::uint32_t, tokenizer::TokenizerExecResult>;

// The lexer state in which a new token starts (0 unless the constraint
// numbers runtime product states).
std::uint32_t initial_lexer_state(const Constraint& c);

// The epsilon closure of one lexer state without a per-call allocation
// where possible: the tokenizer's cached table when it covers the state,
// the state alone (in `single`) without epsilon moves, else a freshly
// computed closure kept alive by `owned`.
std::span<const std::uint32_t> closure_of(const tokenizer::Tokenizer& tok, std::uint32_t s,
                                          std::vector<std::uint32_t>& owned, std::uint32_t& single);

tokenizer::TokenizerExecResult execute_tokenizer_from_state_small(const Constraint& c,
                                                              std::span<const std::uint8_t> bytes,
                                                              std::uint32_t start);

// Scans into `scratch`: on true `scratch.current` holds the end states
// (ascending, distinct; empty when the lexer died) and `scratch.matches`
// the matches; on false the scratch content is meaningless.
bool execute_tokenizer_reusable(const Constraint& c, std::span<const std::uint8_t> bytes,
                                std::uint32_t start, ReusableTokenizerExecScratch& scratch);
bool execute_tokenizer_reusable_from_states(const Constraint& c,
                                            std::span<const std::uint8_t> bytes,
                                            std::span<const std::uint32_t> starts,
                                            ReusableTokenizerExecScratch& scratch);

}  // namespace kestrum::constraint
