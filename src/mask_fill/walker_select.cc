// Walker selection and the generic walk runner. Entry: walker_select.h.
#include "mask_fill/walker_select.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <type_traits>

#include "base/diag.h"
#include "base/env.h"
#include "constraint/commit_scan.h"
#include "constraint/mask_fill.h"
#include "dynamic_mask/engine_switches.h"
#include "mask_fill/initial_prune_guard.h"
#include "dense_walk/subset_walk.h"
#include "dense_walk/dense_master_scope.h"
#include "dense_walk/dense_walk_driver.h"
#include "dynamic_mask/hot_scalar_edges.h"
#include "dynamic_mask/thread_scratch.h"
#include "dense_walk/lazy_union_walk.h"
#include "dynamic_mask/master_route.h"
#include "dynamic_mask/walk_driver.h"
#include "dynamic_mask/word_route.h"

namespace kestrum::dynamic_mask {

namespace {

std::atomic<std::uint64_t> g_range_walks{0}, g_probe_skips{0}, g_probe_dead_edges{0};

// Adds a walk's mode work to the process counts (untouched when none).
void note_generic_walk_modes(const WalkStats& s) {
  if (s.root_ranges != 0) g_range_walks.fetch_add(1, std::memory_order_relaxed);
  if (s.probe_skips != 0) g_probe_skips.fetch_add(s.probe_skips, std::memory_order_relaxed);
  if (s.probe_dead_edges != 0) g_probe_dead_edges.fetch_add(s.probe_dead_edges, std::memory_order_relaxed);
}

// The lexer state of a single root that may start a direct first-match
// coordinate: no pending exclusions, no mask tokenizer, an exact state that
// is its own walk state and is where the root's lexer coordinate stands,
// and no epsilon moves there.
template <class Table>
std::optional<std::uint32_t> direct_root_state(const mask_vocab::DynamicMaskVocab& vocab,
                                               const DynamicBranches& roots, Table& table,
                                               const tokenizer::Tokenizer& tok) {
  if (roots.size() != 1) return std::nullopt;
  const DynamicBranch& r = roots[0];
  if (r.exclusions || vocab.mask_tokenizer || vocab.mask_determinized_tokenizer || !r.origin_state)
    return std::nullopt;
  const std::uint32_t e = *r.origin_state;
  if ((e >= tok.num_states() && !tok.state_is_virtual_runtime(e)) || vocab.mask_walk_state(e) != e ||
      tok.state_has_epsilon_transitions(e) || table.root_state(e) != r.lexer_root)
    return std::nullopt;
  return e;
}

// The virtual residual coordinate of a single root (word_route.h): its
// state finalises nothing, belongs to the residual runtime of terminal t
// (not the ignore terminal), can complete t and nothing else, the root's
// stacks admit t, and the runtime gives the state a coordinate. Tried
// before the physical lane; no switch.
template <class Table>
std::optional<VirtualDirectRoot> virtual_direct_root(const constraint::Constraint& c,
                                                     const mask_vocab::DynamicMaskVocab& vocab,
                                                     const DynamicBranches& roots, Table& table,
                                                     FullWalkParserCache& parsers, std::uint32_t entry) {
  const tokenizer::Tokenizer& tok = *c.tokenizer;
  // Without residual runtimes no state has one; asked first so that the
  // common fill pays one test.
  if (tok.virtual_residuals.empty() || roots.size() != 1 || !roots[0].origin_state) return std::nullopt;
  const std::optional<std::uint32_t> t = tok.virtual_residual_terminal_for_state(*roots[0].origin_state);
  if (!t) return std::nullopt;
  const std::optional<std::uint32_t> e = direct_root_state(vocab, roots, table, tok);
  if (!e || !tok.matched_terminals_slice(*e).empty() || (c.ignore_terminal && *c.ignore_terminal == *t))
    return std::nullopt;
  const BitSet& futures = tok.possible_future_terminals(*e);
  if (futures.count_ones() != 1 || !futures.contains(*t) || !parsers.admitted(entry).contains(*t)) return std::nullopt;
  const auto coordinate = tok.virtual_residual_direct_coordinate(*e);
  if (!coordinate) return std::nullopt;
  return VirtualDirectRoot{*coordinate, *t};
}

// The physical direct lane of a single-root walk (direct_residual.h), when
// the root qualifies and has no virtual residual coordinate: besides the
// direct root state, no ignore terminal, stacks that admit exactly one
// terminal and decide token ends by that set, and a residual coordinate of
// that terminal at the state.
template <class Table>
std::optional<DirectLaneStart> physical_direct_lane(const constraint::Constraint& c,
                                                    const mask_vocab::DynamicMaskVocab& vocab,
                                                    const DynamicBranches& roots, Table& table,
                                                    FullWalkParserCache& parsers, std::uint32_t entry) {
  if (!physical_first_match_direct_enabled() || c.ignore_terminal || !parsers.boundary_by_admission())
    return std::nullopt;
  const tokenizer::Tokenizer& tok = *c.tokenizer;
  const std::optional<std::uint32_t> e = direct_root_state(vocab, roots, table, tok);
  if (!e || *e >= tok.num_states()) return std::nullopt;
  const BitSet& admitted = parsers.admitted(entry);
  if (admitted.count_ones() != 1) return std::nullopt;
  const std::uint32_t t = static_cast<std::uint32_t>(*admitted.iter_ones().begin());
  const auto p = tokenizer::terminal_residual_direct_coordinate(tok, *e, t);
  if (!p) return std::nullopt;
  return DirectLaneStart{&tok, *p, t, entry};
}

// The hot-scalar gate: a single bare root over the configuration table,
// with no direct lane, direct output and the lane switched on, walks as
// the hot-scalar lane (hot_scalar_edges.h) when its root is narrowed to
// what its stacks admit or the scalar-conditioned check is off (the
// budget none, neither check switch set), or when this thread forces the
// gate open. The lane's stats, or none: the walk runs.
template <class Table>
std::optional<WalkStats> hot_scalar_gate(const constraint::ConstraintState& state,
                                         const mask_vocab::DynamicMaskVocab& vocab, const DynamicBranches& roots,
                                         const BranchList& branches, Table& table, FullWalkParserCache& parsers,
                                         std::uint32_t restart, bool direct_lane, bool adaptive, bool count_work,
                                         std::span<std::uint32_t> out) {
  constexpr bool kConfigTable = std::is_same_v<Table, FullWalkConfigTransitions>;
  const HotScalarGate choice = hot_scalar_gate_choice();
  bool eligible = false;
  if constexpr (kConfigTable) {
    const bool unconditioned =
        !config_scalar_conditioned() && !config_scalar_conditioned_dead_skip() && !config_scalar_conditioned_budget();
    eligible = choice != HotScalarGate::Off && roots.size() == 1 && branches.size() == 1 &&
               branches[0].guard.empty() && !direct_lane && !adaptive && hot_scalar_cache_enabled() && !count_work &&
               (choice == HotScalarGate::Forced || roots[0].parser_narrowed || unconditioned);
  }
  if (dynamic_mask_profile_enabled(state.generation)) {
    // A hot-scalar code is never a walk coordinate: a root is never hot.
    std::string exact_raw = "None";
    if (!roots.empty()) {
      if constexpr (kConfigTable) {
        if (table.is_raw(roots[0].lexer_root))
          exact_raw = "Some(" + std::to_string(roots[0].lexer_root & ~kRawConfigTag) + ")";
      } else {
        exact_raw = "Some(" + std::to_string(roots[0].lexer_root) + ")";
      }
    }
    DiagLine(Channel::Profile, "hot_scalar_gate")
        .kv("generation", state.generation)
        .kv("eligible", eligible)
        .kv("all_consume", vocab.trie->full_walk_ops.size() == vocab.trie->edge_bytes.size())
        .kv("root_config", roots.empty() ? 0xFFFFFFFFu : roots[0].lexer_root)
        .kv("exact_raw", exact_raw)
        .kv("hot_id", "None")
        .emit();
  }
  if constexpr (kConfigTable) {
    if (!eligible) return std::nullopt;
    const constraint::Constraint& c = state.constraint();
    HotScalarCacheHandle hot(fill_scan_lexer(vocab, c), state.generation, hot_scalar_persist_enabled());
    const bool stable_only = hot.persistent();
    WalkStats stats;
    hot_scalar_edges(
        table, parsers, vocab, branches[0], restart, hot.get(),
        [&](std::uint32_t x) { return !stable_only || table.stable_coordinate(x); },
        hot_scalar_checks_for(state.generation), out, stats);
    return stats;
  }
  return std::nullopt;
}

// The probe and root-walk modes of a generic walk of `state` from `roots`
// over `Table`. Over the configuration table the probe belongs to the
// hot-scalar lane, which checks where a step leaves its hot cells; the
// walk itself does not probe.
template <class Table>
GenericWalkModes generic_walk_modes(const constraint::ConstraintState& state, const DynamicBranches& roots) {
  GenericWalkModes m;
  if constexpr (!std::is_same_v<Table, FullWalkConfigTransitions>) m.probes = prefix_probe_settings_for(state.generation);
  m.root_transparent = roots.size() == 1 && roots[0].parser_transparent;
  m.force_root_ranges = single_byte_root_walk_choice() == SingleByteRootWalk::Forced;
  m.single_byte_root_walk = single_byte_root_walk_enabled();  // the thread's choice first, then the switch
  return m;
}

// Runs the generic driver over one table: the roots become walk branches
// (their stacks parser-cache entries, their exclusions prune guards).
template <class Table>
WalkOutcome run_generic_walk(const constraint::ConstraintState& state, const mask_vocab::DynamicMaskVocab& vocab,
                             const DynamicBranches& roots, Table& table, std::span<std::uint32_t> out,
                             std::size_t dense_width = 0, bool seek_master = true,
                             std::optional<std::span<const std::uint32_t>> settled = std::nullopt) {
  const constraint::Constraint& c = state.constraint();
  ThreadScratch<FullWalkParserCache> parsers_lease;
  FullWalkParserCache& parsers = parsers_lease.get();
  parsers.reset(c);
  const BranchList branches = seed_walk_branches(roots, parsers, table);
  const std::uint32_t restart = table.root_state(vocab.mask_walk_state(constraint::initial_lexer_state(c)));
  // Work counters of the generic walk and their line.
  const bool count_work = config_transitions_profile_enabled();
  // The direct first-match coordinate of a single root: virtual, else the
  // physical lane.
  std::optional<VirtualDirectRoot> virtual_root;
  std::optional<DirectLaneStart> lane;
  if (dense_width == 0 && !branches.empty()) {
    virtual_root = virtual_direct_root(c, vocab, roots, table, parsers, branches[0].parser);
    // TODO: walk a virtual coordinate as a direct lane once residual runtimes
    // can step one; until then the root walks as an ordinary branch.
    if (!virtual_root) lane = physical_direct_lane(c, vocab, roots, table, parsers, branches[0].parser);
  }
  // A dense walk looks for a master too; under one, the master trie is
  // walked instead of the vocabulary trie, without the lazy union road and
  // the hot lanes, by the dense kernels or by the generic driver
  // (dense_master_scope.h). The word route may then replace the walked
  // trie by the word slice's.
  std::optional<MasterTrieWalk> master;
  if (!branches.empty() && seek_master)
    master = dense_width == 0 ? master_route_for_walk(state, vocab, roots, branches, parsers, table)
                              : full_walk_dense::dense_master_scope(state, vocab, roots, branches, parsers, table);
  const std::optional<MasterProof> proof = master ? std::optional<MasterProof>(master->proof) : std::nullopt;
  std::optional<MasterTrieWalk> word;
  if (virtual_root) {
    word = word_route_for_walk(state, vocab, *virtual_root, proof);
  } else if (word_route_choice() == WordRoute::Forced && dense_width == 0 && roots.size() == 1) {
    word = forced_word_route_walk(state, vocab, proof);
  }
  if (word) master = word;
  const bool dense_master = master && dense_width != 0 && full_walk_dense::dense_master_in_kernels(*master);
  // The adaptive output mode: on a grammar-quotiented vocabulary, without
  // an ignore terminal or pending exclusions.
  const bool adaptive = vocab.grammar_quotiented && !c.ignore_terminal &&
                        std::none_of(roots.begin(), roots.end(), [](const DynamicBranch& r) { return r.exclusions; });
  // The hot-scalar lane has no master input.
  std::optional<WalkStats> hot;
  if (!master)
    hot = hot_scalar_gate(state, vocab, roots, branches, table, parsers, restart, lane.has_value(), adaptive,
                          count_work, out);
  // Several lexer states over one parser entry may walk as one state of
  // the vocabulary's lazy union table (lazy_union_walk.h).
  std::optional<WalkStats> lazy;
  if constexpr (std::is_same_v<Table, FullWalkFlat16>)
    if (!hot && !master && dense_width != 0)
      lazy = try_lazy_union_flat16_walk(state, vocab, branches, parsers, table, restart, out);
  const WalkStats stats =
      hot                           ? *hot
      : lazy                        ? *lazy
      : dense_width != 0 && (!master || dense_master)
          ? full_walk_dense::try_dense_full_walk(table, parsers, vocab, branches, restart,
                                                 full_walk_acceleration_enabled(), dense_width, out, state.generation,
                                                 settled, dense_master ? &*master : nullptr)
                         : try_full_walk_mask_with_table(table, parsers, vocab, branches, restart, out, count_work,
                                                         lane ? &*lane : nullptr, adaptive, master ? &*master : nullptr,
                                                         generic_walk_modes<Table>(state, roots));
  if (!hot && !lazy && dense_width == 0) note_generic_walk_modes(stats);
  if (count_work) {
    const FullWalkParserCache::Counters& pc = parsers.counters();
    DiagLine(Channel::Profile, "walk_parser_cache")
        .kv("walker", dense_width != 0 ? "dense" : "generic")
        .kv("advance_calls", pc.advance_calls)
        .kv("advance_misses", pc.advance_misses)
        .kv("merges", pc.merges)
        .kv("admission_misses", pc.admission_misses)
        .kv("admission_unions", pc.admission_unions)
        .kv("row_answers", pc.row_answers)
        .kv("no_action", pc.no_action)
        .kv("boundary_by_advance", pc.boundary_by_advance)
        .kv("boundary_by_parts", pc.boundary_by_parts)
        .kv("boundary_calls", pc.boundary_calls)
        .kv("boundary_hits", pc.boundary_hits)
        .kv("entries", parsers.size())
        .emit();
  }
  if (count_work && dense_width == 0 && adaptive)
    DiagLine(Channel::Profile, "generic_adaptive_output")
        .kv("generation", state.generation)
        .kv("positive_work", stats.positive_work)
        .kv("negative_work", stats.negative_work)
        .emit();
  if (count_work && dense_width == 0) {
    const FullWalkParserCache::Counters& pc = parsers.counters();
    DiagLine(Channel::Profile, "generic_walk_work")
        .kv("byte_ops", stats.byte_ops)
        .kv("scalar_byte_ops", stats.scalar_byte_ops)
        .kv("two_byte_ops", stats.two_byte_ops)
        .kv("multi_byte_ops", stats.multi_byte_ops)
        .kv("dead_byte_ops", stats.dead_byte_ops)
        .kv("token_endpoints", stats.token_ends)
        .kv("allowed_endpoints", stats.allowed_token_ends)
        .kv("blocked_endpoints", stats.blocked_endpoints)
        .kv("blocked_dead_endpoints", stats.blocked_dead_endpoints)
        .kv("blocked_original_tokens", stats.blocked_original_tokens)
        .kv("dead_subtree_original_tokens", stats.dead_subtree_original_tokens)
        .kv("admitted_subtree_original_tokens", 0)
        .kv("boundary_calls", pc.boundary_calls)
        .kv("boundary_hits", pc.boundary_hits)
        .kv("boundary_misses", pc.boundary_calls - pc.boundary_hits)
        .kv("admitted_builds", pc.admission_misses)
        .kv("parser_nodes", parsers.size())
        .kv("first_match_direct_bytes", stats.first_match_direct_bytes)
        .kv("first_match_direct_finalizers", stats.first_match_direct_finalizers)
        .kv("first_match_direct_endpoints", stats.first_match_direct_endpoints)
        .emit();
  }
  if (dynamic_mask_profile_enabled(state.generation))
    DiagLine(Channel::Profile, "dynamic_full_walk")
        .kv("generation", state.generation)
        .kv("roots", roots.size())
        .kv("ops", stats.ops)
        .kv("skipped_subtrees", stats.skipped_subtrees)
        .kv("token_endpoints", stats.token_ends)
        .kv("allowed_endpoints", stats.allowed_token_ends)
        .kv("max_branches", stats.max_branches)
        .kv("parser_nodes", parsers.size())
        .emit();
  finish_walk_output(state, out);
  return WalkHandled{};
}

// Trie depth bounds up to 254 take the dense walk unless its switch or
// this thread's walker choice keeps the generic walk.
bool dense_walk_chosen(const mask_vocab::DynamicMaskVocab& vocab) {
  const FlatWalker choice = flat_walker_choice();
  return vocab.trie->full_walk_max_parent_depth <= 254 && choice != FlatWalker::Generic &&
         (choice != FlatWalker::Selected || dense_full_walk_enabled());
}

template <class Cell, class Tables>
WalkOutcome run_flat_walk(const constraint::ConstraintState& state, const mask_vocab::DynamicMaskVocab& vocab,
                          const DynamicBranches& roots, DynamicNfaScanCache& cache, const Tables& t,
                          std::span<std::uint32_t> out) {
  FullWalkFlat<Cell> table(*t.transitions, *t.finalizer_code, *t.single_finalizer_continues, cache.tokenizer(),
                           vocab.mask_walk_state(state.constraint().tokenizer_start_state()));
  const bool dense = dense_walk_chosen(vocab);
  return run_generic_walk(state, vocab, roots, table, out, dense ? t.transitions->size() / 256 : 0);
}

// Lexers with epsilon moves whose start state dispatches to fixed roots:
// the dense walk over the cached subset table of the roots, unless its
// switch is set or a root has no place in the table (declined: none).
std::optional<WalkOutcome> try_scalar_dispatch(const constraint::ConstraintState& state,
                                               const mask_vocab::DynamicMaskVocab& vocab,
                                               const DynamicBranches& roots, DynamicNfaScanCache& cache,
                                               std::span<std::uint32_t> out,
                                               std::optional<std::span<const std::uint32_t>> settled) {
  if (cache.epsilon_free() || !scalar_dispatch_full_walk_enabled() || !dense_walk_chosen(vocab)) return std::nullopt;
  ScalarDispatchResult r = plan_scalar_dispatch(state, vocab, roots, cache);
  if (auto* err = std::get_if<std::string>(&r)) return WalkOutcome(std::move(*err));
  const auto* plan = std::get_if<ScalarDispatchPlan>(&r);
  if (plan == nullptr) {
    // Without a flat 16-bit table, a cached subset table for the roots or
    // a plan over it, the vocabulary's shared lazy union table serves
    // (unless it is switched off).
    const bool profile = dynamic_mask_profile_enabled(state.generation);
    if (profile && std::holds_alternative<ScalarDispatchDeclined>(r))
      DiagLine(Channel::Profile, "scalar_dispatch").append(" walk_declined").emit();
    WalkOutcome d = try_lazy_union_dispatch_walk(state, vocab, roots, cache, out, settled);
    if (std::holds_alternative<WalkDeclined>(d)) return std::nullopt;
    if (profile) DiagLine(Channel::Profile, "scalar_dispatch").append(" cache=lazy_walk_success").emit();
    return d;
  }
  WalkOutcome w = run_generic_walk(state, vocab, plan->roots, plan->table, out, plan->table.state_count(),
                                   plan->seek_master, settled);
  if (dynamic_mask_profile_enabled(state.generation))
    DiagLine(Channel::Profile, "scalar_dispatch").append(" walk=success").emit();
  return w;
}

struct GuardedWords {
  std::vector<std::uint32_t> all, one, settled;
};

WalkOutcome guarded_path(const constraint::ConstraintState& state, const mask_vocab::DynamicMaskVocab& vocab,
                         const DynamicBranches& roots, DynamicNfaScanCache& cache, std::span<std::uint32_t> out,
                         std::optional<std::span<const std::uint32_t>> settled) {
  // Read once per process: this runs on every guarded fill.
  const std::optional<std::uint64_t>& diag_generation = KESTRUM_ENV_ONCE([] {
    const std::optional<std::string> raw = env_raw("KESTRUM_DIAG_GUARDED_ROOT_GENERATION");
    return raw ? parse_unsigned_decimal(*raw) : std::optional<std::uint64_t>{};
  }());
  const bool diag = diag_generation && *diag_generation == state.generation;
  if (diag) {
    for (std::size_t i = 0; i < roots.size(); ++i) {
      const DynamicBranch& r = roots[i];
      std::string memories = "[";
      if (r.exclusions)
        for (std::size_t k = 0; k < r.exclusions->size(); ++k) {
          const ExclusionTriple& x = (*r.exclusions)[k];
          memories += (k ? ", (" : "(") + std::to_string(x[0]) + ", " + std::to_string(x[1]) + ", " +
                      std::to_string(x[2]) + ")";
        }
      memories += "]";
      DiagLine(Channel::Profile, "guarded_root")
          .kv("generation", state.generation)
          .kv("index", i)
          .kv("config", r.lexer_root)
          .kv("exact", r.origin_state ? "Some(" + std::to_string(*r.origin_state) + ")" : std::string("None"))
          .kv("gss", reinterpret_cast<std::uintptr_t>(r.stacks.root.id()))
          .kv("filtered", r.parser_narrowed)
          .kv("transparent", r.parser_transparent)
          .kv("memories", memories)
          .emit();
    }
  }
  // The union and the one-root words, in the thread's reusable storage.
  ThreadScratch<GuardedWords> words;
  std::vector<std::uint32_t>& u = words->all;
  std::vector<std::uint32_t>& o = words->one;
  std::vector<std::uint32_t>& t = words->settled;
  u.assign(out.size(), 0u);
  o.assign(out.size(), 0u);
  // A root's walk need not compute the tokens an earlier root allowed, the
  // tokens its own exclusions block and the caller's settled tokens: their
  // bits are overwritten or cleared below. Handed on only when they are at
  // least a quarter of the mask (else the walk's checks cost more than they
  // save) and the accelerations are on.
  const bool accelerate = full_walk_acceleration_enabled();
  if (accelerate) t.assign(out.size(), 0u);
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const DynamicBranch& r = roots[i];
    std::fill(o.begin(), o.end(), 0u);
    auto blocked = blocked_output_mask(r.exclusions, state.constraint(), out.size());
    if (auto* err = std::get_if<std::string>(&blocked)) return *err;
    DynamicBranches one;
    one.push_back(r);
    one.back().exclusions.reset();
    std::optional<std::span<const std::uint32_t>> scope = settled;
    if (accelerate && !r.parser_transparent) {
      const auto* b = std::get_if<mask_vocab::SharedU32s>(&blocked);
      std::uint64_t bits = 0;
      for (std::size_t k = 0; k < t.size(); ++k) {
        t[k] = u[k] | (b && k < (*b)->size() ? (**b)[k] : 0u) | (settled && k < settled->size() ? (*settled)[k] : 0u);
        bits += static_cast<std::uint64_t>(__builtin_popcount(t[k]));
      }
      scope = bits >= 8 * std::uint64_t{t.size()} ? std::optional<std::span<const std::uint32_t>>(t) : std::nullopt;
    }
    WalkOutcome w = try_full_walk_mask_in_output_scope(state, vocab, one, cache, o, scope);
    if (!std::holds_alternative<WalkHandled>(w)) return w;
    if (auto* b = std::get_if<mask_vocab::SharedU32s>(&blocked))
      for (std::size_t k = 0; k < std::min((*b)->size(), o.size()); ++k) o[k] &= ~(**b)[k];
    if (diag) {
      std::uint64_t allowed = 0, previous = 0, fresh = 0;
      for (std::size_t k = 0; k < o.size(); ++k) {
        allowed += static_cast<std::uint64_t>(__builtin_popcount(o[k]));
        previous += static_cast<std::uint64_t>(__builtin_popcount(u[k]));
        fresh += static_cast<std::uint64_t>(__builtin_popcount(o[k] & ~u[k]));
      }
      DiagLine(Channel::Profile, "guarded_root_output")
          .kv("generation", state.generation)
          .kv("index", i)
          .kv("allowed", allowed)
          .kv("previous", previous)
          .kv("new", fresh)
          .emit();
    }
    for (std::size_t k = 0; k < o.size(); ++k) u[k] |= o[k];
  }
  std::copy(u.begin(), u.end(), out.begin());
  return WalkHandled{};
}

}  // namespace

GenericWalkModeCounts generic_walk_mode_counts() {
  return {g_range_walks.load(std::memory_order_relaxed), g_probe_skips.load(std::memory_order_relaxed),
          g_probe_dead_edges.load(std::memory_order_relaxed)};
}

bool joint_initial_guard_walk_enabled(const DynamicBranches& roots, std::uint32_t a) {
  if (roots.size() < 2 || roots.size() > 8 || !full_walk_acceleration_enabled()) return false;
  for (const DynamicBranch& r : roots) {
    if (r.parser_transparent) return false;
    if (r.exclusions) {
      if (r.origin_state && *r.origin_state == a) return false;
    } else if (r.origin_state && *r.origin_state != a) {
      return false;
    }
  }
  return true;
}

WalkOutcome try_full_walk_mask_in_output_scope(const constraint::ConstraintState& state,
                                               const mask_vocab::DynamicMaskVocab& vocab,
                                               const DynamicBranches& roots, DynamicNfaScanCache& cache,
                                               std::span<std::uint32_t> out,
                                               std::optional<std::span<const std::uint32_t>> settled) {
  if (roots.empty()) {
    std::fill(out.begin(), out.end(), 0u);
    finish_walk_output(state, out);
    return WalkHandled{};
  }
  const bool any_exclusions =
      std::any_of(roots.begin(), roots.end(), [](const DynamicBranch& r) { return r.exclusions != nullptr; });
  if (any_exclusions && !joint_initial_guard_walk_enabled(roots, 0))
    return guarded_path(state, vocab, roots, cache, out, settled);
  // Forced on (tests, benchmarks), the lazy union road goes before the
  // subset walk, so that the two can be compared on one state.
  const LazyUnionWalk lazy = lazy_union_walk_choice();
  if (!cache.epsilon_free() && lazy == LazyUnionWalk::On) {
    WalkOutcome d = try_lazy_union_dispatch_walk(state, vocab, roots, cache, out);
    if (!std::holds_alternative<WalkDeclined>(d)) return d;
  }
  if (std::optional<WalkOutcome> w = try_scalar_dispatch(state, vocab, roots, cache, out, settled))
    return std::move(*w);
  if (cache.epsilon_free() && vocab.mask_tokenizer_fast_transitions) {
    if (const auto* t16 = std::get_if<mask_vocab::FullWalkFlat16Tables>(&*vocab.mask_tokenizer_fast_transitions))
      return run_flat_walk<std::uint16_t>(state, vocab, roots, cache, *t16, out);
    const auto& t32 = std::get<mask_vocab::FullWalkFlat32Tables>(*vocab.mask_tokenizer_fast_transitions);
    return run_flat_walk<std::uint32_t>(state, vocab, roots, cache, t32, out);
  }
  // On request the lazy union table also serves lexers with epsilon moves
  // that the scalar dispatch did not take (switched off, or the generic
  // walk chosen).
  if (!cache.epsilon_free() &&
      lazy == LazyUnionWalk::Selected && lazy_union_walk_enabled() && lazy_union_dispatch_enabled()) {
    WalkOutcome d = try_lazy_union_dispatch_walk(state, vocab, roots, cache, out);
    if (!std::holds_alternative<WalkDeclined>(d)) return d;
  }
  FullWalkConfigTransitions table(cache, vocab.mask_walk_state(state.constraint().tokenizer_start_state()));
  WalkOutcome w = run_generic_walk(state, vocab, roots, table, out);
  if (!std::holds_alternative<WalkHandled>(w)) return w;
  if (std::optional<std::string> err = std::move(table).finish()) return *err;
  return w;
}

}  // namespace kestrum::dynamic_mask
