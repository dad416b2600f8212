// Special tokens and runtime product states around a token commit.
//
// A special token is bound to grammar terminals directly and is never
// lexed: committing it advances, from every entry at a token boundary, the
// stacks over each bound terminal and puts the union at the reset state.
// Runtime product states stand for sets of source lexer states: entries at
// a product state are expanded to their sources before a commit, and
// source entries with identical stacks fold back into the product state
// after it.
//
// The committing thread only.
#pragma once

#include <cstdint>
#include <optional>

#include "constraint/commit_result.h"
#include "constraint/constraint.h"
#include "constraint/parser_state_map.h"
#include "glr/parser_union.h"

namespace kestrum::constraint {

// The special token's terminals that count (a late grammar slot's
// placeholder terminal does not).
bool is_live_special_pair(const Constraint& c, const SpecialTokenTerminal& st);

// The merged advances over every terminal the token is bound to; none
// when nothing advanced.
std::optional<glr::ParseGss> advance_special_token_paths(const Constraint& c,
                                                         const ParserStateMap& map,
                                                         std::uint32_t token);
CommitResult merge_special_token_paths(const Constraint& c, ParserStateMap& map,
                                       const std::optional<glr::ParseGss>& r);

void expand_runtime_product_states(const Constraint& c, ParserStateMap& map);
void coalesce_uniform_runtime_source_states(const Constraint& c, ParserStateMap& map);

}  // namespace kestrum::constraint
