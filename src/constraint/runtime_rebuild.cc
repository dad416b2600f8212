// The runtime cache rebuild: finalises an assembled or loaded Constraint for
// run time, once, before it is shared. Entry: rebuild_runtime_caches_impl.
//
// Built so far: the epsilon flag of the tokenizer, the parse table's
// unconditional-advance rows and guarded-shift index, the lexer-state to
// TSID relation, the product-state map, the fast tokenizer transitions, the
// lexer prewarm and the first-commit prime. Tables that are still
// consistent with the record are kept (loading must not redo compile work).
#include <algorithm>

#include "absl/container/inlined_vector.h"
#include "base/diag.h"
#include "base/env.h"
#include "constraint/constraint.h"

namespace kestrum::constraint {

namespace {

// Unconditional-advance rows (no template parser: the table must be there).
void rebuild_advance_rows(Constraint& c) {
  if (c.template_parser) return;
  if (!c.table.table) fail_internal_invariant(kLrTableMutationForbidden);
  c.table.table->rebuild_unconditional_advance_rows();
}

void rebuild_guarded_shift_index(Constraint& c) {
  if (c.template_parser) return;
  if (!c.table.table) fail_internal_invariant(kLrRuntimeAccessForbidden);
  parse_table::GLRTable& t = *c.table.table;
  if (t.guarded_shift_index.size() == t.num_states) return;
  if (t.num_rules == 0) {
    t.guarded_shift_index.assign(t.num_states, parse_table::GuardedShiftRowIndex());
    return;
  }
  t.rebuild_guarded_shift_index();
}

void rebuild_state_relation(Constraint& c) {
  const tokenizer::Tokenizer& tok = *c.tokenizer;
  std::uint64_t n = tok.num_states();
  if (!tok.virtual_residuals.empty() && c.dynamic_mask_vocab.mask_tokenizer)
    n = c.dynamic_mask_vocab.mask_tokenizer->num_states();
  const bool marker = c.state_internal_tsid_offsets.size() == 1 &&
                      c.state_internal_tsid_offsets[0] == 0xFFFFFFFFu && c.state_internal_tsids.empty();
  if (marker && c.state_to_internal_tsid.size() == n) return;
  if (!c.runtime_source_state_offset && c.state_internal_tsid_offsets.empty() &&
      c.state_internal_tsids.empty() && c.state_to_internal_tsid.size() == n &&
      std::none_of(c.state_to_internal_tsid.begin(), c.state_to_internal_tsid.end(),
                   [](std::uint32_t v) { return v == 0xFFFFFFFFu; }))
    return;
  if (c.state_internal_tsid_offsets.size() == n + 1 &&
      c.state_internal_tsid_offsets.back() == c.state_internal_tsids.size())
    return;
  const std::uint32_t states = tok.num_states();
  std::vector<absl::InlinedVector<std::uint32_t, 2>> rows(states);
  const auto& groups = c.internal_tsid_groups();
  for (std::size_t t = 0; t < groups.size(); ++t)
    for (std::uint32_t s : groups[t])
      if (s < states) rows[s].push_back(static_cast<std::uint32_t>(t));
  for (std::uint32_t s = 0; s < states; ++s) {
    auto& row = rows[s];
    if (s < c.state_to_internal_tsid.size()) {
      const std::uint32_t v = c.state_to_internal_tsid[s];
      if (std::find(row.begin(), row.end(), v) == row.end()) row.push_back(v);
    }
    std::sort(row.begin(), row.end());
    row.erase(std::unique(row.begin(), row.end()), row.end());
  }
  c.state_internal_tsids.clear();
  c.state_internal_tsid_offsets.assign(1, 0);
  for (const auto& row : rows) {
    c.state_internal_tsids.insert(c.state_internal_tsids.end(), row.begin(), row.end());
    c.state_internal_tsid_offsets.push_back(static_cast<std::uint32_t>(c.state_internal_tsids.size()));
  }
}

void rebuild_product_map(Constraint& c) {
  c.runtime_product_state_by_source_subset.clear();
  if (!c.runtime_source_state_offset) return;
  const std::uint64_t v = *c.runtime_source_state_offset;
  if (c.runtime_product_source_offsets.size() != v + 1 ||
      c.runtime_product_exact_source_states.size() != v) {
    c.runtime_source_state_offset.reset();
    c.runtime_product_source_offsets.clear();
    c.runtime_product_source_states.clear();
    c.runtime_product_exact_source_states.clear();
    return;
  }
  for (std::uint64_t i = 0; i < v; ++i) {
    const std::uint32_t start = c.runtime_product_source_offsets[i];
    const std::uint32_t end = c.runtime_product_source_offsets[i + 1];
    if (end < start || end > c.runtime_product_source_states.size()) {
      c.runtime_product_state_by_source_subset.clear();
      c.runtime_source_state_offset.reset();
      return;
    }
    c.runtime_product_state_by_source_subset.insert_or_assign(
        std::vector<std::uint32_t>(c.runtime_product_source_states.begin() + start,
                                   c.runtime_product_source_states.begin() + end),
        static_cast<std::uint32_t>(i));
  }
}

}  // namespace

FastTokenizerTransitions Constraint::compute_tokenizer_fast_transitions_for(
    const tokenizer::Tokenizer& tokenizer) {
  return constraint::compute_tokenizer_fast_transitions_for(tokenizer);
}

FastTokenizerTransitions Constraint::compute_tokenizer_fast_transitions() const {
  return compute_tokenizer_fast_transitions_for(*tokenizer);
}

void Constraint::rebuild_runtime_caches_impl(
    bool keep_loaded_packed_dwa_dense_cache,
    std::optional<std::vector<std::shared_ptr<const FastCommitTemplateDfas>>>
        prebuilt_fast_template_dfas) {
  (void)keep_loaded_packed_dwa_dense_cache;
  check_invariant(tokenizer != nullptr, "runtime cache rebuild needs a tokenizer");
  // TODO: the packed-decode token-set inventory is taken here once pooled
  // automata are decoded with the constraint.
  tokenizer_has_epsilon_transitions = tokenizer->has_epsilon_transitions();
  rebuild_advance_rows(*this);
  const bool profile =
      env_present("KESTRUM_PROFILE_COMPILE") || env_present("KESTRUM_PROFILE_COMPILE_SUMMARY");
  Stopwatch total;
  // TODO: terminal live states, composition reset tokens, scoped-ignore
  // tokens, direct-regular support and acceptance data, and the virtual
  // residual mask projection run here as their stages arrive.
  Stopwatch step;
  rebuild_guarded_shift_index(*this);
  const double guarded_index_ms = step.elapsed_ms();
  step.restart();
  rebuild_state_relation(*this);
  rebuild_product_map(*this);
  const double state_relation_ms = step.elapsed_ms();
  step.restart();
  std::vector<std::shared_ptr<const FastCommitTemplateDfas>> fast_templates;
  if (prebuilt_fast_template_dfas) {
    fast_templates = std::move(*prebuilt_fast_template_dfas);
  } else {
    // TODO: compute the fast commit template automata from
    // `template_dfas_by_terminal` once the template backend exists; the
    // list installed so far is kept.
    fast_templates = fast_template_dfas_by_terminal;
  }
  const double fast_template_ms = step.elapsed_ms();
  if (profile) {
    std::size_t guarded_cells = 0;
    if (table.table)
      for (const auto& row : table.table->guarded_shift_index) guarded_cells += row.size();
    DiagLine(Channel::Profile, "runtime_finalize_guarded_split")
        .ms("guarded_index_ms", guarded_index_ms)
        .ms("state_relation_ms", state_relation_ms)
        .ms("fast_template_ms", fast_template_ms)
        .kv("guarded_cells", guarded_cells)
        .emit();
  }
  const double guarded_shift_ms = guarded_index_ms + state_relation_ms + fast_template_ms;

  step.restart();
  final_mask_mapping = FinalMaskMapping{};
  const bool reuse_fast = tokenizer_fast_transitions.state_count() == tokenizer->num_states();
  Stopwatch fast_clock;
  FastTokenizerTransitions fast_tokenizer =
      reuse_fast ? tokenizer_fast_transitions : compute_tokenizer_fast_transitions();
  const double tokenizer_fast_ms = reuse_fast ? 0.0 : fast_clock.elapsed_ms();
  // TODO: the parser-automaton fast rows, the token-mask caches, seed masks
  // and acceptance rows of the precomputed engine are built here.
  const double primary_ms = step.elapsed_ms();
  fast_template_dfas_by_terminal = std::move(fast_templates);
  tokenizer_fast_transitions = std::move(fast_tokenizer);

  step.restart();
  if (!tokenizer->packed_runtime_metadata &&
      tokenizer::shared_empty(tokenizer->packed_runtime_metadata_segments)) {
    auto closures = tokenizer->all_singleton_epsilon_closures();
    if (tokenizer->singleton_epsilon_closure(0).size() >= 65) (void)tokenizer->initial_byte_frontiers();
    (void)closures;
  }
  const double closures_ms = step.elapsed_ms();
  step.restart();
  if (!packed_parser_dwa || (template_parser && runtime_backend == ConstraintRuntimeBackend::Static))
    prime_initial_commit_hot_path();
  const double prime_ms = step.elapsed_ms();

  if (profile) {
    DiagLine derived(Channel::Profile, "runtime_finalize_derived");
    for (const char* key : {"pair_ms", "quad_ms", "super_ms", "mega_ms", "giga_ms", "all_tokens_ms",
                            "heavy_ms", "flat_ms", "costs_ms", "direct_wide_dense_ms",
                            "direct_parser_dense_ms", "prebuilt_weight_sparse_ms", "weight_buf_ms",
                            "weight_sparse_ms"})
      derived.ms(key, 0.0);
    derived.kv("final_weight_sets", weight_token_buf_masks.size())
        .kv("final_weight_sparse_sets", weight_token_sparse_buf_masks.size())
        .kv("direct_sparse_weight_sets", direct_sparse_weight_token_sets.size())
        .emit();
    DiagLine(Channel::Profile, "runtime_finalize")
        .ms("terminal_live_ms", 0.0)
        .ms("guarded_shift_ms", guarded_shift_ms)
        .ms("dynamic_mask_vocab_ms", 0.0)
        .kv("dynamic_mask_vocab_reused", false)
        .ms("internal_token_buf_masks_ms", 0.0)
        .ms("tokenizer_fast_transitions_ms", tokenizer_fast_ms)
        .ms("dense_token_masks_ms", 0.0)
        .ms("dwa_fast_transitions_ms", 0.0)
        .ms("primary_ms", primary_ms)
        .ms("word_block_masks_ms", 0.0)
        .ms("quad_word_block_masks_ms", 0.0)
        .ms("byte_block_masks_ms", 0.0)
        .ms("block_masks_ms", 0.0)
        .ms("derived_masks_ms", 0.0)
        .ms("seed_dense_ms", 0.0)
        .ms("tokenizer_closures_ms", closures_ms)
        .ms("initial_commit_prime_ms", prime_ms)
        .ms("total_ms", total.elapsed_ms())
        .emit();
  }
}

}  // namespace kestrum::constraint
