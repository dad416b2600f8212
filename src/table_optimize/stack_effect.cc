// Frames, their three operations, the normal forms, and the symbolic walk
// from a reduce cell to the shifts that end it.
#include "table_optimize/stack_effect.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/env.h"
#include "base/invariant.h"

namespace kestrum::table_optimize {

using parse_table::Action;
using parse_table::GLRTable;
using parse_table::GlrTableConstruction;
using parse_table::GotoEntry;
using parse_table::GotoRow;
using parse_table::GuardedStackShift;
using parse_table::Reduction;
using parse_table::StackShift;
using parse_table::StackShiftGuard;
using parse_table::canonicalize_stack_shifts;
using parse_table::kEofTerminal;
namespace {

// A reduction chain nested deeper than this is not followed (no answer):
// the walk recurses, and a grammar must not be able to exhaust the stack.
constexpr std::uint32_t kMaxEffectNesting = 256;

bool is_candidate(const Action& a) {
  if (a.kind() == Action::Kind::Reduce) return true;
  const auto* sp = a.get_if<Action::Split>();
  return sp && !sp->accept && !sp->reduces.empty();
}

std::optional<StackEffectResult> effects(const GLRTable& t, const StatePredecessors& preds, std::uint32_t origin,
                                         std::uint32_t terminal, std::uint32_t state, const Action& action,
                                         StackEffectFrame frame, StatesAtDepthMemo& memo, StackEffectVisited& visited,
                                         StackEffectDependencies& deps, UnitInlineBudget& budget,
                                         std::uint32_t nesting) {
  if (!budget.charge_stack_effect_visit() || budget.aborted()) return std::nullopt;
  if (nesting > kMaxEffectNesting) return std::nullopt;
  StackEffectVisitKey key{state, terminal, static_cast<std::uint8_t>(action.kind()), frame};
  if (!visited.insert(key).second) return std::nullopt;  // a cycle on this path
  struct Leave {
    StackEffectVisited& v;
    const StackEffectVisitKey& k;
    ~Leave() { v.erase(k); }
  } leave{visited, key};

  StackEffectResult out;
  auto recurse = [&](std::uint32_t s, const Action& a, StackEffectFrame f) -> bool {
    auto r = effects(t, preds, origin, terminal, s, a, std::move(f), memo, visited, deps, budget, nesting + 1);
    if (!r) return false;
    out.effects.insert(out.effects.end(), r->effects.begin(), r->effects.end());
    out.origin_dependent = out.origin_dependent || r->origin_dependent;
    return true;
  };
  switch (action.kind()) {
    case Action::Kind::Shift: {
      const auto* sh = action.get_if<Action::Shift>();
      if (sh->replace && !t.forwarded_shifts.contains({state, terminal}))
        overwrite_top(frame, sh->target);
      else
        frame.pushes.push_back(sh->target);
      out.effects.push_back(frame.to_effect());
      break;
    }
    case Action::Kind::StackShifts:
      for (const StackShift& s : action.get_if<Action::StackShifts>()->shifts) {
        StackEffectFrame f = frame;
        pop_states(f, s.pop);
        f.pushes.insert(f.pushes.end(), s.pushes.begin(), s.pushes.end());
        out.effects.push_back(f.to_effect());
      }
      break;
    case Action::Kind::GuardedStackShifts:
      for (const GuardedStackShift& s : action.get_if<Action::GuardedStackShifts>()->shifts) {
        ComposeResult c = compose_guarded_shift_with_frame(frame, s);
        if (c.outcome == ComposeOutcome::Unsupported) return std::nullopt;
        if (c.outcome == ComposeOutcome::Composed) out.effects.push_back(c.frame.to_effect());
      }
      break;
    case Action::Kind::Reduce: {
      const auto* r = action.get_if<Action::Reduce>();
      ReduceResult rr = apply_reduce_to_frame(std::move(frame), t.goto_, r->nonterminal, r->pop, origin, preds, memo, budget);
      if (rr.outcome == ReduceOutcome::Undetermined) return std::nullopt;
      if (rr.outcome == ReduceOutcome::Dead) break;
      out.origin_dependent = rr.origin_dependent;
      for (StackEffectFrame& f : rr.frames) {
        if (f.pushes.empty()) continue;
        const std::uint32_t w = f.pushes.back();
        const Action* next = checked_at(t.action, w, "stack effects: action rows").get(terminal);
        if (next == nullptr) continue;  // the parser would fail there
        deps.push_back({{origin, terminal}, {w, terminal}});
        const Action copy = *next;
        if (!recurse(w, copy, std::move(f))) return std::nullopt;
      }
      break;
    }
    case Action::Kind::Split: {
      const auto* sp = action.get_if<Action::Split>();
      if (sp->accept) return std::nullopt;
      if (sp->shift && !recurse(state, Action::shift(sp->shift->target, sp->shift->replace), frame))
        return std::nullopt;
      for (const Reduction& r : sp->reduces)
        if (!recurse(state, Action::reduce(r.nonterminal, r.pop), frame)) return std::nullopt;
      break;
    }
    case Action::Kind::Accept:
      return std::nullopt;
    case Action::Kind::ReplaceShifts:
      for (std::uint32_t target : *action.get_if<Action::ReplaceShifts>()->targets) {
        StackEffectFrame f = frame;
        overwrite_top(f, target);
        out.effects.push_back(f.to_effect());
      }
      break;
    case Action::Kind::Skip:
      out.effects.push_back(frame.to_effect());
      break;
  }
  std::stable_sort(out.effects.begin(), out.effects.end());
  out.effects.erase(std::unique(out.effects.begin(), out.effects.end()), out.effects.end());
  return out;
}

}  // namespace

void apply_goto(StackEffectFrame& f, const GotoEntry& e) {
  if (!e.replace) {
    f.pushes.push_back(e.target);
  } else if (!f.pushes.empty()) {
    f.pushes.back() = e.target;
  } else {
    ++f.pop;
    f.pushes = {e.target};
  }
}

void pop_states(StackEffectFrame& f, std::uint32_t pop) {
  if (f.pushes.size() < pop) {
    f.pop += pop - static_cast<std::uint32_t>(f.pushes.size());
    f.pushes.clear();
  } else {
    f.pushes.resize(f.pushes.size() - pop);
  }
}

void overwrite_top(StackEffectFrame& f, std::uint32_t target) {
  if (f.pushes.empty()) {
    ++f.pop;
    f.pushes = {target};
  } else {
    f.pushes.back() = target;
  }
}

bool add_guard_to_frame(StackEffectFrame& frame, std::uint32_t depth, std::span<const std::uint32_t> states) {
  std::vector<std::uint32_t> list(states.begin(), states.end());
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  if (list.empty()) return false;
  for (StackShiftGuard& g : frame.guards) {
    if (g.pop != depth) continue;
    std::erase_if(g.states, [&](std::uint32_t s) { return !std::binary_search(list.begin(), list.end(), s); });
    return !g.states.empty();
  }
  frame.guards.push_back(StackShiftGuard{depth, std::move(list)});
  std::stable_sort(frame.guards.begin(), frame.guards.end(),
                   [](const StackShiftGuard& a, const StackShiftGuard& b) { return a.pop < b.pop; });
  return true;
}

ComposeResult compose_guarded_shift_with_frame(StackEffectFrame frame, const GuardedStackShift& shift) {
  const std::uint32_t length = static_cast<std::uint32_t>(frame.pushes.size());
  const std::uint32_t entry_pop = frame.pop;
  std::uint32_t deepest = 0;
  for (const StackShiftGuard& g : shift.guards) {
    if (g.states.empty()) return {ComposeOutcome::NotApplicable, {}};
    const std::uint32_t d = g.pop;
    deepest = std::max(deepest, d);
    if (d < length) {
      if (!std::binary_search(g.states.begin(), g.states.end(), frame.pushes[length - 1 - d]))
        return {ComposeOutcome::NotApplicable, {}};
    } else if (!add_guard_to_frame(frame, d - length + entry_pop, g.states)) {
      return {ComposeOutcome::NotApplicable, {}};
    }
  }
  if (!shift.guards.empty() && shift.pop < deepest) return {ComposeOutcome::Unsupported, {}};
  pop_states(frame, shift.pop);
  frame.pushes.insert(frame.pushes.end(), shift.pushes.begin(), shift.pushes.end());
  return {ComposeOutcome::Composed, std::move(frame)};
}

ReduceResult apply_reduce_to_frame(StackEffectFrame frame, const std::vector<GotoRow>& gotos, std::uint32_t lhs,
                                   std::uint32_t length, std::uint32_t origin, const StatePredecessors& preds,
                                   StatesAtDepthMemo& memo, UnitInlineBudget& budget) {
  auto goto_of = [&](std::uint32_t s) { return checked_at(gotos, s, "stack effects: goto rows").get(lhs); };
  auto one = [&](std::uint32_t exposed, bool dependent) -> ReduceResult {
    const GotoEntry* e = goto_of(exposed);
    if (e == nullptr) return {ReduceOutcome::Dead, {}, false};
    apply_goto(frame, *e);
    ReduceResult r{ReduceOutcome::Frames, {}, dependent};
    r.frames.push_back(std::move(frame));
    return r;
  };
  pop_states(frame, length);
  if (!frame.pushes.empty()) return one(frame.pushes.back(), false);
  const std::uint32_t d = frame.pop;
  const StateList* below = states_at_depth(preds, origin, d, memo, budget);
  if (below == nullptr) return {ReduceOutcome::Undetermined, {}, false};
  if (below->size() == 1) return one((*below)[0], true);
  std::map<std::pair<std::uint32_t, bool>, std::set<std::uint32_t>> groups;
  bool missing = false;
  for (std::uint32_t s : *below) {
    const GotoEntry* e = goto_of(s);
    if (e == nullptr)
      missing = true;
    else
      groups[{e->target, e->replace}].insert(s);
  }
  if (groups.empty()) return {ReduceOutcome::Dead, {}, false};
  const bool guard = groups.size() > 1 || missing;
  ReduceResult r{ReduceOutcome::Frames, {}, true};
  for (const auto& [entry, states] : groups) {
    StackEffectFrame f = frame;
    const std::vector<std::uint32_t> list(states.begin(), states.end());
    if (guard && !add_guard_to_frame(f, d, list)) continue;
    apply_goto(f, GotoEntry{entry.first, entry.second});
    r.frames.push_back(std::move(f));
  }
  if (r.frames.empty()) return {ReduceOutcome::Dead, {}, false};
  std::sort(r.frames.begin(), r.frames.end());
  r.frames.erase(std::unique(r.frames.begin(), r.frames.end()), r.frames.end());
  return r;
}

void normalize_stack_shifts(std::vector<StackShift>& shifts) { canonicalize_stack_shifts(shifts, /*dedup=*/true); }

void normalize_guarded_effects(std::vector<GuardedStackShift>& effects, bool drop_empty) {
  if (drop_empty) std::erase_if(effects, [](const GuardedStackShift& e) { return e.pushes.empty(); });
  for (GuardedStackShift& e : effects) {
    for (StackShiftGuard& g : e.guards) {
      std::sort(g.states.begin(), g.states.end());
      g.states.erase(std::unique(g.states.begin(), g.states.end()), g.states.end());
    }
    std::stable_sort(e.guards.begin(), e.guards.end(),
                     [](const StackShiftGuard& a, const StackShiftGuard& b) { return a.pop < b.pop; });
    e.guards.erase(std::unique(e.guards.begin(), e.guards.end()), e.guards.end());
  }
  std::stable_sort(effects.begin(), effects.end());
  effects.erase(std::unique(effects.begin(), effects.end()), effects.end());
}

absl::InlinedVector<const StackShift*, 2> normalized_remapped_stack_shifts(const std::vector<StackShift>& shifts,
                                                                          std::span<const std::uint32_t> map) {
  auto m = [&](std::uint32_t s) { return checked_at(map, s, "stack shifts: state map"); };
  for (const StackShift& s : shifts)
    for (std::uint32_t p : s.pushes) (void)m(p);
  absl::InlinedVector<const StackShift*, 2> out;
  for (const StackShift& s : shifts) out.push_back(&s);
  auto less = [&](const StackShift* a, const StackShift* b) {
    if (a->pop != b->pop) return a->pop < b->pop;
    return std::lexicographical_compare(a->pushes.begin(), a->pushes.end(), b->pushes.begin(), b->pushes.end(),
                                        [&](std::uint32_t x, std::uint32_t y) { return m(x) < m(y); });
  };
  auto same = [&](const StackShift* a, const StackShift* b) {
    return a->pop == b->pop && a->pushes.size() == b->pushes.size() &&
           std::equal(a->pushes.begin(), a->pushes.end(), b->pushes.begin(),
                      [&](std::uint32_t x, std::uint32_t y) { return m(x) == m(y); });
  };
  std::sort(out.begin(), out.end(), less);
  out.erase(std::unique(out.begin(), out.end(), same), out.end());
  return out;
}

std::optional<Action> stack_shift_action(std::vector<StackShift> shifts) {
  normalize_stack_shifts(shifts);
  if (shifts.empty()) return std::nullopt;
  if (shifts.size() == 1 && shifts[0].pushes.size() == 1 && shifts[0].pop <= 1)
    return Action::shift(shifts[0].pushes[0], shifts[0].pop == 1);
  return Action::stack_shifts(std::move(shifts));
}

void canonicalize_stack_shift_predecessors_by_goto_superset(const GLRTable& t, std::vector<StackShift>& s) {
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i].pushes.size() < 2) continue;
    for (std::size_t j = 0; j + 1 < s[i].pushes.size(); ++j) {
      for (std::size_t k = 0; k < i; ++k) {
        if (s[k].pop != s[i].pop || s[k].pushes.size() != s[i].pushes.size()) continue;
        bool others_equal = true;
        for (std::size_t q = 0; q < s[i].pushes.size() && others_equal; ++q)
          others_equal = q == j || s[k].pushes[q] == s[i].pushes[q];
        if (!others_equal) continue;
        const std::uint32_t a = s[i].pushes[j], b = s[k].pushes[j];
        if (goto_row_is_target_compatible_subset(t.goto_, a, b)) {
          s[i].pushes[j] = b;
          break;
        }
        if (goto_row_is_target_compatible_subset(t.goto_, b, a)) {
          s[k].pushes[j] = a;
          break;
        }
      }
    }
  }
}

void canonicalize_stack_shift_predecessors_except(GLRTable& t, const BitSet& except) {
  if (env_flag_enabled("KESTRUM_DISABLE_STACK_SHIFT_PREDECESSOR_CANONICALIZATION")) return;
  const bool advance_in_use = t.advance.size() == t.num_states;
  for (std::uint32_t p = 0; p < t.num_states; ++p) {
    std::vector<std::uint32_t> terminals;
    checked_at(t.action, p, "stack-shift canonicalization: action rows")
        .for_each([&](std::uint32_t term, const Action&) { terminals.push_back(term); });
    for (std::uint32_t term : terminals) {
      if (term < except.len() && except.contains(term)) continue;
      const auto* ss = t.action[p].get(term)->get_if<Action::StackShifts>();
      if (ss == nullptr) continue;
      std::vector<StackShift> copy = ss->shifts;
      canonicalize_stack_shift_predecessors_by_goto_superset(t, copy);
      if (std::optional<Action> a = stack_shift_action(std::move(copy))) {
        t.action[p].insert(term, std::move(*a));
        continue;
      }
      t.action[p].remove(term);
      if (!advance_in_use) continue;
      if (term == kEofTerminal)
        t.advance[p].clear(t.num_terminals);
      else if (term < t.num_terminals)
        t.advance[p].clear(term);
    }
  }
}

std::optional<StackEffectResult> stack_effects_for_action(const GLRTable& t, const StatePredecessors& preds,
                                                          std::uint32_t origin, std::uint32_t terminal,
                                                          std::uint32_t state, const Action& action,
                                                          StackEffectFrame frame, StatesAtDepthMemo& memo,
                                                          StackEffectVisited& visited, StackEffectDependencies& deps,
                                                          UnitInlineBudget& budget) {
  return effects(t, preds, origin, terminal, state, action, std::move(frame), memo, visited, deps, budget, 0);
}

StackInlineAttempt try_inline_action_to_stack_shifts_detailed(const GLRTable& t, const StatePredecessors& preds,
                                                              std::uint32_t state, std::uint32_t terminal,
                                                              const Action& action, StatesAtDepthMemo& memo,
                                                              StackEffectDependencies& deps, UnitInlineBudget& budget) {
  using O = StackInlineOutcome;
  if (!is_candidate(action)) return {std::nullopt, O::NotCandidate};
  StackEffectVisited visited;
  std::optional<StackEffectResult> r =
      stack_effects_for_action(t, preds, state, terminal, state, action, StackEffectFrame{}, memo, visited, deps, budget);
  if (!r) return {std::nullopt, O::Unresolved};
  if (const auto* red = action.get_if<Action::Reduce>();
      r->origin_dependent && red && red->pop == 1 && !r->effects.empty() &&
      std::all_of(r->effects.begin(), r->effects.end(), [](const GuardedStackShift& e) { return e.pushes.size() == 1; }))
    return {std::nullopt, O::OriginDependentUnitReduce};
  if (r->effects.empty()) return {std::nullopt, O::NoEffects};
  normalize_guarded_effects(r->effects);
  if (r->effects.empty()) return {std::nullopt, O::Rejected};
  const bool guarded =
      std::any_of(r->effects.begin(), r->effects.end(), [](const GuardedStackShift& e) { return !e.guards.empty(); });
  if (guarded) {
    if (t.construction == GlrTableConstruction::ExperimentalCoreMerged) return {std::nullopt, O::Rejected};
    // 0, unset or unparsable: no limit.
    const std::size_t limit = env_usize("KESTRUM_MAX_GUARDED_STACK_EFFECTS", 0);
    if (limit > 0 && r->effects.size() > limit) return {std::nullopt, O::Rejected};
    return {Action::guarded_stack_shifts(std::move(r->effects)), O::Inlined};
  }
  std::vector<StackShift> shifts;
  shifts.reserve(r->effects.size());
  for (GuardedStackShift& e : r->effects) shifts.push_back(StackShift{e.pop, std::move(e.pushes)});
  if (!env_flag_enabled("KESTRUM_DISABLE_STACK_SHIFT_PREDECESSOR_CANONICALIZATION"))
    canonicalize_stack_shift_predecessors_by_goto_superset(t, shifts);
  std::optional<Action> a = stack_shift_action(std::move(shifts));
  if (!a) return {std::nullopt, O::Rejected};
  return {std::move(a), O::Inlined};
}

}  // namespace kestrum::table_optimize
