// The dense walk over the lazy union table. Entry: lazy_union_walk.h.
#include "dense_walk/lazy_union_walk.h"

#include <algorithm>
#include <memory>

#include "constraint/commit_scan.h"
#include "dense_walk/dense_master_scope.h"
#include "dynamic_mask/engine_switches.h"
#include "dynamic_mask/dense_residual_proofs.h"
#include "dynamic_mask/master_route.h"
#include "dynamic_mask/precollapse_master.h"
#include "dynamic_mask/slice_prefix_containment.h"
#include "dynamic_mask/walk_driver.h"
#include "mask_vocab/master_proof_tables.h"
#include "mask_vocab/slice_containment.h"

namespace kestrum::dynamic_mask {

namespace {

// Work limit of the virtual-residual fallback of the slice proof.
constexpr std::uint64_t kLazyUnionResidualBudget = 1536;

// The owner of the walk's tokenizer: the constraint's own one or one of
// the vocabulary's mask tokenizers (the cache is stamped with it).
std::shared_ptr<const tokenizer::Tokenizer> walk_tokenizer_owner(const constraint::Constraint& c,
                                                                 const mask_vocab::DynamicMaskVocab& vocab,
                                                                 const tokenizer::Tokenizer& tok) {
  for (const std::shared_ptr<const tokenizer::Tokenizer>* p :
       {&c.tokenizer, &vocab.mask_tokenizer, &vocab.mask_determinized_tokenizer})
    if (p->get() == &tok) return *p;
  return nullptr;
}

bool road_enabled() {
  const LazyUnionWalk choice = lazy_union_walk_choice();
  return choice == LazyUnionWalk::On || (choice == LazyUnionWalk::Selected && lazy_union_walk_enabled());
}

// After a walk that met an id the cache does not hold (or could not
// intern a union): nothing of the cache is trusted any more.
void clear_after_stale(const mask_vocab::DynamicMaskVocab& vocab) {
  lazy_union::LazyUnionCacheGuard g = vocab.lock_lazy_union_cache();
  lazy_union::clear_cache(g.cache());
}

// Whether every byte transition of `tok` leads to a physical state without
// epsilon moves (then stepping the members of a closed state set needs no
// closure afterwards). Kept in the cache per stamped tokenizer.
bool byte_targets_epsilon_free(lazy_union::FullWalkLazyUnion& t) {
  std::optional<bool>& fact = t.cache().byte_targets_epsilon_free;
  if (!fact) {
    const tokenizer::Tokenizer& tok = t.tokenizer();
    const std::uint32_t n = tok.num_states();
    bool ok = true;
    for (std::uint32_t s = 0; s < n && ok; ++s) {
      tokenizer::TokenizerTransitionsIter it = tok.transitions_from(s);
      while (const std::optional<tokenizer::TransitionPair> p = it.next())
        if (p->second >= n || tok.state_has_epsilon_transitions(p->second)) {
          ok = false;
          break;
        }
    }
    fact = ok;
  }
  return *fact;
}

}  // namespace

LazyUnionWalkCounts& lazy_union_walk_counts() {
  thread_local LazyUnionWalkCounts counts;
  return counts;
}

bool lazy_union_slice_contained(std::span<const std::uint32_t> candidates, std::uint32_t v,
                                const mask_vocab::DynamicMaskVocab& vocab, const FullWalkLazyUnionTable& table,
                                bool own_tokenizer, const mask_vocab::VocabPartitionDfa& slice, std::uint32_t code,
                                std::optional<LazyUnionMasterProofs> master) {
  const bool memoised = own_tokenizer && v < table.table().base();
  // With master proofs, prepared proofs of the master state decide first
  // for a proof slice (cache id 0 or 3).
  const std::optional<std::uint32_t> prepared =
      !master                                  ? std::nullopt
      : code == mask_vocab::kSafeStringSliceId ? std::optional<std::uint32_t>(0)
      : code == mask_vocab::kWhitespaceSliceId ? std::optional<std::uint32_t>(1)
                                               : std::nullopt;
  for (std::uint32_t t : candidates) {
    if (prepared)
      if (const std::optional<bool> p = mask_vocab::prepared_master_proof_result(vocab, master->state, *prepared, t)) {
        if (*p) return true;
        continue;
      }
    if (!table.future_contains(v, t) && !table.matches(v, t)) continue;
    if (memoised)
      if (const std::optional<bool> hit = vocab.memos->cached_direct_slice_contained(t, v, code)) {
        if (*hit) return true;
        continue;
      }
    bool contained =
        direct_slice_prefix_contained_config(table, v, t, slice) == SlicePrefixContainment::Contained;
    if (!contained && master) {
      std::optional<bool> fallback =
          mask_vocab::projected_terminal_slice_contained(vocab, t, master->state, code, slice);
      if (!fallback)
        fallback = full_walk_dense::virtual_residual_slice_prefix_contained(*master->tokenizer, master->state, t, slice,
                                                                            kLazyUnionResidualBudget);
      contained = fallback.value_or(false);
    }
    if (memoised) vocab.memos->cache_direct_slice_contained(t, v, code, contained);
    if (contained) return true;
  }
  return false;
}

bool FullWalkLazyUnionTable::slice_contained(const mask_vocab::DynamicMaskVocab& vocab,
                                             std::span<const std::uint32_t> candidates, std::uint32_t v,
                                             const mask_vocab::VocabPartitionDfa& slice, std::uint32_t code,
                                             const tokenizer::Tokenizer& tok, std::uint32_t master) const {
  return lazy_union_slice_contained(candidates, v, vocab, *this, own_tokenizer_, slice, code,
                                    LazyUnionMasterProofs{&tok, master});
}

std::optional<WalkStats> try_lazy_union_flat16_walk(const constraint::ConstraintState& state,
                                                    const mask_vocab::DynamicMaskVocab& vocab,
                                                    const BranchList& branches, FullWalkParserCache& parsers,
                                                    const FullWalkFlat16& flat, std::uint32_t restart,
                                                    std::span<std::uint32_t> out) {
  if (branches.size() < 2 || !road_enabled()) return std::nullopt;
  absl::InlinedVector<std::uint32_t, 4> lexers;
  for (const FullWalkBranch& b : branches) {
    if (!b.guard.empty() || b.parser != branches[0].parser) return std::nullopt;
    if (std::find(lexers.begin(), lexers.end(), b.lexer) == lexers.end()) lexers.push_back(b.lexer);
  }
  if (lexers.size() < 2 || lexers.size() > 4) return std::nullopt;
  const constraint::Constraint& c = state.constraint();
  std::shared_ptr<const tokenizer::Tokenizer> tok = walk_tokenizer_owner(c, vocab, flat.tokenizer());
  if (!tok) return std::nullopt;
  std::optional<lazy_union::LazyUnionCacheGuard> guard = vocab.try_lock_lazy_union_cache();
  if (!guard) {  // another walk holds the cache: the flat walk, without waiting
    ++lazy_union_walk_counts().busy;
    return std::nullopt;
  }
  bool stale = false;
  std::optional<WalkStats> stats;
  {
    const bool accelerate = full_walk_acceleration_enabled();
    lazy_union::FullWalkLazyUnion::BaseTables base;
    base.flat16 = flat.cells();
    base.finalizer_code = flat.finalizer_codes();
    base.single_finalizer_continues = flat.single_continues();
    std::optional<lazy_union::FullWalkLazyUnion> t = lazy_union::FullWalkLazyUnion::make(
        tok, base, std::move(*guard), lexers, stale, tok != c.tokenizer, accelerate);
    if (!t) return std::nullopt;
    FullWalkLazyUnionTable table(*t, flat.start_state(), flat.start_state(), tok == c.tokenizer);
    BranchList root;
    root.push_back(FullWalkBranch{t->root(), branches[0].parser, {}});
    stats = full_walk_dense::try_dense_full_walk(table, parsers, vocab, root, restart, accelerate, t->state_count(),
                                                 out, state.generation);
  }  // the table, and with it the cache, is released here
  if (stale) {
    ++lazy_union_walk_counts().discarded;
    clear_after_stale(vocab);
    return std::nullopt;
  }
  ++lazy_union_walk_counts().flat16;
  return stats;
}

WalkOutcome try_lazy_union_dispatch_walk(const constraint::ConstraintState& state,
                                         const mask_vocab::DynamicMaskVocab& vocab, const DynamicBranches& roots,
                                         DynamicNfaScanCache& cache, std::span<std::uint32_t> out,
                                         std::optional<std::span<const std::uint32_t>> settled) {
  if (roots.empty() || !road_enabled() || cache.epsilon_free()) return WalkDeclined{};
  // TODO: roots with pending exclusions walk jointly or one by one once
  // the scalar dispatch splits them; this road declines them.
  for (const DynamicBranch& r : roots)
    if (r.exclusions || cache.config_admitted_set(r.lexer_root)) return WalkDeclined{};
  const constraint::Constraint& c = state.constraint();
  std::shared_ptr<const tokenizer::Tokenizer> tok = walk_tokenizer_owner(c, vocab, cache.tokenizer());
  if (!tok || vocab.trie->full_walk_max_parent_depth > 254) return WalkDeclined{};
  const std::uint32_t start = vocab.mask_walk_state(constraint::initial_lexer_state(c));
  absl::InlinedVector<std::uint32_t, 8> start_states;
  if (std::optional<std::string> err = cache.physical_states_for_config(cache.config_for_raw_start(start), start_states))
    return *err;
  absl::InlinedVector<absl::InlinedVector<std::uint32_t, 8>, 4> root_states(roots.size());
  for (std::size_t i = 0; i < roots.size(); ++i)
    if (roots[i].lexer_root != kDeadConfig)  // a root the scan cache could not start reads nothing
      if (std::optional<std::string> err = cache.physical_states_for_config(roots[i].lexer_root, root_states[i]))
        return *err;

  std::optional<lazy_union::LazyUnionCacheGuard> guard = vocab.try_lock_lazy_union_cache();
  if (!guard) {  // another walk holds the cache
    ++lazy_union_walk_counts().busy;
    return WalkDeclined{};
  }
  bool stale = false;
  bool walked = false;
  {
    const bool accelerate = full_walk_acceleration_enabled();
    std::optional<lazy_union::FullWalkLazyUnion> t = lazy_union::FullWalkLazyUnion::make(
        tok, {}, std::move(*guard), start_states, stale, tok != c.tokenizer, accelerate);
    if (!t || !byte_targets_epsilon_free(*t)) return WalkDeclined{};
    DynamicBranches translated;
    for (std::size_t i = 0; i < roots.size(); ++i) {
      if (root_states[i].empty()) continue;
      const std::optional<std::uint32_t> id = t->intern_states(root_states[i]);
      if (!id) return WalkDeclined{};
      translated.push_back(roots[i]);
      translated.back().lexer_root = *id;
    }
    if (translated.empty()) return WalkDeclined{};
    FullWalkLazyUnionTable table(*t, start, t->root(), tok == c.tokenizer);
    FullWalkParserCache parsers(c);
    const BranchList branches = seed_walk_branches(translated, parsers, table);
    // A master settles first: the master trie is walked over the union
    // table instead of the vocabulary trie (dense_master_scope.h).
    std::optional<MasterTrieWalk> master;
    if (!branches.empty() &&
        (translated.size() == 1 ||
         (!precollapse_master_disabled() && precollapse_master_supported(state, vocab, translated))))
      master = full_walk_dense::dense_master_scope(state, vocab, translated, branches, parsers, table);
    if (master && !full_walk_dense::dense_master_in_kernels(*master))
      (void)try_full_walk_mask_with_table(table, parsers, vocab, branches, t->root(), out, false, nullptr, false,
                                          &*master);
    else
      (void)full_walk_dense::try_dense_full_walk(table, parsers, vocab, branches, t->root(), accelerate,
                                                 t->state_count(), out, state.generation, settled,
                                                 master ? &*master : nullptr);
    walked = true;
  }  // the table, and with it the cache, is released here
  if (stale) {
    if (walked) {
      ++lazy_union_walk_counts().discarded;
      clear_after_stale(vocab);
    }
    return WalkDeclined{};
  }
  ++lazy_union_walk_counts().dispatch;
  finish_walk_output(state, out);
  return WalkHandled{};
}

}  // namespace kestrum::dynamic_mask
