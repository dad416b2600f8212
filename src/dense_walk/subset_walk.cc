// Scalar dispatch planning. Entry: subset_walk.h.
#include "dense_walk/subset_walk.h"

#include <algorithm>
#include <chrono>

#include "base/diag.h"
#include "constraint/commit_scan.h"
#include "dynamic_mask/engine_switches.h"
#include "dynamic_mask/precollapse_master.h"
#include "tokenizer/tokenizer_dispatch.h"

namespace kestrum::dynamic_mask {

namespace {

using Members = absl::InlinedVector<std::uint32_t, 8>;

// The cached subset table of the dispatch roots, built and cached on the
// first fill that needs it; null when it cannot be built (remembered, so
// later fills decline at once).
mask_vocab::SharedSubsetTable dispatch_table(const mask_vocab::DynamicMaskVocab& vocab,
                                             const tokenizer::Tokenizer& tok,
                                             const subset_table::DispatchFlat16& flat,
                                             std::span<const std::uint32_t> roots, bool profile) {
  mask_vocab::DenseSubsetCache& cache = vocab.memos->dense_subsets();
  if (std::optional<mask_vocab::SharedSubsetTable> hit = cache.cached_dense_subset16(roots)) return *hit;
  // Rows are needed only as deep as the longest token can step.
  const std::size_t depth_limit = vocab.trie->nodes.empty() ? 0 : vocab.trie->nodes[0].subtree_max_byte_len;
  const auto t0 = std::chrono::steady_clock::now();
  std::optional<subset_table::DynamicDenseSubset16> built =
      subset_table::build_subset_table(tok, flat.transitions, roots, depth_limit);
  if (profile)
    DiagLine(Channel::Profile, "scalar_dispatch_build")
        .kv("roots", roots.size())
        .kv("rows", built ? built->rows.size() : 0)
        .kv("built", built.has_value())
        .ms("elapsed_ms", std::chrono::steady_clock::now() - t0)
        .emit();
  return cache.cache_dense_subset16(roots, std::move(built));
}

}  // namespace

ScalarDispatchResult plan_scalar_dispatch(const constraint::ConstraintState& state,
                                          const mask_vocab::DynamicMaskVocab& vocab, const DynamicBranches& roots,
                                          DynamicNfaScanCache& cache) {
  const tokenizer::Tokenizer& tok = cache.tokenizer();
  if (!tokenizer::has_scalar_deterministic_dispatch(tok)) return ScalarDispatchDeclined{};
  const bool profile = dynamic_mask_profile_enabled(state.generation);
  const std::shared_ptr<const std::vector<std::uint32_t>> dispatch = tokenizer::sorted_deterministic_dispatch_roots(tok);
  if (!dispatch || dispatch->empty()) return ScalarDispatchDeclined{};
  const mask_vocab::SharedDispatchFlat16 flat =
      ScopedDispatchFlatTable::current() == DispatchFlatTable::Absent ? nullptr
                                                                       : vocab.memos->dense_subsets().dispatch_flat16(tok);
  // Without a flat 16-bit table the roots walk over the lazy union table.
  if (!flat) return ScalarDispatchLazyUnion{};
  // Whether the walk may look for a master (the decision itself is taken
  // over the plan's table by the master route, master_route.h): one root
  // always; several only past the precollapse gates.
  bool seek_master = roots.size() == 1;
  if (roots.size() >= 2 && !precollapse_master_disabled()) {
    const auto t0 = std::chrono::steady_clock::now();
    std::variant<bool, std::string> eligible = precollapse_master_eligible(vocab, roots, cache, flat->transitions);
    if (auto* err = std::get_if<std::string>(&eligible)) return std::move(*err);
    seek_master = std::get<bool>(eligible) && precollapse_master_supported(state, vocab, roots);
    if (profile)
      DiagLine(Channel::Profile, "scalar_dispatch_precollapse_master")
          .kv("eligible", std::get<bool>(eligible))
          .kv("seek_master", seek_master)
          .ms("elapsed_ms", std::chrono::steady_clock::now() - t0)
          .emit();
  }

  mask_vocab::SharedSubsetTable table = dispatch_table(vocab, tok, *flat, *dispatch, profile);
  if (!table) return ScalarDispatchLazyUnion{};
  if (profile)
    DiagLine(Channel::Profile, "scalar_dispatch")
        .kv("cache", "hit")
        .kv("roots", dispatch->size())
        .kv("rows", table->rows.size())
        .emit();

  const constraint::Constraint& c = state.constraint();
  const std::uint32_t start = vocab.mask_walk_state(c.tokenizer_start_state());
  ScalarDispatchPlan plan{FullWalkCachedSubset16(flat, table, tok, start), {}, seek_master};
  const FullWalkCachedSubset16& t = plan.table;
  const subset_table::DynamicDenseSubset16& sub = *table;
  // Every lexer state the walk will map through root_state: the restart
  // state and the states of the roots' pending exclusions.
  if (t.state_for_raw(vocab.mask_walk_state(constraint::initial_lexer_state(c))) != sub.root_state)
    return ScalarDispatchDeclined{};
  const std::span<const std::uint32_t> root_members =
      sub.is_subset(sub.root_state) ? std::span<const std::uint32_t>(sub.subsets[sub.root_state - sub.base_state_count])
                                    : std::span<const std::uint32_t>(&sub.root_state, 1);
  Members members;
  for (const DynamicBranch& r : roots) {
    if (r.lexer_root == kDeadConfig) continue;  // a root the scan cache could not start reads nothing
    if (std::optional<std::string> err = cache.physical_states_for_config(r.lexer_root, members)) return *err;
    members.erase(std::remove_if(members.begin(), members.end(),
                                 [&](std::uint32_t s) { return tok.state_has_epsilon_transitions(s); }),
                  members.end());
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
    if (members.empty()) continue;  // nothing of the root can read a byte
    std::uint32_t at;
    if (members.size() == 1) {
      at = members[0];
    } else if (std::equal(members.begin(), members.end(), root_members.begin(), root_members.end())) {
      at = sub.root_state;
    } else if (cache.own_tokenizer() && r.origin_state && *r.origin_state == c.tokenizer_start_state() &&
               std::includes(root_members.begin(), root_members.end(), members.begin(), members.end())) {
      // A start root narrowed to the states that can still produce a
      // terminal its stacks admit: the dropped states can neither match
      // nor grow into such a terminal, so walking from all roots ends
      // exactly the same tokens.
      at = sub.root_state;
    } else {
      // A state inside the table other than the root may lack rows near
      // its end (rows stop at the longest token's depth from the root).
      if (profile)
        DiagLine(Channel::Profile, "scalar_dispatch")
            .append(" missing_root_subset size=" + std::to_string(members.size()))
            .emit();
      return ScalarDispatchDeclined{};
    }
    if (r.exclusions)
      for (const ExclusionTriple& x : *r.exclusions)
        if (!t.state_for_raw(x[0])) return ScalarDispatchDeclined{};
    DynamicBranch b = r;
    b.lexer_root = at;
    plan.roots.push_back(std::move(b));
  }
  if (plan.roots.empty()) return ScalarDispatchDeclined{};
  ++scalar_dispatch_plans();
  return plan;
}

std::uint64_t& scalar_dispatch_plans() {
  thread_local std::uint64_t n = 0;
  return n;
}

}  // namespace kestrum::dynamic_mask
