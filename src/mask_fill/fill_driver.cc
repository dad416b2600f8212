// The dynamic fill driver and root seeding. Entry: fill_driver.h.
#include "mask_fill/fill_driver.h"

#include <algorithm>
#include <chrono>
#include <variant>
#include <vector>

#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"
#include "constraint/commit_admission.h"
#include "constraint/commit_special.h"
#include "constraint/mask_fill.h"
#include "dynamic_mask/direct_residual.h"
#include "dynamic_mask/engine_switches.h"
#include "dynamic_mask/parser_admission.h"
#include "mask_fill/result_cache_key.h"
#include "mask_fill/runtime_prepare.h"
#include "dynamic_mask/scan_cache.h"
#include "dynamic_mask/thread_scratch.h"
#include "mask_fill/walker_select.h"
#include "glr/leveled_gss.h"

namespace kestrum::dynamic_mask {

using constraint::Constraint;
using constraint::ConstraintState;

namespace {

void entry(const ConstraintState& state, std::span<std::uint32_t> mask, bool additive,
           std::optional<std::span<const std::uint32_t>> candidates, const char* name, const char* refusal,
           const char* timeout_text) {
  const Constraint& c = state.constraint();
  if (c.runtime_backend == constraint::ConstraintRuntimeBackend::Static &&
      constraint::strict_static_permit_depth() == 0 && env_present("KESTRUM_STRICT_STATIC_TRAP_DYNAMIC"))
    fail_internal_invariant(constraint::strict_static_trap_message(name));
  if (recursive_provider_applies(c)) fail_internal_invariant(refusal);
  if (auto err = fill_mask_dynamic_impl(state, mask, additive, candidates))
    fail_internal_invariant(std::string(timeout_text) + ": \"" + *err + "\"");
}


struct Seed {
  std::uint32_t s;
  std::uint32_t r;
  glr::ParseGss g;
};

}  // namespace

void fill_mask_dynamic(const ConstraintState& state, std::span<std::uint32_t> mask) {
  entry(state, mask, false, std::nullopt, "fill_mask_dynamic", "unified dynamic walker cannot consume recursive provider coordinates",
        "unbounded dynamic mask generation cannot time out");
}

void or_mask_dynamic_additions(const ConstraintState& state, std::span<std::uint32_t> mask) {
  entry(state, mask, true, std::nullopt, "or_mask_dynamic_additions",
        "unified dynamic additions cannot consume recursive provider coordinates",
        "unbounded additive dynamic mask generation cannot time out");
}

void or_mask_dynamic_candidate_additions(const ConstraintState& state, std::span<std::uint32_t> mask,
                                         std::span<const std::uint32_t> candidates) {
  entry(state, mask, true, candidates, "or_mask_dynamic_candidate_additions",
        "unified dynamic candidate additions cannot consume recursive provider coordinates",
        "unbounded candidate dynamic mask generation cannot time out");
}

void fill_mask_dynamic_hook(const ConstraintState& state, std::span<std::uint32_t> words) {
  fill_mask_dynamic(state, words);
}

std::optional<std::string> fill_mask_dynamic_impl(const ConstraintState& state, std::span<std::uint32_t> mask,
                                                  bool additive,
                                                  std::optional<std::span<const std::uint32_t>> candidates) {
  const Constraint& c = state.constraint();
  const std::size_t w = constraint::body_word_count(c);
  if (mask.size() < w) fail_internal_invariant(constraint::kMaskBufferTooSmall);
  std::fill(mask.begin() + static_cast<std::ptrdiff_t>(w), mask.end(), 0u);
  const mask_vocab::DynamicMaskVocab& v = dynamic_mask_vocab_for_runtime(c);
  const bool profile = dynamic_mask_profile_enabled(state.generation);
  const bool prewalk = dynamic_mask_prewalk_profile_enabled();
  const auto t0 = std::chrono::steady_clock::now();
  // Result cache, overwrite mode only: a state whose key was seen gets its
  // words by a copy; otherwise the walk's words are offered afterwards.
  DynamicMaskLookupQuery query;
  std::optional<std::chrono::steady_clock::time_point> walk_clock;
  if (!additive && dynamic_mask_result_cache_enabled()) {
    query = dynamic_mask_lookup_query_for_vocab(state, v);
    const auto key_done = std::chrono::steady_clock::now();
    if (query && !dynamic_mask_cache_key_only() &&
        v.copy_cached_mask_with_predicate(
            query->first, [&](const mask_vocab::DynamicMaskStateKey& k) { return query->second.matches_state(k); },
            mask.first(w))) {
      if (profile)
        DiagLine(Channel::Profile, "dynamic_mask")
            .kv("generation", state.generation)
            .kv("cache_hit", true)
            .ms("key_ms", key_done - t0)
            .ms("total_ms", std::chrono::steady_clock::now() - t0)
            .emit();
      return std::nullopt;
    }
    if (query && !dynamic_mask_cache_lookup_only() && dynamic_mask_cache_min_store_us() != 0)
      walk_clock = std::chrono::steady_clock::now();
  }

  const tokenizer::Tokenizer& scan_tok = *fill_scan_lexer(v, c);
  // The thread's reusable scan cache, reset for this fill.
  ThreadScratch<DynamicNfaScanCache> cache_lease;
  DynamicNfaScanCache& cache = cache_lease.get();
  cache.reset(c, scan_tok, &scan_tok == c.tokenizer.get());
  const std::uint32_t p0 = v.mask_walk_state(0);

  // Runtime product states are expanded exactly as a commit expands them.
  constraint::ParserStateMap expanded;
  const constraint::ParserStateMap* map = &state.parser_states;
  if (c.runtime_source_state_offset) {
    expanded = state.parser_states;
    constraint::expand_runtime_product_states(c, expanded);
    map = &expanded;
  }

  // First seeds: union roots per stack object when the vocabulary has
  // source-subset states, else one seed per entry.
  std::vector<Seed> seeds;
  bool union_missing = false;
  if (!v.mask_source_subset_to_state->empty()) {
    std::vector<std::pair<const void*, std::vector<std::size_t>>> groups;
    for (std::size_t i = 0; i < map->size(); ++i) {
      const void* key = (*map)[i].second.root.id();
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
      if (it == groups.end()) {
        groups.emplace_back(key, std::vector<std::size_t>{i});
      } else {
        it->second.push_back(i);
      }
    }
    for (const auto& [key, members] : groups) {
      std::vector<std::uint32_t> states;
      for (std::size_t i : members) states.push_back((*map)[i].first);
      std::sort(states.begin(), states.end());
      states.erase(std::unique(states.begin(), states.end()), states.end());
      const glr::ParseGss& g = (*map)[members[0]].second;
      if (states.size() >= 2) {
        if (auto u = v.mask_runtime_state_for_source_states(*c.tokenizer, states)) {
          seeds.push_back(Seed{states[0], *u, g});
          continue;
        }
        union_missing = true;
      }
      for (std::size_t i : members)
        seeds.push_back(Seed{(*map)[i].first, v.mask_walk_state((*map)[i].first), (*map)[i].second});
    }
  } else {
    for (const auto& [s, g] : *map) seeds.push_back(Seed{s, v.mask_walk_state(s), g});
  }
  if (union_missing && cache.epsilon_free() && v.mask_tokenizer_fast_transitions &&
      std::holds_alternative<mask_vocab::FullWalkFlat16Tables>(*v.mask_tokenizer_fast_transitions))
    cache.subset_union_mode = true;

  // Seed roots: per stack object, per distinct lookahead accumulator.
  DynamicBranches roots;
  std::vector<std::pair<const void*, std::vector<std::size_t>>> groups;
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    const void* key = seeds[i].g.root.id();
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
    if (it == groups.end()) {
      groups.emplace_back(key, std::vector<std::size_t>{i});
    } else {
      it->second.push_back(i);
    }
  }
  const bool use_memo = root_admission_memo_enabled();
  for (const auto& [key, members] : groups) {
    const glr::ParseGss& g = seeds[members[0]].g;
    auto parts = glr::partition_by_accumulator_at_most(g, SIZE_MAX, SIZE_MAX);
    if (!parts) fail_internal_invariant("unbounded accumulator partition cannot exhaust its budget");
    for (auto& [part, acc] : *parts) {
      glr::ParseGss stacks = glr::apply(part, [](const glr::EmptyAcc&) { return glr::TerminalsDisallowed(); });
      std::vector<ExclusionTriple> triples;
      for (const auto entry : acc.iter())
        for (std::uint32_t t : entry.terminals) triples.push_back({v.mask_walk_state(entry.state), entry.state, t});
      std::sort(triples.begin(), triples.end());
      triples.erase(std::unique(triples.begin(), triples.end()), triples.end());
      InitialPruneGuard exclusions;
      if (!triples.empty()) exclusions = std::make_shared<const std::vector<ExclusionTriple>>(std::move(triples));
      // One memo per stack object: the first branch over these stacks makes
      // it, the later ones share it.
      SharedRootAdmissionMemo memo;
      if (use_memo) {
        for (const DynamicBranch& earlier : roots)
          if (earlier.memo && earlier.stacks.root.same_node(stacks.root)) {
            memo = earlier.memo;
            break;
          }
        if (!memo) memo = std::make_shared<const RootAdmissionMemo>(c, stacks);
      }
      // The terminals `stacks` admit, computed on first need: the one parser
      // row of a single stack top when projection is on (with whether that
      // row is exact), else the exact admission.
      std::optional<BitSet> admitted;
      bool admitted_exact = true;
      for (std::size_t i : members) {
        DynamicBranch b;
        b.origin_state = seeds[i].s;
        b.stacks = stacks;
        b.memo = memo;
        b.exclusions = exclusions;
        // Template parsers keep the raw start: their admission runs the
        // commit template, which only the native template parser provides.
        const bool raw = seeds[i].r != p0 || seeds[i].s != 0 ||
                         (exclusions && (!cache.projection_enabled() || cache.epsilon_free())) ||
                         v.mask_tokenizer || v.mask_determinized_tokenizer || c.template_parser;
        if (!raw) {
          if (!admitted) {
            std::optional<RowCandidates> row;
            if (cache.projection_enabled()) row = parser_row_projection_candidates(c, stacks);
            if (row) {
              admitted = std::move(row->terminals);
              admitted_exact = row->exact;
            } else {
              // The stacks' memo when there is one: the walk's parser cache
              // asks it the same question.
              admitted = parser_admission_with_root_memo(c, stacks, memo.get());
            }
            if (c.ignore_terminal && *c.ignore_terminal < admitted->len()) admitted->set(*c.ignore_terminal);
          }
          if (admitted->count_ones() <= 16) {
            if (const std::optional<std::uint32_t> cfg = cache.config_for_parser_admitted(p0, *admitted)) {
              b.lexer_root = *cfg;
              b.parser_narrowed = admitted_exact;
              b.parser_transparent = admitted_exact && cache.config_matched(*cfg).is_subset(*admitted) &&
                                     cache.config_futures(*cfg).is_subset(*admitted);
              roots.push_back(std::move(b));
              continue;
            }
          }
        }
        b.lexer_root = cache.config_for_raw_start(seeds[i].r);
        roots.push_back(std::move(b));
      }
    }
  }
  assign_direct_residual_terminals(c, roots);
  if (prewalk)
    DiagLine(Channel::Profile, "dynamic_prewalk")
        .kv("generation", state.generation)
        .kv("roots", roots.size())
        .ms("prewalk_ms", std::chrono::steady_clock::now() - t0)
        .emit();

  std::vector<std::uint32_t> scratch;
  std::span<std::uint32_t> scope = mask.first(w);
  if (additive) {
    scratch.assign(w, 0u);
    scope = scratch;
  }
  const WalkOutcome outcome = try_full_walk_mask_in_output_scope(state, v, roots, cache, scope);
  if (const auto* err = std::get_if<std::string>(&outcome)) return *err;
  if (std::holds_alternative<WalkDeclined>(outcome)) return std::string("strict full vocabulary walk unexpectedly declined");
  if (cache.error()) return *cache.error();  // a growth limit: the words are incomplete
  if (additive) {
    for (std::size_t i = 0; i < w; ++i) {
      const std::uint32_t allow = candidates && i < candidates->size() ? (*candidates)[i] : 0xFFFFFFFFu;
      mask[i] |= scratch[i] & allow;
    }
  }
  if (query && !dynamic_mask_cache_key_only() && !dynamic_mask_cache_lookup_only()) {
    bool cheap = false;
    if (walk_clock) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                            *walk_clock);
      cheap = static_cast<std::uint64_t>(us.count()) < dynamic_mask_cache_min_store_us();
    }
    v.cache_mask(query->second.to_owned_state_key(), query->first, mask.first(w), cheap);
  }
  if (profile)
    DiagLine(Channel::Profile, "dynamic_mask")
        .kv("generation", state.generation)
        .kv("roots", roots.size())
        .kv("configs", cache.interned_count())
        .ms("total_ms", std::chrono::steady_clock::now() - t0)
        .emit();
  return std::nullopt;
}

}  // namespace kestrum::dynamic_mask
