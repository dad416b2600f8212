// Entries: the wave fast paths of glr/parser_waves.h.
#include "glr/parser_waves.h"

#include <algorithm>
#include <span>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "glr/gss_push_pop.h"
#include "glr/gss_top.h"
#include "glr/parser_det.h"
#include "glr/parser_stack_shift.h"

namespace kestrum::glr {
namespace {

using parse_table::Action;
using parse_table::GLRTable;
using parse_table::GotoEntry;

constexpr std::size_t kMaxListed = 16;

const Action* action_of(const GLRTable& table, std::uint32_t s, std::uint32_t terminal) {
  return s < table.action.size() ? table.action[s].get(terminal) : nullptr;
}

const GotoEntry* goto_of(const GLRTable& table, std::uint32_t s, std::uint32_t nonterminal) {
  return s < table.goto_.size() ? table.goto_[s].get(nonterminal) : nullptr;
}

// The nonterminal of a length-1 reduction: a Reduce popping 1, or, when
// `split_too`, a Split of exactly that reduction (no shift, no accept).
std::optional<std::uint32_t> pop1_reduction(const Action& a, bool split_too) {
  if (const auto* r = a.get_if<Action::Reduce>()) {
    if (r->pop == 1) return r->nonterminal;
    return std::nullopt;
  }
  if (const auto* sp = a.get_if<Action::Split>(); sp && split_too) {
    if (!sp->shift && !sp->accept && sp->reduces.size() == 1 && sp->reduces[0].pop == 1)
      return sp->reduces[0].nonterminal;
  }
  return std::nullopt;
}

// Whether the action is a reduction in the sense of the guarded wave's
// survey (a Reduce, or a Split of one reduction and nothing else).
bool reduction_like(const Action& a) {
  if (a.kind() == Action::Kind::Reduce) return true;
  const auto* sp = a.get_if<Action::Split>();
  return sp != nullptr && !sp->shift && !sp->accept && sp->reduces.size() == 1;
}

// A list of top pure shifts, at most 16; false when full.
bool add_shift(TopPureShifts& list, std::uint32_t from, std::uint32_t to, bool replace) {
  if (list.size() == kMaxListed) return false;
  list.push_back({from, to, replace});
  return true;
}

}  // namespace

std::optional<ParseGss> advance_pop1_reduce_predecessor_frontier(const GLRTable& table, const ParseGss& g,
                                                                 std::uint32_t top, std::uint32_t nonterminal,
                                                                 std::uint32_t terminal) {
  // First the one-pass form: each predecessor m whose (replacing) goto
  // target replace-shifts to x gets x in place of both m and the top.
  std::optional<ParseGss> replaced = try_replace_predecessors_below_top(g, top, [&](std::uint32_t m) {
    const GotoEntry* e = goto_of(table, m, nonterminal);
    if (e == nullptr) return PredecessorDecision::skip();
    if (!e->replace) return PredecessorDecision::decline();
    const Action* a = action_of(table, e->target, terminal);
    if (a == nullptr) return PredecessorDecision::skip();
    const std::optional<GotoEntry> x = effective_pure_frontier_shift(table, e->target, terminal, *a);
    if (!x || !x->replace) return PredecessorDecision::decline();
    return PredecessorDecision::replace(x->target);
  });
  if (replaced) return replaced;

  const ParseGss rest = pop_top_value(g, top);
  if (is_empty(rest)) return ParseGss();
  TopPureShifts gotos;
  for (std::uint32_t q : rest.root.children_keys()) {
    if (const GotoEntry* e = goto_of(table, q, nonterminal)) {
      if (!add_shift(gotos, q, e->target, e->replace)) return std::nullopt;
    }
  }
  if (gotos.empty()) return ParseGss();
  // The tops after the gotos are exactly the goto targets: a target whose
  // action is not a pure shift declines the call, so look before building
  // the graph (same answer, no wasted graph work on a decline).
  for (const TopPureShift& e : gotos) {
    const Action* a = action_of(table, e.to, terminal);
    if (a != nullptr && !effective_pure_frontier_shift(table, e.to, terminal, *a)) return std::nullopt;
  }
  const ParseGss after_goto = apply_top_pure_shifts(rest, gotos);
  if (is_empty(after_goto)) return ParseGss();
  TopPureShifts shifts;
  for (std::uint32_t s : after_goto.root.children_keys()) {
    const Action* a = action_of(table, s, terminal);
    if (a == nullptr) continue;
    const std::optional<GotoEntry> x = effective_pure_frontier_shift(table, s, terminal, *a);
    if (!x) return std::nullopt;
    if (!add_shift(shifts, s, x->target, x->replace)) return std::nullopt;
  }
  if (shifts.empty()) return ParseGss();
  return apply_top_pure_shifts(after_goto, shifts);
}

std::optional<ParseGss> try_advance_single_top_pop1_reduce_frontier(const GLRTable& table, const ParseGss& g,
                                                                    std::uint32_t terminal) {
  const std::optional<std::uint32_t> c = single_exclusive_top_value(g);
  if (!c) return std::nullopt;
  const Action* a = action_of(table, *c, terminal);
  if (a == nullptr) return std::nullopt;
  const std::optional<std::uint32_t> nt = pop1_reduction(*a, /*split_too=*/true);
  if (!nt) return std::nullopt;
  // The goto targets over the predecessors must all shift purely: look at
  // them before the pop, which on a wide graph merges everything below.
  const StatesAtDepth below = states_at_depth(g, 1, kMaxListed, kBelowTopBudget);
  if (below.complete) {
    for (std::uint32_t q : below.states) {
      const GotoEntry* e = goto_of(table, q, *nt);
      if (e == nullptr) continue;
      const Action* u = action_of(table, e->target, terminal);
      if (u != nullptr && !effective_pure_frontier_shift(table, e->target, terminal, *u)) return std::nullopt;
    }
  }
  return advance_pop1_reduce_predecessor_frontier(table, g, *c, *nt, terminal);
}

std::optional<ParseGss> try_advance_mixed_top_replace_wave(const GLRTable& table, const ParseGss& g,
                                                           std::uint32_t terminal) {
  const auto tops = g.root.children_keys();
  if (tops.size() < 2) return std::nullopt;
  TopPureShifts list;
  bool reduced = false;
  for (std::uint32_t s : tops) {
    const Action* a = action_of(table, s, terminal);
    if (a == nullptr) continue;
    if (const std::optional<GotoEntry> x = effective_pure_frontier_shift(table, s, terminal, *a)) {
      if (!add_shift(list, s, x->target, x->replace)) return std::nullopt;
      continue;
    }
    const auto* r = a->get_if<Action::Reduce>();
    if (r == nullptr || r->pop != 1) return std::nullopt;
    const std::optional<std::uint32_t> p = single_predecessor_below_top(g, s);
    if (!p) return std::nullopt;
    reduced = true;
    const GotoEntry* e = goto_of(table, *p, r->nonterminal);
    if (e == nullptr) continue;
    if (e->replace) return std::nullopt;
    const Action* u = action_of(table, e->target, terminal);
    if (u == nullptr) continue;
    const std::optional<GotoEntry> x = effective_pure_frontier_shift(table, e->target, terminal, *u);
    // Pop s, push u over p, u replaced by x: x takes the place of s.
    if (!x || !x->replace) return std::nullopt;
    if (!add_shift(list, s, x->target, true)) return std::nullopt;
  }
  if (!reduced) return std::nullopt;
  if (list.empty()) return ParseGss();
  return apply_top_pure_shifts(g, list);
}

std::optional<ParseGss> try_advance_pop1_reduce_guarded_stackshift_wave(const GLRTable& table, const ParseGss& g,
                                                                        std::uint32_t terminal) {
  const auto tops = g.root.children_keys();
  if (tops.size() < 2) return std::nullopt;
  // Survey of the active tops.
  bool any_reduce = false, any_guarded = false, first_form = true;
  std::uint32_t deepest_guard = 0;
  for (std::uint32_t s : tops) {
    const Action* a = action_of(table, s, terminal);
    if (a == nullptr) continue;
    if (reduction_like(*a)) {
      if (pop1_reduction(*a, true)) {
        any_reduce = true;
      } else {
        first_form = false;
      }
    } else if (const auto* gs = a->get_if<Action::GuardedStackShifts>()) {
      any_guarded = true;
      for (const parse_table::GuardedStackShift& shift : gs->shifts)
        for (const parse_table::StackShiftGuard& guard : shift.guards) deepest_guard = std::max(deepest_guard, guard.pop);
    } else {
      first_form = false;
    }
  }
  if (first_form && any_reduce && any_guarded && deepest_guard < 10) {
    const std::size_t window = deepest_guard == 0 ? 0 : deepest_guard - 1;
    std::optional<ParseGss> r = try_replace_top_predecessors_with_sequences(
        g, window, [&](std::uint32_t p, std::uint32_t v, std::span<const std::uint32_t> below) -> SequenceDecision {
          const Action* a = action_of(table, p, terminal);
          if (a == nullptr) return SequenceDecision::decline();
          // A Split of one length-1 reduction reduces like a Reduce: it must
          // not be dropped here, or its stacks would be lost.
          if (const std::optional<std::uint32_t> nt = pop1_reduction(*a, /*split_too=*/true)) {
            const GotoEntry* e = goto_of(table, v, *nt);
            if (e == nullptr) return SequenceDecision::skip();
            if (!e->replace) return SequenceDecision::decline();
            const Action* w = action_of(table, e->target, terminal);
            if (w == nullptr) return SequenceDecision::skip();
            const std::optional<GotoEntry> x = effective_pure_frontier_shift(table, e->target, terminal, *w);
            if (!x || !x->replace) return SequenceDecision::decline();
            const std::uint32_t one[] = {x->target};
            return SequenceDecision::replace(one);
          }
          const auto* gs = a->get_if<Action::GuardedStackShifts>();
          if (gs == nullptr) return SequenceDecision::skip();
          const std::vector<std::uint32_t>* pushes = nullptr;
          for (const parse_table::GuardedStackShift& shift : gs->shifts) {
            bool holds = true;
            for (const parse_table::StackShiftGuard& guard : shift.guards) {
              std::uint32_t state;
              if (guard.pop == 0) {
                state = p;
              } else if (guard.pop == 1) {
                state = v;
              } else if (guard.pop - 2 < below.size()) {
                state = below[guard.pop - 2];
              } else {
                return SequenceDecision::decline();
              }
              if (!std::binary_search(guard.states.begin(), guard.states.end(), state)) {
                holds = false;
                break;
              }
            }
            if (!holds) continue;
            if (shift.pop != 2 || shift.pushes.empty()) return SequenceDecision::decline();
            if (pushes != nullptr && *pushes != shift.pushes) return SequenceDecision::decline();
            pushes = &shift.pushes;
          }
          if (pushes == nullptr) return SequenceDecision::skip();
          return SequenceDecision::replace(*pushes);
        });
    if (r) return r;
  }
  // Second form: top by top.
  ParseGss out;
  bool guarded_met = false, reduced = false;
  for (std::uint32_t s : tops) {
    const Action* a = action_of(table, s, terminal);
    if (a == nullptr) continue;
    if (const std::optional<std::uint32_t> nt = pop1_reduction(*a, /*split_too=*/true)) {
      std::optional<ParseGss> r = advance_pop1_reduce_predecessor_frontier(table, g, s, *nt, terminal);
      if (!r) return std::nullopt;
      reduced = true;
      merge_into(out, std::move(*r));
      continue;
    }
    const auto* gs = a->get_if<Action::GuardedStackShifts>();
    if (gs == nullptr) return std::nullopt;
    guarded_met = true;
    const ParseGss rest = pop_top_value(g, s);
    if (is_empty(rest)) continue;
    const parse_table::GuardedShiftCellIndex* cell = nullptr;
    if (s < table.guarded_shift_index.size()) {
      const auto& row = table.guarded_shift_index[s];
      if (auto it = row.find(terminal); it != row.end()) cell = &it->second;
    }
    std::optional<ParseGss> r = apply_guarded_stack_shifts_fast(push(rest, s), gs->shifts, cell);
    if (!r) return std::nullopt;
    merge_into(out, std::move(*r));
  }
  if (!guarded_met || !reduced || is_empty(out)) return std::nullopt;
  return out;
}

std::optional<ParseGss> try_advance_single_active_pop1_stackshift_wave(
    const std::vector<parse_table::ActionRow>& action, const ParseGss& g, std::uint32_t terminal) {
  const auto tops = g.root.children_keys();
  if (tops.size() < 2) return std::nullopt;
  std::optional<std::uint32_t> active;
  const std::vector<parse_table::StackShift>* shifts = nullptr;
  for (std::uint32_t s : tops) {
    const Action* a = s < action.size() ? action[s].get(terminal) : nullptr;
    if (a == nullptr) continue;
    if (active) return std::nullopt;
    const auto* ss = a->get_if<Action::StackShifts>();
    if (ss == nullptr) return std::nullopt;
    if (std::any_of(ss->shifts.begin(), ss->shifts.end(), [](const auto& e) { return e.pop != 1; }))
      return std::nullopt;
    active = s;
    shifts = &ss->shifts;
  }
  if (!active) return std::nullopt;
  ParseGss rest = pop_top_value(g, *active);
  if (is_empty(rest)) return ParseGss();
  absl::InlinedVector<std::span<const std::uint32_t>, 4> sequences;
  for (const parse_table::StackShift& e : *shifts) sequences.emplace_back(e.pushes);
  return apply_push_sequences(std::move(rest), sequences);
}

}  // namespace kestrum::glr
