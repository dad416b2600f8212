// Entry: advance_nondeterministically(); the reduction routines
// (reduce_sources_from_isolated, reduce_branches_from_isolated,
// advance_reduce_branch) and try_collapse_small_reduce_fanout are shared
// with the other parser parts.
#include "glr/parser_nondet.h"

#include <chrono>
#include <string>
#include <utility>

#include "base/diag.h"
#include "base/invariant.h"
#include "base/saturating.h"
#include "glr/gss_push_pop.h"
#include "glr/gss_share.h"
#include "glr/gss_single_path.h"
#include "glr/gss_top.h"
#include "glr/parser.h"
#include "glr/parser_det.h"
#include "glr/parser_profile.h"
#include "glr/parser_stack_shift.h"
#include "glr/parser_waves.h"

namespace kestrum::glr {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t ns_since(Clock::time_point a) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - a).count());
}

// Waves allowed before the advance gives up. Every wave performs at least
// one reduction on some stack; without cycles (which the repeat check ends)
// a chain of reductions at one input position is bounded by the deepest
// stack it reaches times the reductions one level can take, at most one
// per state. Reductions can push above the starting depth, but in a table
// that passed the load check (parse_table/glr_table_record.h) by at most
// one level per state: no chain of them lifts the stack forever.
std::uint64_t wave_limit(const parse_table::GLRTable& table, const ParseGss& g) {
  const std::uint64_t deepest = std::uint64_t{g.root.depth()} + table.num_states;
  return saturating_mul(deepest + 2, std::uint64_t{table.num_states} + 2);
}

[[noreturn]] void fail_no_convergence(const parse_table::GLRTable& table, std::uint64_t waves,
                                      std::uint32_t depth, std::uint32_t terminal) {
  fail_internal_invariant("nondeterministic advance did not converge: waves=" +
                          std::to_string(waves) + " states=" + std::to_string(table.num_states) +
                          " depth=" + std::to_string(depth) + " terminal=" +
                          std::to_string(terminal));
}

bool target_reduces(const parse_table::GLRTable& table, std::uint32_t target, std::uint32_t terminal) {
  const parse_table::Action* a = target < table.action.size() ? table.action[target].get(terminal) : nullptr;
  return a != nullptr && a->kind() == parse_table::Action::Kind::Reduce;
}

// One reduction (A, n) on the isolated graph: branches that finished the step
// join the result, the others the next frontier.
void reduce_step(const parse_table::GLRTable& table, const ParseGss& isolated, std::uint32_t nonterminal,
                 std::uint32_t n, std::uint32_t terminal, ParseGss& result, ParseGss& next, AdvanceProfile* prof,
                 std::size_t& joined) {
  for (ReduceBranch& b : reduce_branches_from_isolated(table.goto_, isolated, nonterminal, n)) {
    if (prof) ++prof->n_nondet_reduce_ops;
    // A branch whose goto target does not reduce waits for the next wave,
    // where every branch under one top is shifted over their union in one
    // node: shifting each branch alone and uniting the results costs a deep
    // merge per branch, quadratic on long ambiguous chains. A target that
    // reduces is continued at once, the chain the next waves would
    // otherwise take one reduction at a time.
    if (!target_reduces(table, b.target, terminal)) {
      merge_into(next, push(b.replace ? popn(b.stacks, 1) : b.stacks, b.target));
      if (prof) ++prof->n_nondet_merges;
      continue;
    }
    AdvancedBranch ab = advance_reduce_branch(table, std::move(b.stacks), b.target, b.replace, terminal);
    if (ab.advanced) ++joined;
    merge_into(ab.advanced ? result : next, std::move(ab.stacks));
    if (prof) ++prof->n_nondet_merges;
  }
}

// Applies the action of top state `s` to its isolated stacks.
void handle_top(const parse_table::GLRTable& table, std::uint32_t s, const parse_table::Action& action, ParseGss isolated,
                std::uint32_t terminal, ParseGss& result, ParseGss& next, AdvanceProfile* prof,
                std::size_t& joined) {
  auto merged = [&] {
    if (prof) ++prof->n_nondet_merges;
  };
  switch (action.kind()) {
    case parse_table::Action::Kind::Split:
    case parse_table::Action::Kind::Accept:
    case parse_table::Action::Kind::Skip: {
      // One concrete path resolves these at once (a Split completely); a
      // decline leaves `isolated` as it was.
      const Clock::time_point t0 = prof ? Clock::now() : Clock::time_point{};
      ParseGss copy = isolated;
      const bool done = advance_deterministically(table, copy, terminal);
      if (prof) prof->nondet_det_ns += ns_since(t0);
      if (done) {
        merge_into(result, std::move(copy));
        merged();
        return;
      }
      break;
    }
    default:
      break;
  }
  switch (action.kind()) {
    case parse_table::Action::Kind::Shift: {
      // A plain Shift replaces the top whenever its flag says so; forwarded
      // cells only concern the shift part of a Split.
      const auto& sh = *action.get_if<parse_table::Action::Shift>();
      ParseGss base = sh.replace ? popn(isolated, 1) : std::move(isolated);
      result = absorb_push_same_acc(std::move(result), sh.target, base);
      merged();
      return;
    }
    case parse_table::Action::Kind::StackShifts:
      merge_into(result, apply_stack_shifts(std::move(isolated),
                                            action.get_if<parse_table::Action::StackShifts>()->shifts));
      merged();
      return;
    case parse_table::Action::Kind::GuardedStackShifts: {
      const parse_table::GuardedShiftCellIndex* cell = nullptr;
      if (s < table.guarded_shift_index.size()) {
        const auto& row = table.guarded_shift_index[s];
        if (auto it = row.find(terminal); it != row.end()) cell = &it->second;
      }
      const auto& shifts = action.get_if<parse_table::Action::GuardedStackShifts>()->shifts;
      // A single concrete path is decided on its explicit states.
      if (std::optional<ParseVStack> v = try_virtual_stack(isolated)) {
        merge_into(result, apply_guarded_stack_shifts_from_vstack(std::move(*v), shifts, cell));
      } else {
        merge_into(result, apply_guarded_stack_shifts(std::move(isolated), shifts, cell));
      }
      merged();
      return;
    }
    case parse_table::Action::Kind::ReplaceShifts:
      merge_into(result, apply_replace_shifts(std::move(isolated),
                                              *action.get_if<parse_table::Action::ReplaceShifts>()->targets));
      merged();
      return;
    case parse_table::Action::Kind::Reduce: {
      const auto& r = *action.get_if<parse_table::Action::Reduce>();
      reduce_step(table, isolated, r.nonterminal, r.pop, terminal, result, next, prof, joined);
      return;
    }
    case parse_table::Action::Kind::Split: {
      const auto& sp = *action.get_if<parse_table::Action::Split>();
      if (sp.shift) {
        const bool replace =
            sp.shift->replace && !table.forwarded_shifts.contains({s, terminal});
        ParseGss base = replace ? popn(isolated, 1) : isolated;
        result = absorb_push_same_acc(std::move(result), sp.shift->target, base);
        merged();
      }
      for (const parse_table::Reduction& r : sp.reduces)
        reduce_step(table, isolated, r.nonterminal, r.pop, terminal, result, next, prof, joined);
      return;
    }
    case parse_table::Action::Kind::Skip:
      merge_into(result, std::move(isolated));
      merged();
      return;
    case parse_table::Action::Kind::Accept:
      return;
  }
}


ParseGss nondet_step(const parse_table::GLRTable& table, ParseGss g, std::uint32_t terminal, AdvanceProfile* prof) {
  const std::uint32_t depth = g.root.depth();
  const std::uint64_t limit = wave_limit(table, g);
  ParseGss result;
  ParseGss frontier = std::move(g);
  // Repeat check (Brent): compare each frontier with a checkpoint that moves
  // to the current frontier after 1, 2, 4, ... waves.
  ParseGss checkpoint = frontier;
  std::uint64_t power = 1, since_checkpoint = 0;
  // Stack sets joined into `result`: two or more may spell equal subgraphs
  // in different places, which are then shared before returning. Only the
  // nodes this step built are looked at: the rest was shared before.
  const std::uint64_t mark = lower_birth_mark();
  std::size_t joined = 0;
  auto finish = [&]() -> ParseGss {
    if (joined < 2) return std::move(result);
    LowerShareMemo memo(mark);
    return share_equal_nodes(result, memo);
  };
  for (std::uint64_t wave = 1;; ++wave) {
    // The whole frontier first goes to the wave fast paths.
    if (std::optional<ParseGss> r = try_advance_single_active_pop1_stackshift_wave(table.action, frontier, terminal)) {
      if (prof) {
        ++prof->n_nondet_waves;
        prof->n_nondet_branches += static_cast<std::uint32_t>(frontier.root.children_keys().size());
        ++prof->n_nondet_merges;
        if (prof->trace) {
          AdvanceTraceWave w;
          w.wave_index = prof->n_nondet_waves;
          for (std::uint32_t s : frontier.root.children_keys()) {
            w.frontier_states.push_back(s);
            const parse_table::Action* a = s < table.action.size() ? table.action[s].get(terminal) : nullptr;
            w.branches.push_back(trace_action_summary(table, s, isolate(frontier, std::optional<std::uint32_t>(s)), a));
          }
          prof->trace->nondet_waves.push_back(std::move(w));
        }
      }
      merge_into(result, std::move(*r));
      ++joined;
      return finish();
    }
    if (nondet_wave_specializations_enabled()) {
      if (std::optional<std::pair<ParseGss, GatedWave>> r = try_advance_gated_wave(table, frontier, terminal)) {
        if (prof) {
          const std::size_t tops = frontier.root.children_keys().size();
          ++prof->n_nondet_waves;
          prof->n_nondet_branches += static_cast<std::uint32_t>(tops);
          ++prof->n_nondet_merges;
          switch (r->second) {
            case GatedWave::SingleActivePop1Reduce:
            case GatedWave::ReducePlusStackShift:
              ++prof->n_nondet_reduce_ops;
              break;
            case GatedWave::CommonBaseReduce:
              prof->n_nondet_reduce_ops += static_cast<std::uint32_t>(tops);
              break;
            case GatedWave::MixedTopShiftReduce:
              // One merge per top; one reduction per top with a plain Reduce.
              prof->n_nondet_merges += static_cast<std::uint32_t>(tops - 1);
              for (std::uint32_t s : frontier.root.children_keys()) {
                const parse_table::Action* a = s < table.action.size() ? table.action[s].get(terminal) : nullptr;
                if (a != nullptr && a->kind() == parse_table::Action::Kind::Reduce) ++prof->n_nondet_reduce_ops;
              }
              break;
            default:
              break;
          }
        }
        merge_into(result, std::move(r->first));
        ++joined;
        return finish();
      }
    }
    ParseGss next;
    AdvanceTraceWave* wave_trace = nullptr;
    if (prof) {
      ++prof->n_nondet_waves;
      if (prof->trace) {
        AdvanceTraceWave w;
        w.wave_index = prof->n_nondet_waves;
        for (std::uint32_t s : frontier.root.children_keys()) w.frontier_states.push_back(s);
        prof->trace->nondet_waves.push_back(std::move(w));
        wave_trace = &prof->trace->nondet_waves.back();
      }
    }
    for (std::uint32_t s : frontier.root.children_keys()) {
      const parse_table::Action* a = s < table.action.size() ? table.action[s].get(terminal) : nullptr;
      if (prof) {
        ++prof->n_nondet_branches;
        if (wave_trace)
          wave_trace->branches.push_back(
              trace_action_summary(table, s, isolate(frontier, std::optional<std::uint32_t>(s)), a));
      }
      if (a == nullptr) continue;
      if (prof) ++prof->n_nondet_isolates;
      if (a->kind() != parse_table::Action::Kind::Reduce && a->kind() != parse_table::Action::Kind::Accept) ++joined;
      handle_top(table, s, *a, isolate(frontier, std::optional<std::uint32_t>(s)), terminal, result, next, prof, joined);
    }
    if (is_empty(next)) return finish();
    // Depth first: the common unwinding chains never compare their stacks.
    if (next.root.depth() == checkpoint.root.depth() && next == checkpoint) return finish();
    if (++since_checkpoint == power) {
      checkpoint = next;
      power *= 2;
      since_checkpoint = 0;
    }
    if (wave >= limit) fail_no_convergence(table, wave, depth, terminal);
    frontier = std::move(next);
  }
}

}  // namespace

ParseGss advance_nondeterministically(const parse_table::GLRTable& table, ParseGss g, std::uint32_t terminal) {
  return nondet_step(table, std::move(g), terminal, nullptr);
}

ParseGss advance_nondeterministically_profiled(const parse_table::GLRTable& table, ParseGss g, std::uint32_t terminal,
                                               AdvanceProfile& profile) {
  return nondet_step(table, std::move(g), terminal, &profile);
}

std::optional<ParseGss> try_collapse_small_reduce_fanout(const parse_table::GLRTable& table, const ParseGss& g,
                                                         std::uint32_t terminal) {
  // A single concrete path never fans out: its pop exposes one state.
  if (const auto* i = g.root.as_interface(); i != nullptr && i->lower.is_segment()) return std::nullopt;
  const std::optional<std::uint32_t> s = single_exclusive_top_value(g);
  if (!s || *s >= table.action.size()) return std::nullopt;
  const parse_table::Action* a = table.action[*s].get(terminal);
  const auto* r = a == nullptr ? nullptr : a->get_if<parse_table::Action::Reduce>();
  if (r == nullptr) return std::nullopt;
  // Each branch must come out as one concrete stack for the deterministic
  // advance to take it, and the branches are the distinct states under the
  // pop: read both before popping, which on a wide graph merges everything
  // below. A graph of more than 8 stacks declines even when some of them
  // would die at the goto.
  const StatesAtDepth below = states_at_depth(g, r->pop, 9, kBelowTopBudget);
  if (below.complete && (below.states.size() < 2 || below.states.size() > 8)) return std::nullopt;
  if (!stack_count_bounded(g, 8, kBelowTopBudget)) return std::nullopt;
  ReduceBranches branches = reduce_branches_from_isolated(table.goto_, g, r->nonterminal, r->pop);
  if (branches.size() < 2 || branches.size() > 8) return std::nullopt;
  std::optional<ParseGss> first;
  for (ReduceBranch& b : branches) {
    AdvancedBranch ab = advance_reduce_branch(table, std::move(b.stacks), b.target, b.replace, terminal);
    if (!ab.advanced || is_empty(ab.stacks)) return std::nullopt;
    if (!first) {
      first = std::move(ab.stacks);
    } else if (!(ab.stacks == *first)) {
      return std::nullopt;
    }
  }
  return first;
}

ReduceSources reduce_sources_from_isolated(const ParseGss& g, std::uint32_t n) {
  ReduceSources out;
  ParseGss popped = popn(g, n);
  if (is_empty(popped)) return out;
  if (auto t = single_top_value(popped)) {
    out.emplace_back(*t, isolate(popped, t));
    return out;
  }
  for (std::uint32_t q : popped.root.children_keys())
    out.emplace_back(q, isolate(popped, std::optional<std::uint32_t>(q)));
  return out;
}

ReduceBranches reduce_branches_from_isolated(const std::vector<parse_table::GotoRow>& goto_rows,
                                             const ParseGss& g, std::uint32_t nonterminal,
                                             std::uint32_t n) {
  // A single concrete path pops on its explicit states; when the pop stays
  // on them, the state it exposes decides the one branch (none without a
  // goto entry).
  if (std::optional<ParseVStack> v = try_virtual_stack(g)) {
    if (v->pop(n) == 0) {
      if (const std::optional<std::uint32_t> q = v->top()) {
        ReduceBranches out;
        if (*q < goto_rows.size()) {
          if (const parse_table::GotoEntry* e = goto_rows[*q].get(nonterminal))
            out.push_back(ReduceBranch{std::move(*v).into_gss(), e->target, e->replace});
        }
        return out;
      }
    }
  }
  return parser_nondet_internal::reduce_branches_on_graph(goto_rows, g, nonterminal, n);
}

namespace parser_nondet_internal {

ReduceBranches reduce_branches_on_graph(const std::vector<parse_table::GotoRow>& goto_rows, const ParseGss& g,
                                        std::uint32_t nonterminal, std::uint32_t n) {
  ReduceBranches out;
  for (auto& [q, p] : reduce_sources_from_isolated(g, n)) {
    if (q >= goto_rows.size()) continue;
    if (const parse_table::GotoEntry* e = goto_rows[q].get(nonterminal))
      out.push_back(ReduceBranch{std::move(p), e->target, e->replace});
  }
  return out;
}

}  // namespace parser_nondet_internal

AdvancedBranch advance_reduce_branch(const parse_table::GLRTable& table, ParseGss g, std::uint32_t target,
                                     bool replace, std::uint32_t terminal) {
  if (std::optional<ParseVStack> v = try_virtual_stack(g)) {
    g = ParseGss();
    if (replace) {
      v->replace_top(target);
    } else {
      v->push(target);
    }
    RawAdvance r = advance_deterministically_from_vstack_raw(table, std::move(*v), terminal);
    const bool advanced = r.advanced;
    return AdvancedBranch{std::move(r).into_gss(), advanced};
  }
  ParseGss pushed = push(replace ? popn(g, 1) : g, target);
  const bool advanced = advance_deterministically(table, pushed, terminal);
  return AdvancedBranch{std::move(pushed), advanced};
}

}  // namespace kestrum::glr
