// Walker selection and the generic walk runner. Entry: walker_select.h.
#include "dynamic_mask/walker_select.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/diag.h"
#include "base/env.h"
#include "constraint/commit_scan.h"
#include "constraint/mask_fill.h"
#include "dynamic_mask/engine_switches.h"
#include "dynamic_mask/initial_prune_guard.h"
#include "dynamic_mask/dense_walk_driver.h"
#include "dynamic_mask/master_route.h"
#include "dynamic_mask/walk_driver.h"

namespace kestrum::dynamic_mask {

namespace {

// The post-steps every walker applies to its own output.
void finish_output(const constraint::ConstraintState& state, std::span<std::uint32_t> out) {
  update_special_token_mask(state, out);
  constraint::clear_late_grammar_placeholder_mask(state, out, out.size());
}


// The direct lane of a single-root walk (direct_residual.h), when the root
// qualifies: no pending exclusions, no mask tokenizer, an exact state that
// is its own walk state and is where the root's lexer coordinate stands,
// no epsilon moves there, no ignore terminal, stacks that admit exactly one
// terminal and decide token ends by that set, and a residual coordinate of
// that terminal at the state.
template <class Table>
std::optional<DirectLaneStart> physical_direct_lane(const constraint::Constraint& c,
                                                    const mask_vocab::DynamicMaskVocab& vocab,
                                                    const DynamicBranches& roots, Table& table,
                                                    FullWalkParserCache& parsers, std::uint32_t entry) {
  if (!physical_first_match_direct_enabled() || roots.size() != 1) return std::nullopt;
  const DynamicBranch& r = roots[0];
  if (r.exclusions || vocab.mask_tokenizer || vocab.mask_determinized_tokenizer || !r.origin_state ||
      c.ignore_terminal || !parsers.boundary_by_admission())
    return std::nullopt;
  const std::uint32_t e = *r.origin_state;
  const tokenizer::Tokenizer& tok = *c.tokenizer;
  if (e >= tok.num_states() || vocab.mask_walk_state(e) != e || tok.state_has_epsilon_transitions(e) ||
      table.root_state(e) != r.lexer_root)
    return std::nullopt;
  const BitSet& admitted = parsers.admitted(entry);
  if (admitted.count_ones() != 1) return std::nullopt;
  const std::uint32_t t = static_cast<std::uint32_t>(*admitted.iter_ones().begin());
  const auto p = tokenizer::terminal_residual_direct_coordinate(tok, e, t);
  if (!p) return std::nullopt;
  return DirectLaneStart{&tok, *p, t, entry};
}

// Runs the generic driver over one table: the roots become walk branches
// (their stacks parser-cache entries, their exclusions prune guards).
template <class Table>
WalkOutcome run_generic_walk(const constraint::ConstraintState& state, const mask_vocab::DynamicMaskVocab& vocab,
                             const DynamicBranches& roots, Table& table, std::span<std::uint32_t> out,
                             std::size_t dense_width = 0) {
  const constraint::Constraint& c = state.constraint();
  FullWalkParserCache parsers(c);
  BranchList branches;
  std::vector<std::pair<const void*, std::uint32_t>> seen;  // one entry per stack object
  for (const DynamicBranch& r : roots) {
    std::uint32_t entry = kNoParserEntry;
    const void* key = r.stacks.root.id();
    for (const auto& [k, e] : seen)
      if (k == key) entry = e;
    if (entry == kNoParserEntry) {
      entry = parsers.push_stacks(r.stacks, r.memo);
      seen.emplace_back(key, entry);
    }
    FullWalkBranch b{r.lexer_root, entry, {}};
    if (r.exclusions)
      for (const ExclusionTriple& x : *r.exclusions) b.guard.push_back(PruneMemory{table.root_state(x[0]), x[2]});
    branches.push_back(std::move(b));
  }
  const std::uint32_t restart = table.root_state(vocab.mask_walk_state(constraint::initial_lexer_state(c)));
  // Work counters of the generic walk and their line.
  const bool count_work = config_transitions_profile_enabled();
  std::optional<DirectLaneStart> lane;
  if (dense_width == 0 && !branches.empty())
    lane = physical_direct_lane(c, vocab, roots, table, parsers, branches[0].parser);
  std::optional<MasterTrieWalk> master;
  if (dense_width == 0 && !branches.empty())
    master = master_route_for_walk(state, vocab, roots, branches, parsers, table);
  // The adaptive output mode: on a grammar-quotiented vocabulary, without
  // an ignore terminal or pending exclusions.
  const bool adaptive = vocab.grammar_quotiented && !c.ignore_terminal &&
                        std::none_of(roots.begin(), roots.end(), [](const DynamicBranch& r) { return r.exclusions; });
  const WalkStats stats =
      dense_width != 0 ? full_walk_dense::try_dense_full_walk(table, parsers, vocab, branches, restart,
                                                              full_walk_acceleration_enabled(), dense_width, out)
            : try_full_walk_mask_with_table(table, parsers, vocab, branches, restart, out, count_work,
                                            lane ? &*lane : nullptr, adaptive, master ? &*master : nullptr);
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
  finish_output(state, out);
  return WalkHandled{};
}

template <class Cell, class Tables>
WalkOutcome run_flat_walk(const constraint::ConstraintState& state, const mask_vocab::DynamicMaskVocab& vocab,
                          const DynamicBranches& roots, DynamicNfaScanCache& cache, const Tables& t,
                          std::span<std::uint32_t> out) {
  FullWalkFlat<Cell> table(*t.transitions, *t.finalizer_code, *t.single_finalizer_continues, cache.tokenizer(),
                           vocab.mask_walk_state(state.constraint().tokenizer_start_state()));
  // Trie depth bounds up to 254 take the dense walk unless its switch or
  // this thread's walker choice keeps the generic walk.
  const FlatWalker choice = flat_walker_choice();
  const bool dense = vocab.trie->full_walk_max_parent_depth <= 254 && choice != FlatWalker::Generic &&
                     (choice != FlatWalker::Selected || dense_full_walk_enabled());
  return run_generic_walk(state, vocab, roots, table, out, dense ? t.transitions->size() / 256 : 0);
}

WalkOutcome guarded_path(const constraint::ConstraintState& state, const mask_vocab::DynamicMaskVocab& vocab,
                         const DynamicBranches& roots, DynamicNfaScanCache& cache, std::span<std::uint32_t> out) {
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
  std::vector<std::uint32_t> u(out.size(), 0u), o(out.size(), 0u);
  // No walker here takes a settled set (only the scalar-dispatch walker
  // would), so none is computed.
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const DynamicBranch& r = roots[i];
    std::fill(o.begin(), o.end(), 0u);
    auto blocked = blocked_output_mask(r.exclusions, state.constraint(), out.size());
    if (auto* err = std::get_if<std::string>(&blocked)) return *err;
    DynamicBranches one;
    one.push_back(r);
    one.back().exclusions.reset();
    WalkOutcome w = try_full_walk_mask_in_output_scope(state, vocab, one, cache, o);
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
                                               std::span<std::uint32_t> out) {
  if (roots.empty()) {
    std::fill(out.begin(), out.end(), 0u);
    finish_output(state, out);
    return WalkHandled{};
  }
  const bool any_exclusions =
      std::any_of(roots.begin(), roots.end(), [](const DynamicBranch& r) { return r.exclusions != nullptr; });
  if (any_exclusions && !joint_initial_guard_walk_enabled(roots, 0))
    return guarded_path(state, vocab, roots, cache, out);
  // TODO: a scalar-dispatch walker over cached subset tables (lexers with
  // epsilon moves, trie depth <= 254, unless
  // KESTRUM_DISABLE_SCALAR_DISPATCH_FULL_WALK); until it exists the
  // configuration walk below serves.
  if (cache.epsilon_free() && vocab.mask_tokenizer_fast_transitions) {
    if (const auto* t16 = std::get_if<mask_vocab::FullWalkFlat16Tables>(&*vocab.mask_tokenizer_fast_transitions))
      return run_flat_walk<std::uint16_t>(state, vocab, roots, cache, *t16, out);
    const auto& t32 = std::get<mask_vocab::FullWalkFlat32Tables>(*vocab.mask_tokenizer_fast_transitions);
    return run_flat_walk<std::uint32_t>(state, vocab, roots, cache, t32, out);
  }
  FullWalkConfigTransitions table(cache, vocab.mask_walk_state(state.constraint().tokenizer_start_state()));
  WalkOutcome w = run_generic_walk(state, vocab, roots, table, out);
  if (!std::holds_alternative<WalkHandled>(w)) return w;
  if (std::optional<std::string> err = std::move(table).finish()) return *err;
  return w;
}

}  // namespace kestrum::dynamic_mask
