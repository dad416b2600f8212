// The load path below the envelope: the load dispatch (`load_impl`: header
// checks, the artifact backing, the body reader, the finishing steps and
// the runtime rebuild) and the body reader it runs. Entry points:
// artifact.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "artifact/runtime_section.h"
#include "base/error.h"
#include "base/shared_bytes.h"
#include "constraint/constraint.h"
#include "lexer/expr.h"
#include "vocab/vocab.h"

namespace kestrum::artifact {

struct DecodedNativeArtifact {
  std::optional<DecodedConstraintRuntime> runtime;
  std::optional<std::vector<lexer::Expr>> retained_terminal_exprs;
  std::unique_ptr<constraint::Constraint> constraint;
  double token_bytes_ms = 0;
  double attach_weights_ms = 0;
  double attach_dwa_ms = 0;
  double invert_original_map_ms = 0;
};

// Reads the "S30\0" payload of a checked body. `backing` is the whole body
// (its first byte is the body's first byte); `external_vocab` is given for
// versions 38 and 39 only.
Result<DecodedNativeArtifact> decode_native_artifact_for_load(std::uint16_t version,
                                                              std::span<const std::uint8_t> payload,
                                                              const SharedBytes& backing,
                                                              const Vocab* external_vocab, bool profile);

// One body to a finished constraint. `backing`, when given, holds exactly
// the bytes of `body`; without it the body is copied once into a new one.
Result<constraint::Constraint> load_impl(std::span<const std::uint8_t> body,
                                         std::shared_ptr<const std::vector<std::uint8_t>> backing,
                                         const Vocab* vocab);

}  // namespace kestrum::artifact
