// The blocked output mask of a root's pending exclusions: the tokens whose
// bytes, lexed from an exclusion's source state without a token boundary,
// complete its terminal. A walker may run a guarded root without its guard
// and clear these bits afterwards; the two give the same mask.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "constraint/constraint.h"
#include "dynamic_mask/walk_roots.h"

namespace kestrum::dynamic_mask {

// None for an absent guard; otherwise `words` words of blocked tokens, or
// an error text of the configuration scan.
std::variant<std::monostate, std::vector<std::uint32_t>, std::string> blocked_output_mask(
    const InitialPruneGuard& guard, const constraint::Constraint& c, std::size_t words);

}  // namespace kestrum::dynamic_mask
