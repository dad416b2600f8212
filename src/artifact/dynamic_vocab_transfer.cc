#include "artifact/dynamic_vocab_transfer.h"

#include "base/diag.h"
#include "base/env.h"
#include "mask_fill/vocab_instances.h"
#include "vocab/vocab_digest.h"

namespace kestrum::artifact {

Result<constraint::DynamicMaskVocab> dynamic_vocab_from_transfer_artifact(
    std::optional<mask_vocab::DynamicMaskVocabArtifact> artifact, const Vocab& vocab) {
  if (!artifact) return dynamic_mask::runtime_dynamic_vocab_for_vocab(vocab);
  const bool profile = env_present("KESTRUM_PROFILE_DYNAMIC_LOAD");
  Stopwatch clock;
  // The base index only lends slice tries, which no saved index carries
  // yet; the prepared index of the caller's vocabulary stands in for it.
  const constraint::DynamicMaskVocab base = dynamic_mask::runtime_dynamic_vocab_for_vocab(vocab);
  KESTRUM_TRY(constraint::DynamicMaskVocab rebuilt, mask_vocab::from_artifact_impl(std::move(*artifact), &base));
  const double from_artifact_ms = clock.elapsed_ms();
  clock.restart();
  if (!rebuilt.source_vocab_digest || *rebuilt.source_vocab_digest != vocab_content_digest(vocab))
    return Error::serialization("dynamic transfer grammar-quotient vocabulary does not match supplied vocabulary");
  if (profile)
    DiagLine(Channel::Profile, "dynamic_transfer_quotient_assemble")
        .ms("from_artifact_ms", from_artifact_ms)
        .ms("validate_ms", clock.elapsed_ms())
        .emit();
  return rebuilt;
}

}  // namespace kestrum::artifact
