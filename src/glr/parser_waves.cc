// Entries: the wave fast paths of glr/parser_waves.h.
#include "glr/parser_waves.h"

#include <algorithm>
#include <span>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "glr/gss_push_pop.h"
#include "glr/gss_top.h"
#include "glr/gss_single_path.h"
#include "glr/gss_top_rewrite.h"
#include "glr/parser_det.h"
#include "glr/parser_nondet.h"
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

// --- Gated wave fast paths ---------------------------------------------------

namespace {

// The first General node under a virtual stack's explicit chain.
const Lower& chain_floor(const ParseVStack& v) {
  const Lower* n = &v.rest();
  while (const Segment* seg = n->as_segment()) n = &seg->next;
  return *n;
}

// A plain Shift as the general step reads it: push, or replace the top when
// its flag says so.
ParseGss shifted_over(const ParseGss& base_with_top, std::uint32_t target, bool replace) {
  return push(replace ? popn(base_with_top, 1) : base_with_top, target);
}

}  // namespace

std::optional<ParseGss> try_advance_single_active_pop1_reduce_wave(const GLRTable& table, const ParseGss& g,
                                                                   std::uint32_t terminal) {
  const auto tops = g.root.children_keys();
  if (tops.size() < 2) return std::nullopt;
  std::optional<std::uint32_t> active;
  std::uint32_t nonterminal = 0;
  for (std::uint32_t s : tops) {
    const Action* a = action_of(table, s, terminal);
    if (a == nullptr) continue;
    if (active) return std::nullopt;
    const std::optional<std::uint32_t> nt = pop1_reduction(*a, /*split_too=*/true);
    if (!nt) return std::nullopt;
    active = s;
    nonterminal = *nt;
  }
  if (!active) return std::nullopt;
  ParseGss rest = pop_top_value(g, *active);
  if (is_empty(rest)) return std::nullopt;
  // One state below: its goto continues every stack (a stack that the pop
  // emptied would have nothing to go to, so that shape is left alone).
  const std::optional<std::uint32_t> h = single_exclusive_top_value(rest);
  if (!h) return std::nullopt;
  const GotoEntry* e = goto_of(table, *h, nonterminal);
  if (e == nullptr) return std::nullopt;
  AdvancedBranch b = advance_reduce_branch(table, std::move(rest), e->target, e->replace, terminal);
  if (!b.advanced) return std::nullopt;
  return std::move(b.stacks);
}

std::optional<ParseGss> try_advance_pop1_common_base_reduce_wave(const GLRTable& table, const ParseGss& g,
                                                                 std::uint32_t terminal) {
  const auto tops = g.root.children_keys();
  if (tops.size() < 2) return std::nullopt;
  const std::optional<ParseGss> base = pop1_common_interface_base(g);
  if (!base) return std::nullopt;
  const std::optional<ParseVStack> vb = try_virtual_stack(*base);
  if (!vb) return std::nullopt;
  const std::optional<std::uint32_t> p = vb->top();
  if (!p || *p >= table.goto_.size()) return std::nullopt;
  ParseGss collected;
  std::vector<std::uint32_t> singles;
  singles.reserve(tops.size());
  bool active = false;
  for (std::uint32_t s : tops) {
    const Action* a = action_of(table, s, terminal);
    if (a == nullptr) continue;
    active = true;
    const std::optional<std::uint32_t> nt = pop1_reduction(*a, /*split_too=*/true);
    if (!nt) return std::nullopt;
    const GotoEntry* e = goto_of(table, *p, *nt);
    if (e == nullptr) continue;
    if (!e->replace) {
      // B, then u, then x in place of u: x over B.
      if (const Action* ua = action_of(table, e->target, terminal)) {
        const std::optional<GotoEntry> x = effective_pure_frontier_shift(table, e->target, terminal, *ua);
        if (x && x->replace) {
          singles.push_back(x->target);
          continue;
        }
      }
    }
    ParseVStack copy = vb->copy();
    if (e->replace) {
      if (!copy.top()) return std::nullopt;
      copy.replace_top(e->target);
    } else {
      copy.push(e->target);
    }
    RawAdvance raw = advance_deterministically_from_vstack_raw(table, std::move(copy), terminal);
    if (!raw.advanced) return std::nullopt;
    if (ParseVStack* out = std::get_if<ParseVStack>(&raw.stacks)) {
      const std::optional<std::uint32_t> one = out->single_top_extension_of(*vb);
      if (one && chain_floor(*out).same_node(chain_floor(*vb))) {
        singles.push_back(*one);
        continue;
      }
    }
    merge_into(collected, std::move(raw).into_gss());
  }
  if (!active) return std::nullopt;
  ParseGss outcome;
  if (!singles.empty()) {
    std::optional<ParseGss> pushed = vb->copy().into_gss_after_popping_and_pushing_single_branches(0, singles);
    if (!pushed) return std::nullopt;
    outcome = std::move(*pushed);
  }
  merge_into(outcome, std::move(collected));
  if (is_empty(outcome)) return std::nullopt;
  return outcome;
}

std::optional<ParseGss> try_advance_single_alt_pop1_common_suffix_stackshift_wave(const GLRTable& table,
                                                                                 const ParseGss& g,
                                                                                 std::uint32_t terminal) {
  const auto tops = g.root.children_keys();
  if (tops.size() < 2) return std::nullopt;
  absl::InlinedVector<TopPureShift, 4> pure;
  struct Group {
    std::uint32_t last;
    absl::InlinedVector<TopPureShift, 8> triples;
  };
  absl::InlinedVector<Group, 4> groups;
  for (std::uint32_t s : tops) {
    const Action* a = action_of(table, s, terminal);
    if (a == nullptr) continue;
    if (const auto* sh = a->get_if<Action::Shift>()) {
      pure.push_back({s, sh->target, sh->replace});
      continue;
    }
    const auto* ss = a->get_if<Action::StackShifts>();
    if (ss == nullptr || ss->shifts.size() != 1 || ss->shifts[0].pop != 1 || ss->shifts[0].pushes.size() != 2)
      return std::nullopt;
    const std::uint32_t first = ss->shifts[0].pushes[0];
    const std::uint32_t last = ss->shifts[0].pushes[1];
    Group* group = nullptr;
    for (Group& gr : groups) {
      if (gr.last == last) group = &gr;
    }
    if (group == nullptr) {
      groups.push_back(Group{last, {}});
      group = &groups.back();
    }
    group->triples.push_back({s, first, true});
  }
  if (groups.empty()) return std::nullopt;
  ParseGss result;
  if (!pure.empty()) merge_into(result, apply_top_pure_shifts(g, std::span<const TopPureShift>(pure)));
  for (const Group& gr : groups) {
    merge_into(result, push(apply_top_pure_shifts(g, std::span<const TopPureShift>(gr.triples)), gr.last));
  }
  if (is_empty(result)) return std::nullopt;
  return result;
}

std::optional<ParseGss> try_advance_pop1_stackshift_shift_wave(const GLRTable& table, const ParseGss& g,
                                                               std::uint32_t terminal) {
  const auto tops = g.root.children_keys();
  if (tops.size() < 2) return std::nullopt;
  // First form: one top-effect rewrite.
  {
    TopStackEffects effects;
    absl::InlinedVector<std::uint32_t, 16> shift_targets;  // storage for the one-state pushes
    shift_targets.reserve(16);
    bool abandoned = false;
    bool stack_shifts = false;
    for (std::uint32_t s : tops) {
      const Action* a = action_of(table, s, terminal);
      if (a == nullptr) continue;
      if (const auto* sh = a->get_if<Action::Shift>()) {
        if (effects.size() == 16) {
          abandoned = true;
          break;
        }
        shift_targets.push_back(sh->target);
        effects.push_back({s, sh->replace ? 1u : 0u, std::span<const std::uint32_t>(&shift_targets.back(), 1)});
        continue;
      }
      const auto* ss = a->get_if<Action::StackShifts>();
      if (ss == nullptr) {
        abandoned = true;
        break;
      }
      stack_shifts = true;
      for (const parse_table::StackShift& e : ss->shifts) {
        if (e.pop > 1 || e.pushes.empty() || effects.size() == 16) {
          abandoned = true;
          break;
        }
        effects.push_back({s, e.pop, std::span<const std::uint32_t>(e.pushes)});
      }
      if (abandoned) break;
    }
    if (!abandoned && stack_shifts) {
      if (std::optional<ParseGss> r = try_apply_top_stack_effects(g, std::move(effects))) return r;
    }
  }
  // Second form.
  if (std::optional<ParseGss> r = try_advance_single_alt_pop1_common_suffix_stackshift_wave(table, g, terminal))
    return r;
  // Third form: every top over one base; a top's stacks are the base with
  // the top pushed again.
  const std::optional<ParseGss> base = pop1_common_interface_base(g);
  if (!base) return std::nullopt;
  ParseGss result;
  bool used = false;
  for (std::uint32_t s : tops) {
    const Action* a = action_of(table, s, terminal);
    if (a == nullptr) continue;
    if (const auto* sh = a->get_if<Action::Shift>()) {
      merge_into(result, shifted_over(push(*base, s), sh->target, sh->replace));
      continue;
    }
    const auto* ss = a->get_if<Action::StackShifts>();
    if (ss == nullptr) return std::nullopt;
    if (ss->shifts.size() == 1 && ss->shifts[0].pop <= 1 && ss->shifts[0].pushes.size() == 1) {
      const std::uint32_t x = ss->shifts[0].pushes[0];
      merge_into(result, ss->shifts[0].pop == 1 ? push(*base, x) : push(push(*base, s), x));
      continue;
    }
    merge_into(result, apply_stack_shifts(push(*base, s), ss->shifts));
    used = true;
  }
  if (!used || is_empty(result)) return std::nullopt;
  return result;
}

std::optional<ParseGss> try_advance_pop1_reduce_plus_stackshift_wave(const GLRTable& table, const ParseGss& g,
                                                                     std::uint32_t terminal) {
  const auto tops = g.root.children_keys();
  if (tops.size() < 2) return std::nullopt;
  std::optional<ParseGss> base = pop1_common_interface_base(g);
  if (!base) {
    // Every top directly over one base: the tops pushed back on it must give
    // the frontier again.
    ParseGss popped = popn(g, 1);
    ParseGss again;
    for (std::uint32_t s : tops) merge_into(again, push(popped, s));
    if (!(again == g)) return std::nullopt;
    base = std::move(popped);
  }
  // The base's one state takes the goto (a base that also holds the empty
  // stack is left to the general step).
  const std::optional<std::uint32_t> p = single_exclusive_top_value(*base);
  if (!p) return std::nullopt;
  ParseGss result;
  std::optional<std::uint32_t> nonterminal;
  for (std::uint32_t s : tops) {
    const Action* a = action_of(table, s, terminal);
    if (a == nullptr) return std::nullopt;
    if (const auto* sh = a->get_if<Action::Shift>()) {
      merge_into(result, shifted_over(push(*base, s), sh->target, sh->replace));
      continue;
    }
    if (const auto* ss = a->get_if<Action::StackShifts>()) {
      merge_into(result, apply_stack_shifts(push(*base, s), ss->shifts));
      continue;
    }
    const auto* r = a->get_if<Action::Reduce>();
    if (r == nullptr || r->pop != 1 || nonterminal) return std::nullopt;
    nonterminal = r->nonterminal;
  }
  if (!nonterminal || is_empty(result)) return std::nullopt;
  const GotoEntry* e = goto_of(table, *p, *nonterminal);
  if (e == nullptr) return std::nullopt;
  AdvancedBranch b = advance_reduce_branch(table, *base, e->target, e->replace, terminal);
  if (!b.advanced) return std::nullopt;
  merge_into(result, std::move(b.stacks));
  return result;
}

std::optional<ParseGss> try_advance_mixed_top_pop1_shift_reduce_wave(const GLRTable& table, const ParseGss& g,
                                                                     std::uint32_t terminal) {
  ParseGss result;
  ParseGss frontier = g;
  // Frontiers met so far, by their sorted top states: a recurring one ends
  // the attempt (the general step has its own repeat check).
  std::vector<StateSmallVec> met;
  for (;;) {
    StateSmallVec tops = frontier.root.children_keys();
    if (tops.size() < 2) return std::nullopt;
    StateSmallVec sorted = tops;
    std::sort(sorted.begin(), sorted.end());
    if (std::find(met.begin(), met.end(), sorted) != met.end()) return std::nullopt;
    met.push_back(sorted);

    TopPureShifts pure;
    struct StackShiftEntry {
      std::uint32_t top;
      const std::vector<parse_table::StackShift>* shifts;
    };
    absl::InlinedVector<StackShiftEntry, 16> stack_shifts;
    absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 16> reductions;  // (top, nonterminal)
    for (std::uint32_t s : tops) {
      const Action* a = action_of(table, s, terminal);
      if (a == nullptr) continue;
      if (const auto* sh = a->get_if<Action::Shift>()) {
        pure.push_back({s, sh->target, sh->replace});
      } else if (const auto* ss = a->get_if<Action::StackShifts>()) {
        if (ss->shifts.size() == 1 && ss->shifts[0].pop <= 1 && ss->shifts[0].pushes.size() == 1) {
          pure.push_back({s, ss->shifts[0].pushes[0], ss->shifts[0].pop == 1});
        } else {
          stack_shifts.push_back({s, &ss->shifts});
        }
      } else if (const auto* r = a->get_if<Action::Reduce>()) {
        if (r->pop != 1) return std::nullopt;
        reductions.emplace_back(s, r->nonterminal);
      } else if (const auto* sp = a->get_if<Action::Split>()) {
        if (sp->accept) return std::nullopt;
        for (const parse_table::Reduction& r : sp->reduces) {
          if (r.pop != 1) return std::nullopt;
        }
        if (sp->shift) {
          // A Split's shift part pushes in a forwarded cell, as in the
          // general step.
          const bool replace = sp->shift->replace && !table.forwarded_shifts.contains({s, terminal});
          pure.push_back({s, sp->shift->target, replace});
        }
        for (const parse_table::Reduction& r : sp->reduces) reductions.emplace_back(s, r.nonterminal);
      } else {
        return std::nullopt;
      }
    }
    if (pure.empty() && stack_shifts.empty() && reductions.empty()) return std::nullopt;
    if (!stack_shifts.empty() && reductions.empty()) return std::nullopt;
    if (!pure.empty()) {
      std::optional<ParseGss> one;
      if (pure.size() == 1) one = try_apply_selective_top_pure_shifts(frontier, std::span<const TopPureShift>(pure));
      merge_into(result, one ? std::move(*one) : apply_top_pure_shifts(frontier, std::span<const TopPureShift>(pure)));
    }
    const std::optional<ParseGss> base = pop1_common_interface_base(frontier);
    for (const StackShiftEntry& e : stack_shifts) {
      ParseGss mine = base ? push(*base, e.top) : isolate(frontier, std::optional<std::uint32_t>(e.top));
      merge_into(result, apply_stack_shifts(std::move(mine), *e.shifts));
    }
    if (reductions.empty()) {
      if (is_empty(result)) return std::nullopt;
      return result;
    }
    ParseGss next;
    auto place = [&](AdvancedBranch b) { merge_into(b.advanced ? result : next, std::move(b.stacks)); };
    const std::optional<std::uint32_t> p = base ? single_exclusive_top_value(*base) : std::nullopt;
    if (base && base->root.children_keys().size() == 1 && p) {
      for (const auto& [top, nt] : reductions) {
        const GotoEntry* e = goto_of(table, *p, nt);
        if (e == nullptr) continue;
        place(advance_reduce_branch(table, *base, e->target, e->replace, terminal));
      }
    } else {
      for (const auto& [top, nt] : reductions) {
        const ParseGss rest = pop_top_value(frontier, top);
        if (is_empty(rest)) continue;
        const StateSmallVec below = rest.root.children_keys();
        for (std::uint32_t q : below) {
          const GotoEntry* e = goto_of(table, q, nt);
          if (e == nullptr) continue;
          ParseGss branch = below.size() == 1 ? rest : isolate(rest, std::optional<std::uint32_t>(q));
          place(advance_reduce_branch(table, std::move(branch), e->target, e->replace, terminal));
        }
      }
    }
    if (is_empty(next)) {
      if (is_empty(result)) return std::nullopt;
      return result;
    }
    frontier = std::move(next);
  }
}

std::optional<std::pair<ParseGss, GatedWave>> try_advance_gated_wave(const GLRTable& table, const ParseGss& g,
                                                                     std::uint32_t terminal) {
  if (std::optional<ParseGss> r = try_advance_single_active_pop1_reduce_wave(table, g, terminal))
    return std::pair(std::move(*r), GatedWave::SingleActivePop1Reduce);
  if (std::optional<ParseGss> r = try_advance_pop1_common_base_reduce_wave(table, g, terminal))
    return std::pair(std::move(*r), GatedWave::CommonBaseReduce);
  if (std::optional<ParseGss> r = try_advance_mixed_top_pop1_shift_reduce_wave(table, g, terminal))
    return std::pair(std::move(*r), GatedWave::MixedTopShiftReduce);
  if (std::optional<ParseGss> r = try_advance_pop1_stackshift_shift_wave(table, g, terminal))
    return std::pair(std::move(*r), GatedWave::StackShiftShift);
  if (std::optional<ParseGss> r = try_advance_pop1_reduce_plus_stackshift_wave(table, g, terminal))
    return std::pair(std::move(*r), GatedWave::ReducePlusStackShift);
  if (std::optional<ParseGss> r = try_advance_single_alt_pop1_common_suffix_stackshift_wave(table, g, terminal))
    return std::pair(std::move(*r), GatedWave::CommonSuffixStackShift);
  return std::nullopt;
}

}  // namespace kestrum::glr
