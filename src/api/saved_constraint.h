// Saving and loading constraints through the library surface: the bytes of
// a saved constraint (with or without its vocabulary) and their reading,
// optionally bound to exactly the caller's vocabulary.
//
// Pure functions over immutable values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "constraint/constraint.h"
#include "vocab/vocab.h"

namespace kestrum::api {

// The saved form of `c`; with `external_vocab` the bytes carry no
// vocabulary and loading them needs the same one again.
Result<std::vector<std::uint8_t>> save_constraint(const constraint::Constraint& c,
                                                  bool external_vocab);

// Reads a saved constraint. With `vocab`, the result is bound to exactly
// that vocabulary; a mismatch fails with the Serialization error
// "constraint was not compiled for the supplied vocabulary".
Result<constraint::Constraint> load_constraint(std::span<const std::uint8_t> bytes,
                                               const std::optional<Vocab>& vocab);

}  // namespace kestrum::api
