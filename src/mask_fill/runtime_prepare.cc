// Dynamic mask run-time preparation. Entry: runtime_prepare.h.
#include "mask_fill/runtime_prepare.h"

#include <mutex>
#include <optional>
#include <variant>

#include <tbb/parallel_invoke.h>

#include "base/diag.h"
#include "constraint/fast_tokenizer_transitions.h"
#include "constraint/mask_fill.h"
#include "dynamic_mask/engine_switches.h"
#include "dynamic_mask/master_route.h"
#include "dynamic_mask/slice_leftovers.h"
#include "mask_fill/fill_driver.h"
#include "mask_fill/result_cache_key.h"

namespace kestrum::dynamic_mask {

using mask_vocab::DynamicMaskVocab;

void install_dynamic_mask_engine() {
  static std::once_flag once;
  std::call_once(once, [] { constraint::install_dynamic_mask_fill(&fill_mask_dynamic_hook); });
}

namespace {

// When the walks step the constraint's own lexer, the commit side's flat
// table is the walks' flagged one (its lookup ignores the flag bit, so the
// commit scans see the same states) instead of a second table of the same
// cells built by the general rebuild.
void share_flat_table_with_commit_side(constraint::Constraint& c, const DynamicMaskVocab& v) {
  if (!c.tokenizer || !v.mask_tokenizer_fast_transitions || fill_scan_lexer(v, c) != c.tokenizer) return;
  const auto* t16 = std::get_if<mask_vocab::FullWalkFlat16Tables>(&*v.mask_tokenizer_fast_transitions);
  if (t16 == nullptr || !constraint::tokenizer_fast_transitions_are_flat16(*c.tokenizer)) return;
  if (t16->transitions->size() != std::size_t{c.tokenizer->num_states()} * 256) return;
  c.tokenizer_fast_transitions = constraint::FastTokenizerTransitions(constraint::FastTokenizerTransitions::Flat16{
      t16->transitions, t16->finalizer_code, t16->single_finalizer_continues});
}

}  // namespace

void rebuild_dynamic_runtime_caches(constraint::Constraint& c) {
  install_dynamic_mask_engine();
  const bool profile = compile_profiling();
  const Stopwatch total;
  DynamicMaskVocab previous = std::move(c.dynamic_mask_vocab);
  c.dynamic_mask_vocab = DynamicMaskVocab();
  double vocab_ms = 0.0;
  auto build_vocab = [&] {
    const Stopwatch clock;
    if (!previous.initialized) previous.materialize_pending_source();
    if (!previous.initialized) {
      DynamicMaskVocab fresh = build_dynamic_mask_vocab(c);
      fresh.inherit_dynamic_lexer_metadata_from(previous);
      previous = std::move(fresh);
    }
    if (profile) vocab_ms = clock.elapsed_ms();
  };
  // The terminal support of a constraint that runs directly on its
  // automaton (a large automaton makes it as heavy as the vocabulary, so
  // the two are built side by side); every other constraint keeps the
  // empty one. Always rebuilt: it is never saved, and an index from
  // elsewhere may carry another constraint's.
  double support_ms = 0.0;
  if (c.uses_sparse_direct_regular_runtime()) {
    std::optional<mask_vocab::DirectRegularTerminalSupport> support;
    tbb::parallel_invoke(build_vocab, [&] {
      const Stopwatch clock;
      support = mask_vocab::DirectRegularTerminalSupport::build(*c.direct_regular_automaton,
                                                                c.retained_lr_table().num_terminals);
      if (profile) support_ms = clock.elapsed_ms();
    });
    previous.set_direct_regular_terminal_support(std::move(*support));
  } else {
    build_vocab();
    previous.direct_regular_terminal_support = mask_vocab::empty_direct_regular_terminal_support();
  }
  Stopwatch phase;
  if (token_slices_enabled() && constraint_needs_slices(c)) {
    prepare_llg_slice_leftovers(c, previous);
    prepare_master_proofs_after_slices(c, previous);
  }
  const double slice_ms = profile ? phase.elapsed_ms() : 0.0;
  prepare_dynamic_mask_runtime_artifacts(c, previous);
  share_flat_table_with_commit_side(c, previous);
  phase.restart();
  install_terminal_observation_classes(c, previous);
  const double observation_ms = profile ? phase.elapsed_ms() : 0.0;
  phase.restart();
  // Empty unless the constraint runs directly on a large automaton; the
  // previous list goes either way (it is a run-time cache, never saved).
  c.direct_regular_dynamic_hot_frontiers =
      c.compute_direct_regular_dynamic_hot_frontiers(*previous.direct_regular_terminal_support);
  const double hot_frontier_ms = profile ? phase.elapsed_ms() : 0.0;
  // Cached masks and memos are keyed by this constraint's lexer and parser
  // states: an index that arrives from elsewhere (a shared build, a saved
  // form) must not bring another constraint's answers along.
  previous.mask_cache = std::make_shared<mask_vocab::DynamicMaskCache>();
  previous.memos = std::make_shared<mask_vocab::DynamicMaskMemos>();
  previous.slice_proof_memos = std::make_shared<mask_vocab::SliceProofMemos>();
  offer_lazy_master_slices(c, previous);
  c.dynamic_mask_vocab = std::move(previous);
  // The commit-side tables (epsilon flag, advance rows, guarded-shift
  // index, fast tokenizer transitions unless shared above) come from the
  // general rebuild. It runs after the index is installed: its first-mask
  // priming fills masks, and with no index installed yet the engine would
  // build a second one of its own for that.
  c.rebuild_runtime_caches_impl(false, std::nullopt);
  if (profile)
    DiagLine(Channel::Profile, "dynamic_runtime_finalize")
        .ms("guarded_shift_ms", 0.0)
        .ms("dynamic_vocab_ms", vocab_ms)
        .ms("tokenizer_fast_ms", 0.0)
        .ms("direct_regular_support_ms", support_ms)
        .ms("slice_leftovers_ms", slice_ms)
        .ms("terminal_observation_ms", observation_ms)
        .ms("hot_frontier_ms", hot_frontier_ms)
        .kv("hot_frontiers", c.direct_regular_dynamic_hot_frontiers.size())
        .ms("total_ms", total.elapsed_ms())
        .emit();
}

}  // namespace kestrum::dynamic_mask
