// Dynamic mask run-time preparation:
//
//   rebuild_dynamic_runtime_caches   the eager preparation of a freshly
//                                    compiled or loaded constraint, before
//                                    it is shared (compile, load)
//
// The eager preparation also registers the dynamic engine's fill with the
// constraint role, so that every prepared constraint can fill masks. The
// vocabulary index itself is built in dynamic_mask/runtime_vocab.h.
#pragma once

#include "constraint/constraint.h"
#include "dynamic_mask/runtime_vocab.h"

namespace kestrum::dynamic_mask {

void rebuild_dynamic_runtime_caches(constraint::Constraint& c);

// Registers the dynamic engine's fill with the constraint role (once).
void install_dynamic_mask_engine();

}  // namespace kestrum::dynamic_mask
