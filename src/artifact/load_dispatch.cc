// The load dispatch: header checks, the artifact backing, the body reader,
// then the finishing steps on the decoded constraint and the runtime cache
// rebuild. Every failure drops everything decoded so far; the caller never
// sees a partly finished constraint. Entry: load_internal.h.
#include <string>

#include "artifact/body_format.h"
#include "artifact/dynamic_vocab_transfer.h"
#include "artifact/load_internal.h"
#include "artifact/vocab_index_check.h"
#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"
#include "dynamic_mask/lexer_projection.h"
#include "mask_fill/runtime_prepare.h"
#include "mask_vocab/master_proof_artifact.h"

namespace kestrum::artifact {

using constraint::Constraint;
using constraint::ConstraintRuntimeBackend;

namespace {

Result<void> check_parser_state_domain_labels(const Constraint& c) {
  if (c.parser_state_domain_labels.empty()) return {};
  const std::uint64_t states = c.template_parser ? c.template_parser->state_count : c.retained_lr_table().num_states;
  if (c.parser_state_domain_labels.size() != states)
    return Error::serialization("parser-state domain map has " + std::to_string(c.parser_state_domain_labels.size()) +
                                " entries for " + std::to_string(states) + " parser states");
  for (const std::int32_t label : c.parser_state_domain_labels) {
    if (label == 0x7FFFFFFF) continue;
    if (label < 0 || static_cast<std::uint64_t>(label) < states || label == 0x7FFFFFFE)
      return Error::serialization("invalid parser-state domain label " + std::to_string(label) + " for " +
                                  std::to_string(states) + " parser states");
  }
  return {};
}

}  // namespace

Result<Constraint> load_impl(std::span<const std::uint8_t> body,
                             std::shared_ptr<const std::vector<std::uint8_t>> backing, const Vocab* vocab) {
  const bool profile = serialization_profiling();
  Stopwatch total;
  KESTRUM_TRY(const std::uint16_t version, validate_body_header(body, vocab != nullptr));
  const Vocab* external_vocab = is_external_version(version) ? vocab : nullptr;
  if (backing) {
    if (backing->size() < kBodyHeaderLen) fail_internal_invariant("artifact backing shorter than a body header");
  } else {
    backing = std::make_shared<const std::vector<std::uint8_t>>(body.begin(), body.end());
  }
  const SharedBytes view = SharedBytes::from_shared(backing);
  Stopwatch decode_clock;
  KESTRUM_TRY(DecodedNativeArtifact decoded,
              decode_native_artifact_for_load(version, view.span().subspan(kBodyHeaderLen), view, external_vocab,
                                              profile));
  Constraint& c = *decoded.constraint;

  // No token-mask cache is ever decoded (its section is empty or refused).
  if (decoded.runtime) {
    DecodedConstraintRuntime& rt = *decoded.runtime;
    // The omitted vocabulary is rebuilt from the caller's only for a
    // template parser, which cannot be loaded yet.
    c.terminal_live_states = std::move(rt.terminal_live_states);
    if (rt.dynamic_mask_vocab) {
      if (external_vocab) {
        KESTRUM_TRY(c.dynamic_mask_vocab,
                    dynamic_vocab_from_transfer_artifact(std::move(rt.dynamic_mask_vocab), *external_vocab));
      } else {
        Result<constraint::DynamicMaskVocab> v = mask_vocab::from_artifact_impl(std::move(*rt.dynamic_mask_vocab), nullptr);
        if (!v.ok()) return Error::serialization(v.error().message());
        c.dynamic_mask_vocab = std::move(v).value();
      }
      Stopwatch check_clock;
      KESTRUM_TRY_VOID(check_saved_dynamic_vocab(c, c.dynamic_mask_vocab));
      if (profile) print_load_section("dynamic_vocab_check", check_clock.elapsed_ms());
    } else if (version == kVersionExternalTable) {
      if (!external_vocab) fail_internal_invariant("external LR envelope requires its Vocab");
      KESTRUM_TRY(c.dynamic_mask_vocab, dynamic_vocab_from_transfer_artifact(std::nullopt, *external_vocab));
    }
    // Saved prepared master proofs, checked against this lexer's states;
    // nothing is installed unless every check passes.
    if (rt.prepared_master && c.tokenizer && c.dynamic_mask_vocab.initialized)
      if (std::optional<std::string> bad = mask_vocab::restore_prepared_master_proof_artifact(
              c.dynamic_mask_vocab, std::move(*rt.prepared_master), c.tokenizer->num_states()))
        return Error::serialization(*bad);
  }

  Stopwatch restore_clock;
  if (decoded.retained_terminal_exprs) {
    tokenizer::Tokenizer tok = *c.tokenizer;
    Result<void> r = tok.restore_terminal_exprs(std::move(decoded.retained_terminal_exprs));
    if (!r.ok()) return Error::serialization(r.error().message());
    c.tokenizer = std::make_shared<const tokenizer::Tokenizer>(std::move(tok));
  }
  const double restore_ms = restore_clock.elapsed_ms();
  const double decode_ms = decode_clock.elapsed_ms();
  if (profile)
    DiagLine(Channel::Profile, "constraint_post_decode")
        .ms("token_bytes_ms", decoded.token_bytes_ms)
        .ms("attach_weights_ms", decoded.attach_weights_ms)
        .ms("attach_dwa_ms", decoded.attach_dwa_ms)
        .ms("invert_original_map_ms", decoded.invert_original_map_ms)
        .ms("restore_exprs_ms", restore_ms)
        .emit();

  if (c.table.table && c.runtime_backend == ConstraintRuntimeBackend::Static)
    return Error::serialization("retained LR artifacts are supported only for ordinary Dynamic runtimes");
  KESTRUM_TRY_VOID(check_parser_state_domain_labels(c));

  std::vector<std::uint32_t> empty_ids;
  c.for_each_token_bytes([&](std::uint32_t id, constraint::TokenBytesView bytes) {
    if (bytes.empty()) empty_ids.push_back(id);
  });
  c.empty_byte_token_ids = constraint::make_shared_u32s(std::move(empty_ids));

  // The mask walks drop lexer states by their stored futures: a tokenizer
  // whose futures contradict its transitions is damaged.
  if (c.tokenizer)
    if (std::optional<std::string> bad = dynamic_mask::check_stored_lexer_futures(*c.tokenizer))
      return Error::serialization(*bad);

  Stopwatch rebuild_clock;
  if (!env_present("KESTRUM_SKIP_RUNTIME_REBUILD_FOR_PROFILE")) {
    if (!c.late_grammar_slots.empty() && !c.original_token_map().empty())
      // TODO: take the placeholder-only special tokens of late slots out of
      // the token domain once unlinked constraints are loaded.
      return Error::serialization("late grammar slots over a mapped token space cannot be loaded yet");
    if (c.runtime_backend == ConstraintRuntimeBackend::Dynamic)
      dynamic_mask::rebuild_dynamic_runtime_caches(c);
    else
      c.rebuild_runtime_caches_impl(false, std::nullopt);
  }
  if (profile)
    DiagLine(Channel::Profile, "constraint_load")
        .kv("bytes", body.size())
        .ms("decompress_ms", 0.0)
        .ms("deserialize_ms", decode_ms)
        .ms("rebuild_ms", rebuild_clock.elapsed_ms())
        .ms("total_ms", total.elapsed_ms())
        .emit();
  c.serialized_artifact_cache = std::move(backing);
  return std::move(c);
}

}  // namespace kestrum::artifact
