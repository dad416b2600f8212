// The unit-reduction inlining pass and its one-cell rewrites.
#include "table_optimize/unit_inline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"

namespace kestrum::table_optimize {

using parse_table::Action;
using parse_table::GLRTable;
using parse_table::GlrTableConstruction;
using parse_table::GotoEntry;
using parse_table::GotoRow;
using parse_table::PendingAction;
using parse_table::Reduction;
using parse_table::kEofTerminal;
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxUnitChain = 256;

bool excluded(const BitSet& except, std::uint32_t terminal) {
  return terminal < except.len() && except.contains(terminal);
}

bool is_candidate(const Action& a) {
  if (a.kind() == Action::Kind::Reduce) return true;
  const auto* sp = a.get_if<Action::Split>();
  return sp && !sp->accept && !sp->reduces.empty();
}

bool is_shift_reduce(const Action& a) {
  const auto* sp = a.get_if<Action::Split>();
  return sp && sp->shift && !sp->reduces.empty() && !sp->accept;
}

// 0: Reduce popping 0, 1: popping 1, 2: popping more, 3: Split.
std::size_t cell_kind(const Action& a) {
  if (const auto* r = a.get_if<Action::Reduce>()) return r->pop == 0 ? 0 : r->pop == 1 ? 1 : 2;
  return 3;
}

std::optional<GotoEntry> shift_part(const Action* a) {
  if (a == nullptr) return std::nullopt;
  if (const auto* sh = a->get_if<Action::Shift>()) return GotoEntry{sh->target, sh->replace};
  if (const auto* sp = a->get_if<Action::Split>()) return sp->shift;
  return std::nullopt;
}

bool goto_rows_equal(const GotoRow& a, const GotoRow& b) {
  if (a.size() != b.size()) return false;
  bool same = true;
  a.for_each([&](std::uint32_t nt, const GotoEntry& e) {
    const GotoEntry* o = b.get(nt);
    same = same && o != nullptr && *o == e;
  });
  return same;
}

std::string counts_text(std::span<const std::uint64_t> v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

struct StateTaskResult {
  std::uint32_t state = 0;
  std::vector<std::pair<std::uint32_t, StackInlineAttempt>> attempts;
  StackEffectDependencies deps;
  std::optional<UnitInlineBudget> worker;
};

struct CellUpdate {
  std::uint32_t state = 0, terminal = 0;
  std::optional<Action> set;  // none: remove
};

}  // namespace

// ---- One cell ------------------------------------------------------------------------

std::optional<std::uint32_t> unit_reduce_destination(const GLRTable& t, const StatePredecessors& preds,
                                                     std::uint32_t s, std::uint32_t a) {
  const StateList& below = checked_at(preds, s, "unit inlining: predecessors");
  const GotoRow& own = checked_at(t.goto_, s, "unit inlining: goto rows");
  std::optional<std::uint32_t> dest;
  for (std::uint32_t p : below) {
    const GotoEntry* e = checked_at(t.goto_, p, "unit inlining: goto rows").get(a);
    if (e == nullptr) continue;
    if (e->replace) return std::nullopt;
    if (!dest) {
      if (!goto_rows_equal(checked_at(t.goto_, e->target, "unit inlining: goto rows"), own)) return std::nullopt;
      dest = e->target;
    } else if (e->target != *dest) {
      return std::nullopt;
    }
  }
  return dest;
}

UnitInlineResult try_inline_unit_reductions_for_cell_inner(GLRTable& t, const StatePredecessors& preds,
                                                           std::uint32_t s, std::uint32_t term, const Action& x,
                                                           SubsetStates& subsets, UnitInlinePath& path,
                                                           UnitInlineCell root, UnitInlineDependencies& deps) {
  using R = UnitInlineOutcome;
  UnitInlineBudget& b = *subsets.budget;
  if (!b.charge_stack_effect_visit() || b.aborted()) return {R::Fail, std::nullopt};
  const UnitInlineCell cell{s, term};
  // A unit chain this long is not followed on the program stack.
  if (path.size() >= kMaxUnitChain) return {R::Fail, std::nullopt};
  if (!path.insert(cell).second) return {R::NoChange, std::nullopt};
  PendingAction pending;
  std::vector<Reduction> inputs;
  switch (x.kind()) {
    case Action::Kind::Shift: {
      const auto* sh = x.get_if<Action::Shift>();
      pending.shift = GotoEntry{sh->target, sh->replace};
      break;
    }
    case Action::Kind::Reduce: {
      const auto* r = x.get_if<Action::Reduce>();
      inputs.push_back(Reduction{r->nonterminal, r->pop});
      break;
    }
    case Action::Kind::Split: {
      const auto* sp = x.get_if<Action::Split>();
      pending.shift = sp->shift;
      inputs = sp->reduces;
      pending.accept = sp->accept;
      break;
    }
    case Action::Kind::Accept:
      pending.accept = true;
      break;
    default:
      return {R::NoChange, std::nullopt};  // stays on the path for this root
  }
  struct Leave {
    UnitInlinePath& p;
    UnitInlineCell c;
    ~Leave() { p.erase(c); }
  } leave{path, cell};
  bool changed = false;
  for (const Reduction& red : inputs) {
    const std::optional<std::uint32_t> d = red.pop == 1 ? unit_reduce_destination(t, preds, s, red.nonterminal)
                                                        : std::nullopt;
    if (!d) {
      pending.reduces.push_back(red);
      continue;
    }
    deps.record_read(root, {*d, term});
    const Action* found = checked_at(t.action, *d, "unit inlining: action rows").get(term);
    if (found == nullptr) {
      pending.reduces.push_back(red);
      continue;
    }
    const Action y = *found;
    UnitInlineResult r = try_inline_unit_reductions_for_cell_inner(t, preds, *d, term, y, subsets, path, root, deps);
    if (r.outcome == R::Fail) return {R::Fail, std::nullopt};
    if (r.outcome == R::Replace && !r.action) {
      changed = true;
      continue;
    }
    const Action merged = r.outcome == R::Replace ? *r.action : y;
    if (merge_action_into_pending(pending, merged, t, subsets)) return {R::Fail, std::nullopt};
    changed = true;
  }
  if (!changed) return {R::NoChange, std::nullopt};
  return {R::Replace, std::move(pending).maybe_finish()};
}

bool is_trivial_origin_dependent_one_push(const GLRTable& t, const StatePredecessors& preds, std::uint32_t s,
                                          std::uint32_t term, const Action& x, StackEffectDependencies& deps) {
  const auto* r = x.get_if<Action::Reduce>();
  if (r == nullptr || r->pop != 1) return false;
  const StateList& below = checked_at(preds, s, "unit inlining: predecessors");
  bool found = false;
  for (std::uint32_t p : below) {
    const GotoEntry* e = checked_at(t.goto_, p, "unit inlining: goto rows").get(r->nonterminal);
    if (e == nullptr) continue;
    const std::uint32_t d = e->target;
    const Action* a = checked_at(t.action, d, "unit inlining: action rows").get(term);
    if (a == nullptr) continue;
    deps.push_back({{s, term}, {d, term}});
    bool replaces = false;
    if (const auto* sh = a->get_if<Action::Shift>()) replaces = sh->replace;
    if (const auto* sp = a->get_if<Action::Split>())
      replaces = sp->shift && sp->shift->replace && sp->reduces.empty() && !sp->accept;
    if (!replaces || t.forwarded_shifts.contains({d, term})) return false;
    found = true;
  }
  return found;
}

// ---- The pass ------------------------------------------------------------------------

UnitInlineReport collapse_sr_unit_reductions_with_compatible_gotos_except(GLRTable& t, const BitSet& except) {
  const bool profile = env_present("KESTRUM_PROFILE_COMPILE") || env_present("KESTRUM_PROFILE_COMPILE_SUMMARY");
  const auto journal_start = Clock::now();
  UnitInlineUndo undo(t);
  const double journal_ms = profile ? ms_since(journal_start) : 0.0;
  const auto inner_start = Clock::now();
  UnitInlineBudget budget = UnitInlineBudget::from_env();
  const bool core_merged = t.construction == GlrTableConstruction::ExperimentalCoreMerged;
  const bool completed_work_limit =
      core_merged && env_flag_enabled_by_default("KESTRUM_UNIT_INLINE_COMPLETED_WORK_ABORT");
  const std::uint32_t original = t.num_states;
  SubsetStates subsets = SubsetStates::for_table(t, budget);
  UnitInlineDependencies dependencies;
  std::set<std::uint32_t> changed_states;
  std::optional<StatePredecessors> preds;
  std::optional<std::vector<UnitInlineCell>> worklist;

  for (;;) {
    if (!budget.charge_iteration()) break;
    if (budget.aborted()) break;
    if (!budget.check_time()) break;
    const std::size_t cells_before = budget.cells(), visits_before = budget.stack_effect_visits();
    const bool full = !worklist.has_value();
    auto t0 = Clock::now();
    if (full && !changed_states.empty()) {
      refresh_merged_states_depending_on(t, original, subsets, changed_states);
      if (budget.aborted()) break;
      changed_states.clear();
    }
    const double refresh_ms = profile ? ms_since(t0) : 0.0;
    t0 = Clock::now();
    std::set<UnitInlineCell> filter;
    if (full) {
      preds = build_runtime_state_predecessors(t, original, subsets.origins);
    } else {
      check_invariant(preds.has_value(), "first unit-inlining pass constructs predecessors");
      filter.insert(worklist->begin(), worklist->end());
    }
    const double predecessors_ms = full && profile ? ms_since(t0) : 0.0;
    const std::uint32_t start_states = t.num_states;
    const auto scan_start = Clock::now();

    std::vector<std::uint32_t> candidates;
    if (!full) {
      for (const auto& [s, term] : filter) candidates.push_back(s);
      candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    } else {
      for (std::uint32_t s = 0; s < original; ++s) {
        bool any = false;
        t.action[s].for_each([&](std::uint32_t term, const Action& a) {
          any = any || (!excluded(except, term) && is_candidate(a));
        });
        if (any) candidates.push_back(s);
      }
    }

    // Stack phase: one task per candidate state.
    const auto stack_start = Clock::now();
    const std::size_t state_limit = env_usize("KESTRUM_UNIT_REDUCTION_INLINE_STATE_MAX_STACK_VISITS", 512);
    const std::size_t worker_limit =
        core_merged ? std::min(state_limit, budget.max_stack_effect_visits) : budget.max_stack_effect_visits;
    bool tracker_armed = false;
    std::atomic<std::size_t> tracker{0};
    const std::size_t tracker_limit = budget.max_stack_effect_visits;
    if (completed_work_limit) {
      const std::size_t max = std::numeric_limits<std::size_t>::max();
      const std::size_t per = worker_limit == max ? max : worker_limit + 1;
      const std::size_t estimate =
          candidates.empty() ? 0 : (per > max / candidates.size() ? max : per * candidates.size());
      const std::size_t used = budget.stack_effect_visits();
      const std::size_t remaining = budget.max_stack_effect_visits > used ? budget.max_stack_effect_visits - used : 0;
      if (estimate > remaining && budget.max_stack_effect_visits != max) {
        tracker_armed = true;
        tracker = used;
      }
    }
    std::vector<StateTaskResult> results(candidates.size());
    const GLRTable& view = t;
    tbb::parallel_for(std::size_t{0}, candidates.size(), [&](std::size_t i) {
      StateTaskResult& out = results[i];
      out.state = candidates[i];
      out.worker.emplace(budget.worker_copy(worker_limit));
      if (tracker_armed && tracker.load() > tracker_limit) return;
      StatesAtDepthMemo memo;
      UnitInlineBudget& wb = *out.worker;
      view.action[out.state].for_each([&](std::uint32_t term, const Action& a) {
        if (excluded(except, term) || !is_candidate(a)) return;
        if (!full && !filter.contains({out.state, term})) return;
        StackInlineAttempt attempt;
        if (wb.aborted())
          attempt.outcome = StackInlineOutcome::Unresolved;
        else if (is_trivial_origin_dependent_one_push(view, *preds, out.state, term, a, out.deps))
          attempt.outcome = StackInlineOutcome::TrivialOriginDependentOnePush;
        else
          attempt = try_inline_action_to_stack_shifts_detailed(view, *preds, out.state, term, a, memo, out.deps, wb);
        out.attempts.emplace_back(term, std::move(attempt));
      });
      if (tracker_armed) {
        const std::size_t add = wb.stack_effect_visits();
        std::size_t cur = tracker.load();
        const std::size_t max = std::numeric_limits<std::size_t>::max();
        std::size_t next;
        do {
          next = std::min(add > max - cur ? max : cur + add, tracker_limit + 1);
        } while (!tracker.compare_exchange_weak(cur, next));
      }
    });
    const double stack_phase_ms = profile ? ms_since(stack_start) : 0.0;
    if (tracker_armed && tracker.load() > tracker_limit) {
      std::size_t nonempty = 0;
      for (const StateTaskResult& r : results) {
        budget.add_synthetic_states(r.worker->synthetic_states());
        budget.add_stack_effect_visits(r.worker->stack_effect_visits());
        nonempty += !r.attempts.empty();
      }
      budget.record(UnitInlineAbort::StackEffectVisits);
      if (profile) {
        DiagLine(Channel::Profile, "unit_reduction_completed_abort")
            .kv("candidates", candidates.size())
            .kv("nonempty_results", nonempty)
            .ms("stack_phase_ms", stack_phase_ms)
            .kv("completed_stack_visits", budget.stack_effect_visits())
            .kv("max_stack_visits", budget.max_stack_effect_visits)
            .emit();
      }
      break;
    }

    // Unit phase, in candidate order on this thread.
    const auto unit_start = Clock::now();
    std::uint64_t n_candidates = 0, unit_candidates = 0, stack_resolved = 0, stack_updates = 0, unit_updates = 0,
                  direct_unit_candidates = 0, direct_unit_resolved = 0;
    std::uint64_t kinds[4] = {}, resolved_kinds[4] = {}, outcomes[7] = {};
    std::vector<CellUpdate> updates;
    std::vector<char> is_stack_update;
    bool stop = budget.aborted();
    for (StateTaskResult& r : results) {
      if (stop) break;
      budget.add_synthetic_states(r.worker->synthetic_states());
      budget.add_stack_effect_visits(r.worker->stack_effect_visits());
      if (r.worker->aborted() &&
          !(core_merged && r.worker->reason() == UnitInlineAbort::StackEffectVisits))
        budget.record(r.worker->reason());
      std::vector<std::pair<UnitInlineDependencies::Cell, UnitInlineDependencies::Cell>> reads;
      for (const auto& [reader, read] : r.deps) reads.emplace_back(reader, read);
      dependencies.record_reads(std::move(reads));
      if (budget.aborted()) break;
      const std::uint32_t s = r.state;
      for (auto& [term, attempt] : r.attempts) {
        const Action* current = t.action[s].get(term);
        if (current == nullptr) continue;
        ++n_candidates;
        ++outcomes[static_cast<std::size_t>(attempt.outcome)];
        if (current->kind() != Action::Kind::Reduce && current->kind() != Action::Kind::Split)
          fail_internal_invariant("internal error: entered unreachable code: only stack-inlining candidates are classified");
        const std::size_t kind = cell_kind(*current);
        ++kinds[kind];
        if (is_shift_reduce(*current)) ++unit_candidates;
        if (profile) {
          if (const auto* red = current->get_if<Action::Reduce>();
              red && red->pop == 1 && unit_reduce_destination(t, *preds, s, red->nonterminal)) {
            ++direct_unit_candidates;
            if (attempt.action) ++direct_unit_resolved;
          }
        }
        if (attempt.action) {
          ++stack_resolved;
          ++resolved_kinds[kind];
        }
        if (!budget.charge_cell() || budget.aborted() || !budget.check_time()) {
          stop = true;
          break;
        }
        std::optional<CellUpdate> update;
        bool stack = false;
        if (attempt.action) {
          update = CellUpdate{s, term, std::move(attempt.action)};
          stack = true;
        } else if (is_shift_reduce(*current)) {
          const Action copy = *current;
          UnitInlinePath path;
          UnitInlineResult u =
              try_inline_unit_reductions_for_cell_inner(t, *preds, s, term, copy, subsets, path, {s, term}, dependencies);
          if (u.outcome == UnitInlineOutcome::Replace) update = CellUpdate{s, term, std::move(u.action)};
        }
        if (budget.aborted()) {
          stop = true;
          break;
        }
        if (!update) continue;
        if (update->set && *update->set == *t.action[s].get(term)) continue;
        updates.push_back(std::move(*update));
        is_stack_update.push_back(stack);
        ++(stack ? stack_updates : unit_updates);
      }
    }
    const double unit_phase_ms = profile ? ms_since(unit_start) : 0.0;
    const double scan_ms = profile ? ms_since(scan_start) : 0.0;
    auto iteration_line = [&](double apply_ms, const char* terminal) {
      if (!profile) return;
      DiagLine(Channel::Profile, "unit_reduction_inlining_iteration")
          .kv("iteration", budget.iterations())
          .ms("refresh_ms", refresh_ms)
          .ms("predecessors_ms", predecessors_ms)
          .ms("stack_phase_ms", stack_phase_ms)
          .ms("unit_phase_ms", unit_phase_ms)
          .ms("scan_ms", scan_ms)
          .ms("apply_ms", apply_ms)
          .kv("candidates", n_candidates)
          .kv("unit_candidates", unit_candidates)
          .kv("stack_resolved", stack_resolved)
          .kv("stack_updates", stack_updates)
          .kv("unit_updates", unit_updates)
          .kv("kinds", counts_text(kinds))
          .kv("resolved_kinds", counts_text(resolved_kinds))
          .kv("direct_unit_candidates", direct_unit_candidates)
          .kv("direct_unit_resolved", direct_unit_resolved)
          .kv("outcomes", counts_text(outcomes))
          .kv("scanned_cells", budget.cells() - cells_before)
          .kv("stack_effect_visits", budget.stack_effect_visits() - visits_before)
          .kv("pending_updates", updates.size())
          .kv("terminal", terminal)
          .emit();
    };
    if (updates.empty() || budget.aborted()) {
      iteration_line(0.0, budget.aborted() ? "abort" : "stable");
      break;
    }

    // Apply.
    const auto apply_start = Clock::now();
    bool shift_changed = false;
    std::vector<UnitInlineCell> changed_cells;
    const bool advance_in_use = t.advance.size() == t.num_states;
    for (CellUpdate& u : updates) {
      undo.record_cell(t, u.state, u.terminal);
      const Action* old_ptr = t.action[u.state].get(u.terminal);
      const std::optional<Action> old = old_ptr ? std::optional<Action>(*old_ptr) : std::nullopt;
      if (!u.set) {
        shift_changed = shift_changed || shift_part(old ? &*old : nullptr).has_value();
        t.action[u.state].remove(u.terminal);
        if (advance_in_use) {
          if (u.terminal == kEofTerminal)
            t.advance[u.state].clear(t.num_terminals);
          else if (u.terminal < t.num_terminals)
            t.advance[u.state].clear(u.terminal);
        }
      } else {
        shift_changed = shift_changed || shift_part(old ? &*old : nullptr) != shift_part(&*u.set);
        t.action[u.state].insert(u.terminal, std::move(*u.set));
      }
      changed_states.insert(u.state);
      changed_cells.push_back({u.state, u.terminal});
    }
    if (!shift_changed && t.num_states == start_states && t.num_states == original) {
      worklist = dependencies.worklist_for_changes(changed_cells);
    } else {
      worklist.reset();
      preds.reset();
    }
    iteration_line(profile ? ms_since(apply_start) : 0.0, "continue");
  }

  UnitInlineReport report;
  const UnitInlineAbort reason = budget.reason();
  if (reason != UnitInlineAbort::None) report.reason = std::string(unit_inline_abort_name(reason));
  report.iterations = budget.iterations();
  report.cells = budget.cells();
  report.synthetic_states = budget.synthetic_states();
  report.stack_effect_visits = budget.stack_effect_visits();
  report.elapsed_ms = budget.elapsed_ms();
  report.aborted = reason != UnitInlineAbort::None;
  const double inner_ms = profile ? ms_since(inner_start) : 0.0;
  if (report.aborted)
    std::move(undo).rollback(t);
  else
    report.changed_original_states = undo.changed_original_states();
  if (profile) {
    DiagLine(Channel::Profile, "unit_reduction_inlining")
        .kv("outcome", report.aborted ? "aborted" : "committed")
        .kv("reason", std::string(unit_inline_abort_name(reason)))
        .kv("iterations", report.iterations)
        .kv("cells", report.cells)
        .kv("synthetic_states", report.synthetic_states)
        .kv("stack_effect_visits", report.stack_effect_visits)
        .ms("journal_ms", journal_ms)
        .ms("inner_ms", inner_ms)
        .ms("elapsed_ms", report.elapsed_ms)
        .kv("max_ms", std::to_string(static_cast<std::uint64_t>(budget.max_ms)))
        .kv("max_iterations", budget.max_iterations)
        .kv("max_cells", budget.max_cells)
        .kv("max_synthetic_states", budget.max_synthetic_states)
        .kv("max_stack_effect_visits", budget.max_stack_effect_visits)
        .emit();
  }
  return report;
}

}  // namespace kestrum::table_optimize
