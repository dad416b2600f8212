// The commit engine's front door besides the `ConstraintState` methods
// (constraint_state.h): the two engine functions that advance a
// parser-state map by a token id or by bytes, the token lookup, the byte
// renderings of diagnostics, the commit-assertion switches and the priming
// of a fresh state's commit buffers.
//
// `commit_bytes_impl` expands runtime product states, runs the path
// dispatcher (commit_dispatch.h) and post-processes its result;
// `commit_token_impl` adds the token's special terminals and reports every
// failing byte commit with the single rejection text.
//
// The committing thread only; the constraint is only read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "constraint/commit_result.h"
#include "constraint/constraint.h"
#include "constraint/constraint_state.h"
#include "constraint/parser_state_map.h"

namespace kestrum::constraint {

CommitResult commit_token_impl(const Constraint& c, ParserStateMap& map, CommitBuffers& buffers,
                               std::uint32_t token_id);
CommitResult commit_bytes_impl(const Constraint& c, ParserStateMap& map,
                               std::span<const std::uint8_t> bytes, CommitBuffers& buffers);

// Whether a runtime lexer state can still complete some token: always for
// the state in which tokens start and for lexers without virtual residual
// states, else the tokenizer's exact answer (its error passes through).
Result<bool> exact_runtime_tokenizer_state_has_future(const Constraint& c, std::uint32_t state);

// The token's bytes: the dense table, else the packed table, else the
// token-bytes map; none when none of them knows the id.
std::optional<TokenBytesView> token_bytes_for_id(const Constraint& c, std::uint32_t token_id);

// b"..." with escapes; "<no vocabulary bytes>" for none.
std::string format_token_bytes(std::span<const std::uint8_t> bytes);
std::string format_optional_token_bytes(std::optional<std::span<const std::uint8_t>> bytes);

// Commits each id on a copy of `map` (outcomes dropped) so that `buffers`
// hold what those commits build before the first real token.
void prime_initial_commits(const Constraint& c, const ParserStateMap& map, CommitBuffers& buffers,
                           std::span<const std::uint32_t> ids);

// Bit 0: KESTRUM_ASSERT_COMMIT_TOKEN_MASK_EQUIVALENCE; bit 1:
// KESTRUM_ASSERT_COMMIT_FAST_PATH_EQUIVALENCE. Read once per process.
std::uint8_t commit_assertion_flags();

}  // namespace kestrum::constraint
