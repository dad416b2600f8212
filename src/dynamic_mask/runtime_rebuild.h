// The run-time finish of a constraint served by the dynamic engine, shared
// by the dynamic compile and by loading a saved constraint.
#pragma once

#include "constraint/constraint.h"

namespace kestrum::dynamic_mask {

// The commit-side tables (epsilon flag, parse-table advance rows and
// guarded-shift index, fast tokenizer transitions) come from the general
// run-time rebuild.
// TODO: the dynamic mask vocabulary, slice leftovers, observation classes,
// quotients and direct-regular support of the dynamic mask engine are
// prepared here once it exists.
void rebuild_dynamic_runtime_caches(constraint::Constraint& c);

}  // namespace kestrum::dynamic_mask
