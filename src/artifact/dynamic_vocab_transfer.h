// The dynamic mask vocabulary of a constraint loaded against the caller's
// vocabulary: rebuilt from the saved index when the artifact carries one,
// else a fresh instance of the caller's vocabulary's prepared index. Used
// by constraint loading and by the dynamic constraint file reader.
#pragma once

#include <optional>

#include "base/error.h"
#include "constraint/constraint.h"
#include "mask_vocab/vocab_artifact.h"
#include "vocab/vocab.h"

namespace kestrum::artifact {

// With an artifact the rebuilt index must name the caller's vocabulary by
// its content digest, else "dynamic transfer grammar-quotient vocabulary
// does not match supplied vocabulary" (Serialization).
Result<constraint::DynamicMaskVocab> dynamic_vocab_from_transfer_artifact(
    std::optional<mask_vocab::DynamicMaskVocabArtifact> artifact, const Vocab& vocab);

}  // namespace kestrum::artifact
