// The commit path dispatcher: advances a parser-state map over a run of
// committed bytes. It holds the order in which commit paths are tried and
// the general frontier path, which always finishes: every entry's bytes are
// scanned position by position, stacks advance per matched terminal and
// restart at the lexer's reset state behind the match, unfinished tokens
// survive under their end states when they can still lead somewhere, and
// the results merge by lexer state.
//
// The fast paths (lexer-only, linear, small-queue, flat-frontier,
// full-width) decline for now, so every non-empty commit takes the general
// path; a decline never changes the map.
//
// Called by `commit_bytes_impl` on the committing thread with exclusive use
// of the map and the state's commit buffers. Diagnostics on standard error
// while KESTRUM_DEBUG_COMMIT_PATH is set (read at every call).
#pragma once

#include <cstdint>
#include <span>

#include "constraint/commit_result.h"
#include "constraint/constraint.h"
#include "constraint/constraint_state.h"
#include "constraint/parser_state_map.h"

namespace kestrum::constraint {

// On success the map holds the new entries; on failure the caller empties
// it (the state is rejected).
CommitResult commit_bytes_impl_inner(const Constraint& c, ParserStateMap& map,
                                     std::span<const std::uint8_t> bytes, CommitBuffers& buffers);

}  // namespace kestrum::constraint
