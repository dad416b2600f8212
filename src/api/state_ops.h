// Copying one state's position into another state of the same constraint:
// what a state clone runs after a fresh start. The copy gets the source's
// parse configurations, terminated flag and commit generation, but commit
// buffers, mask scratch and mask cache of its own, so the two states share
// only immutable data afterwards.
//
// Any thread; the destination is used exclusively, the source only read.
#pragma once

#include "constraint/constraint_state.h"

namespace kestrum::api {

// Overwrites `dst`'s position with `src`'s. Both must be states of the
// same constraint object; otherwise an ordinary internal failure, nothing
// copied.
void copy_snapshot_from(constraint::ConstraintState& dst, const constraint::ConstraintState& src);

}  // namespace kestrum::api
