// Dynamic mask vocabulary index preparation. Entry: runtime_vocab.h.
#include "dynamic_mask/runtime_vocab.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"
#include "dynamic_mask/engine_switches.h"
#include "dynamic_mask/master_route.h"
#include "dynamic_mask/slice_leftovers.h"
#include "mask_vocab/ordered_vocab.h"
#include "mask_vocab/partitioned_trie.h"
#include "mask_vocab/slice_containment.h"
#include "mask_vocab/vocab_char_type.h"

namespace kestrum::dynamic_mask {

using mask_vocab::DynamicMaskTrie;
using mask_vocab::DynamicMaskVocab;

namespace {

std::uint32_t u32(std::size_t n) {
  if (n > 0xFFFFFFFFu) fail_internal_invariant("dynamic mask trie exceeds u32 indexes");
  return static_cast<std::uint32_t>(n);
}

}  // namespace

bool compile_profiling() {
  return env_present("KESTRUM_PROFILE_COMPILE") || env_present("KESTRUM_PROFILE_COMPILE_SUMMARY");
}

// Slices cost a few hundred milliseconds over a large vocabulary, so an
// eager preparation leaves them out; the master route builds them on its
// first use instead (KESTRUM_DISABLE_LAZY_TOKEN_SLICES: never).
void offer_lazy_master_slices(const constraint::Constraint& c, DynamicMaskVocab& v) {
  v.lazy_master_vocab.reset();
  if ((v.llg_slice_leftovers && !v.llg_slice_leftovers->empty()) || v.grammar_quotiented ||
      lazy_token_slices_disabled() || !constraint_needs_slices(c))
    return;
  v.lazy_master_vocab = std::make_shared<mask_vocab::SharedOnce<DynamicMaskVocab>>();
}

DynamicMaskVocab build_dynamic_mask_vocab(const constraint::Constraint& c) {
  const Stopwatch collect;
  std::vector<std::pair<std::uint32_t, std::span<const std::uint8_t>>> tokens = c.token_bytes_iter();
  return build_dynamic_mask_vocab_for_tokens(std::move(tokens), collect.elapsed_ms());
}

DynamicMaskVocab build_dynamic_mask_vocab_for_tokens(
    std::vector<std::pair<std::uint32_t, std::span<const std::uint8_t>>> tokens, double collect_ms) {
  const bool profile = compile_profiling();
  const Stopwatch total;
  Stopwatch phase;
  // Sort by bytes, ties by id: a total order, so the parallel sort gives
  // the same result.
  auto less = [](const auto& a, const auto& b) {
    const auto c = std::lexicographical_compare_three_way(a.second.begin(), a.second.end(), b.second.begin(),
                                                          b.second.end());
    return c != 0 ? c < 0 : a.first < b.first;
  };
  if (tbb::this_task_arena::max_concurrency() > 1) {
    tbb::parallel_sort(tokens.begin(), tokens.end(), less);
  } else {
    std::sort(tokens.begin(), tokens.end(), less);
  }
  const double sort_ms = profile ? phase.elapsed_ms() : 0.0;
  phase.restart();
  // Aliases: one entry per distinct byte string.
  std::vector<std::optional<mask_vocab::PackedDynamicMaskTokenAliases>> aliases;
  // One trie token per distinct byte string, its id the alias index.
  std::vector<mask_vocab::PartitionedTokenRef> refs;
  std::size_t alias_many = 0;
  for (std::size_t i = 0; i < tokens.size();) {
    std::size_t j = i + 1;
    while (j < tokens.size() && std::equal(tokens[j].second.begin(), tokens[j].second.end(),
                                           tokens[i].second.begin(), tokens[i].second.end()))
      ++j;
    if (j - i == 1) {
      aliases.emplace_back(mask_vocab::PackedAliasSingle{tokens[i].first});
    } else {
      mask_vocab::PackedAliasMany many;
      for (std::size_t k = i; k < j; ++k) many.ids.push_back(tokens[k].first);
      aliases.emplace_back(std::move(many));
      ++alias_many;
    }
    refs.push_back(mask_vocab::PartitionedTokenRef{mask_vocab::classify_vocab_char_type(tokens[i].second),
                                                   u32(aliases.size() - 1), tokens[i].second});
    i = j;
  }
  const double aliases_ms = profile ? phase.elapsed_ms() : 0.0;
  phase.restart();
  // Trie, partitioned at the root by character type: the references are
  // in byte order already, so a stable sort by (empty first, class) gives
  // the order the partitioned build takes.
  std::stable_sort(refs.begin(), refs.end(),
                   [](const mask_vocab::PartitionedTokenRef& a, const mask_vocab::PartitionedTokenRef& b) {
                     return std::pair(!a.bytes.empty(), a.klass) < std::pair(!b.bytes.empty(), b.klass);
                   });
  DynamicMaskTrie trie = mask_vocab::from_partitioned_token_refs(refs);
  if (refs.empty()) trie.finalize_subtree_metadata();
  const double trie_ms = profile ? phase.elapsed_ms() : 0.0;
  if (profile)
    DiagLine(Channel::Profile, "runtime_dynamic_vocab")
        .kv("tokens", tokens.size())
        .kv("unique_bytes", refs.size())
        .kv("aliases", aliases.size())
        .kv("alias_many", alias_many)
        .ms("collect_ms", collect_ms)
        .ms("sort_ms", sort_ms)
        .ms("aliases_ms", aliases_ms)
        .ms("trie_ms", trie_ms)
        .kv("trie_nodes", trie.nodes.size())
        .kv("trie_edges", trie.edges.size())
        .kv("trie_bytes", trie.edge_bytes.size())
        .ms("total_ms", total.elapsed_ms())
        .emit();
  return DynamicMaskVocab::from_alias_store(
      std::make_shared<const DynamicMaskTrie>(std::move(trie)),
      mask_vocab::DynamicMaskAliasStore::packed(
          std::make_shared<const std::vector<std::optional<mask_vocab::PackedDynamicMaskTokenAliases>>>(
              std::move(aliases))));
}

void prepare_dynamic_mask_runtime_artifacts(const constraint::Constraint& c, DynamicMaskVocab& v) {
  // TODO: the virtual-residual mask projection, the fallback mask tokenizer
  // and the eager mask execution come with the virtual-runtime mask lexers.
  if (v.mask_tokenizer_fast_transitions) return;
  const tokenizer::Tokenizer* t = fill_scan_lexer(v, c).get();
  if (t != nullptr) v.mask_tokenizer_fast_transitions = mask_vocab::build_full_walk_fast_transitions(*t);
  // TODO: the virtual residuals' master-slice artifacts for the safe-string
  // and whitespace slices, once the residual runtimes can prepare them.
}

const DynamicMaskVocab& dynamic_mask_vocab_for_runtime(const constraint::Constraint& c) {
  const DynamicMaskVocab& installed = c.dynamic_mask_vocab;
  const bool virtual_lexer = c.tokenizer && c.tokenizer->has_virtual_runtimes();
  if (installed.initialized && (!virtual_lexer || installed.mask_tokenizer)) return installed;
  return c.lazy_dynamic_mask_vocab.get_or_init([&] {
    const bool profile = env_present("KESTRUM_PROFILE_DYNAMIC_MASK");
    const Stopwatch total;
    DynamicMaskVocab copy = installed;
    copy.materialize_pending_source();
    if (!copy.initialized) copy = build_dynamic_mask_vocab(c);
    const double vocab_ms = profile ? total.elapsed_ms() : 0.0;
    Stopwatch phase;
    if (token_slices_enabled() && constraint_needs_slices(c)) {
      prepare_llg_slice_leftovers(c, copy);
      prepare_master_proofs_after_slices(c, copy);
    }
    const double slice_ms = profile ? phase.elapsed_ms() : 0.0;
    phase.restart();
    prepare_dynamic_mask_runtime_artifacts(c, copy);
    // Its projection may differ from the installed index's: its own cache.
    copy.mask_cache = std::make_shared<mask_vocab::DynamicMaskCache>();
    copy.memos = std::make_shared<mask_vocab::DynamicMaskMemos>();
    copy.slice_proof_memos = std::make_shared<mask_vocab::SliceProofMemos>();
    offer_lazy_master_slices(c, copy);
    if (profile) {
      DiagLine(Channel::Profile, "dynamic_mask_first_use").ms("vocab_materialize_ms", vocab_ms).emit();
      DiagLine(Channel::Profile, "dynamic_mask_first_use").ms("slice_prepare_ms", slice_ms).emit();
      DiagLine(Channel::Profile, "dynamic_mask_first_use").ms("lexer_runtime_prepare_ms", phase.elapsed_ms()).emit();
      DiagLine(Channel::Profile, "dynamic_mask_first_use").ms("total_ms", total.elapsed_ms()).emit();
    }
    return copy;
  });
}

}  // namespace kestrum::dynamic_mask
