// The blocked output mask of a root's pending exclusions: the tokens whose
// bytes, lexed from an exclusion's source state without a token boundary,
// complete its terminal. A walker may run a guarded root without its guard
// and clear these bits afterwards; the two give the same mask. The mask
// depends only on the (source state, terminal) pairs, so it is memoised in
// the run-time vocabulary under them: a memoised mask keeps the word count
// it was computed with, and callers use the common prefix of it and their
// output.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "constraint/constraint.h"
#include "mask_vocab/token_alias_store.h"
#include "dynamic_mask/walk_roots.h"

namespace kestrum::dynamic_mask {

// None for an absent guard; otherwise `words` words of blocked tokens, or
// an error text of the configuration scan.
std::variant<std::monostate, mask_vocab::SharedU32s, std::string> blocked_output_mask(
    const InitialPruneGuard& guard, const constraint::Constraint& c, std::size_t words);

}  // namespace kestrum::dynamic_mask
