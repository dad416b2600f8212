// State operations the Python layer needs beyond the ConstraintState's own
// surface: copying one state's position into another of the same
// constraint, and filling a caller's mask words.
//
// `copy_snapshot_from` is what a state clone runs after a fresh start: the
// copy gets the source's parse configurations, terminated flag and commit
// generation, but commit buffers, mask scratch and mask cache of its own,
// so the two states share only immutable data afterwards.
//
// Any thread; the destination is used exclusively, the source only read.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "constraint/constraint_state.h"

namespace kestrum::api {

// Overwrites `dst`'s position with `src`'s. Both must be states of the
// same constraint object; otherwise an ordinary internal failure, nothing
// copied.
void copy_snapshot_from(constraint::ConstraintState& dst, const constraint::ConstraintState& src);

// Writes the allowed-token mask of `state` (token t: bit t mod 32 of word
// t / 32) into `words`, which must hold at least the constraint's mask
// length; every word past it becomes 0. A shorter buffer fails with the
// State error "mask buffer is smaller than constraint mask", nothing
// written.
Result<void> fill_mask(const constraint::ConstraintState& state, std::span<std::uint32_t> words);

}  // namespace kestrum::api
