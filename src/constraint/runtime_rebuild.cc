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
  // TODO: terminal live states, composition reset tokens, scoped-ignore
  // tokens, direct-regular support and acceptance data, and the virtual
  // residual mask projection run here as their stages arrive.
  rebuild_guarded_shift_index(*this);
  rebuild_state_relation(*this);
  rebuild_product_map(*this);
  std::vector<std::shared_ptr<const FastCommitTemplateDfas>> fast_templates;
  if (prebuilt_fast_template_dfas) {
    fast_templates = std::move(*prebuilt_fast_template_dfas);
  } else {
    // TODO: compute the fast commit template automata from
    // `template_dfas_by_terminal` once the template backend exists; the
    // list installed so far is kept.
    fast_templates = fast_template_dfas_by_terminal;
  }
  final_mask_mapping = FinalMaskMapping{};
  FastTokenizerTransitions fast_tokenizer =
      tokenizer_fast_transitions.state_count() == tokenizer->num_states()
          ? tokenizer_fast_transitions
          : compute_tokenizer_fast_transitions();
  // TODO: the parser-automaton fast rows, the token-mask caches, seed masks
  // and acceptance rows of the precomputed engine are built here.
  fast_template_dfas_by_terminal = std::move(fast_templates);
  tokenizer_fast_transitions = std::move(fast_tokenizer);
  if (!tokenizer->packed_runtime_metadata &&
      tokenizer::shared_empty(tokenizer->packed_runtime_metadata_segments)) {
    auto closures = tokenizer->all_singleton_epsilon_closures();
    if (tokenizer->singleton_epsilon_closure(0).size() >= 65) (void)tokenizer->initial_byte_frontiers();
    (void)closures;
  }
  if (!packed_parser_dwa || (template_parser && runtime_backend == ConstraintRuntimeBackend::Static))
    prime_initial_commit_hot_path();
}

}  // namespace kestrum::constraint
