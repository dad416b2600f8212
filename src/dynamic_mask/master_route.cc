// The master route's non-template parts. Entry: master_route.h.
#include "dynamic_mask/master_route.h"

#include <algorithm>
#include <limits>

#include "base/invariant.h"
#include "base/saturating.h"
#include "dynamic_mask/engine_switches.h"
#include "dynamic_mask/slice_leftovers.h"
#include "mask_vocab/master_prover_prepare.h"
#include "mask_vocab/ordered_vocab.h"
#include "tokenizer/projected_quotient.h"

namespace kestrum::dynamic_mask {

std::uint64_t master_max_residual_permille() {
  const std::optional<std::string> raw = env_raw("KESTRUM_EXPERIMENT_CONFIG_MASTER_MAX_RESIDUAL_PERMILLE");
  if (!raw) return 1000;
  return parse_unsigned_decimal(*raw).value_or(1000);
}

std::optional<std::uint32_t> master_residual_ops(const mask_vocab::DynamicMaskVocab& v, std::uint16_t radius,
                                                 bool whitespace) {
  const std::vector<std::uint32_t>& ops = *v.llg_master_residual_ops;
  if (ops.empty()) return std::nullopt;
  const std::size_t i = 2 * std::size_t{std::min(radius, v.llg_master_max_safe_chars)} + (whitespace ? 1 : 0);
  if (i >= ops.size()) return std::nullopt;
  return ops[i];
}

bool master_profitable(std::optional<std::uint32_t> residual, std::uint64_t ordinary, std::uint64_t permille) {
  return residual && saturating_mul(*residual, 1000) <= saturating_mul(ordinary, permille);
}

std::string optional_text(std::optional<std::uint64_t> v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}
std::string optional_text(std::optional<bool> v) {
  return v ? std::string(*v ? "Some(true)" : "Some(false)") : std::string("None");
}

std::optional<MasterTrieWalk> master_trie_walk(const mask_vocab::DynamicMaskVocab& vocab, MasterProof proof) {
  const mask_vocab::DynamicMaskSliceTrie* master = find_slice(vocab, mask_vocab::kMasterSliceId);
  if (!master || !master->trie || vocab.grammar_quotiented) return std::nullopt;
  const std::vector<std::uint64_t>& markers = *vocab.llg_master_node_token_markers;
  // The markers are built with the residual counts when the slices are
  // installed; a master trie without them cannot be walked.
  if (markers.size() != master->trie->nodes.size()) return std::nullopt;
  MasterTrieWalk walk{master->trie.get(), markers, master, proof};
  const std::vector<std::vector<std::uint32_t>>& words = *vocab.llg_master_admitted_words;
  const std::size_t at =
      2 * std::size_t{std::min(proof.safe_radius, vocab.llg_master_max_safe_chars)} + (proof.whitespace ? 1 : 0);
  if (at < words.size()) walk.admitted_words = &words[at];
  return walk;
}

std::uint64_t eager_containment_max_states() {
  const std::optional<std::string> raw = env_raw("KESTRUM_EAGER_CONTAINMENT_MAX_STATES");
  if (!raw) return 3000;
  return parse_unsigned_decimal(*raw).value_or(3000);
}

void prepare_eager_containment_quotients(const constraint::Constraint& c, mask_vocab::DynamicMaskVocab& v) {
  if (!c.tokenizer) return;
  const tokenizer::Tokenizer& tok = *c.tokenizer;
  const bool default_eager = c.runtime_backend == constraint::ConstraintRuntimeBackend::Dynamic &&
                             !v.grammar_quotiented && !env_present("KESTRUM_DISABLE_EAGER_CONTAINMENT_QUOTIENTS");
  if (!default_eager && !env_present("KESTRUM_EXPERIMENT_EAGER_CONTAINMENT_QUOTIENTS")) return;
  const std::optional<std::uint64_t> limit =
      default_eager ? std::optional<std::uint64_t>(eager_containment_max_states()) : std::nullopt;
  const Stopwatch timer;
  const std::uint64_t n = tok.num_states();
  const bool prover_ready = v.prepared_master.prover_offsets->size() == 2 * n + 1;
  if (env_present("KESTRUM_EXPERIMENT_PREPARED_PARTITION_PROVERS")) {
    std::vector<std::uint32_t> all(tok.num_terminals);
    for (std::uint32_t t = 0; t < tok.num_terminals; ++t) all[t] = t;
    v.set_projected_terminal_quotients(
        tokenizer::build_terminal_projected_quotients_for_containment_candidates(tok, all));
  } else if (!prover_ready) {
    const mask_vocab::DynamicMaskSliceTrie* safe = find_slice(v, mask_vocab::kSafeStringSliceId);
    if (!safe) fail_internal_invariant("safe+ slice prepared before containment quotient construction");
    v.prepare_runtime_projected_terminal_quotients(tok, safe->slice_token_bytes, limit);
  }
  if (env_present("KESTRUM_PROFILE_COMPILE") || env_present("KESTRUM_PROFILE_COMPILE_SUMMARY") ||
      env_present("KESTRUM_PROFILE_PREPARED_MASTER_PROVERS")) {
    bool prepared = false;
    if (v.projected_terminal_quotients_prepared) {
      prepared = !v.projected_terminal_quotients->empty();
    } else if (const auto list = v.runtime_projected_terminal_quotients->get()) {
      prepared = !list->empty();
    }
    if (!prepared) prepared = v.runtime_projected_terminal_quotient_cache->holds_quotient();
    DiagLine(Channel::Profile, "eager_containment_quotients")
        .kv("prepared", prepared)
        .ms("elapsed_ms", timer.elapsed_ms())
        .emit();
  }
}

void prepare_master_proofs_after_slices(const constraint::Constraint& c, mask_vocab::DynamicMaskVocab& v) {
  const mask_vocab::DynamicMaskSliceTrie* safe = find_slice(v, mask_vocab::kSafeStringSliceId);
  const mask_vocab::DynamicMaskSliceTrie* ws = find_slice(v, mask_vocab::kWhitespaceSliceId);
  if (!c.tokenizer) return;
  prepare_eager_containment_quotients(c, v);
  if (!safe || !ws || v.grammar_quotiented) return;
  if (v.prepared_master_restored) return;  // loaded from the saved form
  const tokenizer::Tokenizer& tok = *c.tokenizer;
  const bool profile = env_present("KESTRUM_PROFILE_COMPILE_SUMMARY") || env_present("KESTRUM_PROFILE_COMPILE_TOP") ||
                       env_present("KESTRUM_PROFILE_DIRECT_RESIDUAL_MASTER_PROVERS");
  if (tok.terminal_residual_coordinates && !env_present("KESTRUM_DISABLE_DIRECT_RESIDUAL_MASTER_PROVERS")) {
    const Stopwatch timer;
    const std::uint16_t cap = v.llg_master_max_safe_chars;
    const auto counts = mask_vocab::prepare_master_provers_from_residual_coordinates(
        v, tok, tok.num_states(), *safe->dfa, *ws->dfa, safe->slice_token_bytes, cap);
    if (profile) {
      DiagLine line(Channel::Profile, "direct_residual_master_provers");
      if (counts) {
        line.kv("entries", counts->entries)
            .kv("product_pairs", counts->product_pairs)
            .kv("edges", counts->product_edges)
            .kv("max_safe_chars", cap);
      } else {
        line.kv("unavailable", true);
      }
      line.ms("elapsed_ms", timer.elapsed_ms()).emit();
    }
    return;
  }
  if (env_present("KESTRUM_EXPERIMENT_PREPARED_MASTER_PROVERS")) {
    const Stopwatch timer;
    const mask_vocab::AllSourcesProverCounts r = mask_vocab::prepare_master_provers_all_sources(v, tok);
    if (env_present("KESTRUM_PROFILE_COMPILE") || env_present("KESTRUM_PROFILE_COMPILE_SUMMARY") ||
        env_present("KESTRUM_PROFILE_PREPARED_MASTER_PROVERS"))
      DiagLine(Channel::Profile, "prepared_master_provers")
          .kv("entries", r.entries)
          .kv("product_pairs", r.product_pairs)
          .kv("restored", r.restored)
          .ms("elapsed_ms", timer.elapsed_ms())
          .emit();
    // The residual runtimes keep their own saved proofs for the two slices.
    for (const mask_vocab::DynamicMaskSliceTrie* s : {safe, ws})
      tok.prepare_virtual_residual_master_slice_artifacts(full_walk_dense::slice_dfa_view(*s->dfa),
                                                          v.llg_master_max_safe_chars);
  }
}

const mask_vocab::DynamicMaskVocab* master_route_vocab(const constraint::Constraint& c,
                                                       const mask_vocab::DynamicMaskVocab& v) {
  if (v.llg_slice_leftovers && !v.llg_slice_leftovers->empty()) return &v;
  if (!v.lazy_master_vocab) return nullptr;
  const mask_vocab::DynamicMaskVocab& built = v.lazy_master_vocab->get_or_init([&] {
    mask_vocab::DynamicMaskVocab copy = v;
    copy.lazy_master_vocab.reset();
    prepare_llg_slice_leftovers(c, copy);
    prepare_master_proofs_after_slices(c, copy);
    return copy;
  });
  if (!built.llg_slice_leftovers || built.llg_slice_leftovers->empty()) return nullptr;
  return &built;
}

}  // namespace kestrum::dynamic_mask
