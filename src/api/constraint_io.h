// Saving and loading constraints from the library interface: what the
// Python `Constraint.save` (keyword `external_vocab`) and the static
// `Constraint.load(data, vocab=None)` call. The forms and their rules are
// the saved-constraint entry points' (artifact/artifact.h); every failure
// is a Serialization error ("Serialization error: ...").
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "artifact/artifact.h"
#include "base/error.h"
#include "constraint/constraint.h"
#include "vocab/vocab.h"

namespace kestrum::api {

// `external_vocab` leaves the vocabulary's token bytes out: loading then
// needs the same vocabulary.
Result<std::vector<std::uint8_t>> save_constraint(const constraint::Constraint& c, bool external_vocab = false);
// `vocab` may be null; bodies saved without their vocabulary require it.
Result<constraint::Constraint> load_constraint(std::span<const std::uint8_t> bytes, const Vocab* vocab = nullptr);
Result<constraint::Constraint> load_constraint(std::vector<std::uint8_t>&& bytes, const Vocab* vocab = nullptr);

}  // namespace kestrum::api
