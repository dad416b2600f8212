// Loading a saved constraint for a caller that may name its vocabulary:
// with a vocabulary the loaded constraint must be bound to exactly that one
// (whether or not the bytes embedded a vocabulary), so a vocabulary passed
// in is never a mere hint. Saving is api/constraint_io.h's save_constraint.
//
// Pure function over immutable values; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "constraint/constraint.h"
#include "vocab/vocab.h"

namespace kestrum::api {

// Reads `bytes` (taken over, not copied again). With `vocab`, binds the
// result to it exactly; a mismatch fails with the Serialization error
// "constraint was not compiled for the supplied vocabulary".
Result<constraint::Constraint> load_constraint_for_vocab(std::vector<std::uint8_t>&& bytes,
                                                         const Vocab* vocab);

}  // namespace kestrum::api
