// Entries: advance_deterministically (and its profiled twin, one body with
// an optional profile), the in-place form, the raw loop, Split branches, the
// uniform frontier, pure frontier shifts and the top-state rewrites they use.
#include "glr/parser_det.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "base/invariant.h"
#include "glr/gss_push_pop.h"
#include "glr/gss_single_path.h"
#include "glr/gss_top.h"
#include "glr/parser_stack_shift.h"

namespace kestrum::glr {
namespace {

using parse_table::Action;
using parse_table::GLRTable;
using parse_table::GotoEntry;
using Clock = std::chrono::steady_clock;

std::uint64_t ns_since(Clock::time_point a) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - a).count());
}

const Action* action_of(const GLRTable& table, std::uint32_t s, std::uint32_t terminal) {
  return s < table.action.size() ? table.action[s].get(terminal) : nullptr;
}

const GotoEntry* goto_of(const GLRTable& table, std::uint32_t s, std::uint32_t nonterminal) {
  return s < table.goto_.size() ? table.goto_[s].get(nonterminal) : nullptr;
}

const parse_table::GuardedShiftCellIndex* guarded_cell(const GLRTable& table, std::uint32_t s,
                                                       std::uint32_t terminal) {
  if (s >= table.guarded_shift_index.size()) return nullptr;
  const auto& row = table.guarded_shift_index[s];
  auto it = row.find(terminal);
  return it == row.end() ? nullptr : &it->second;
}

// Reductions one deterministic step may take. Without a reduce cycle (which
// no deterministic cell chain of a finite LR table can hold forever without
// also growing the stack) a step reduces at most once per state and level;
// the bound turns a malformed table's endless chain into a decline, and the
// general step then reports it.
std::uint64_t reduction_bound(const GLRTable& table, std::size_t depth) {
  const std::uint64_t a = std::uint64_t{depth} + 2, b = std::uint64_t{table.num_states} + 2;
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

void note_exit(AdvanceProfile* prof, DeterministicExit why, std::optional<std::uint32_t> state = std::nullopt) {
  if (prof == nullptr) return;
  prof->det_exit_reason = static_cast<std::uint32_t>(why);
  if (state) prof->det_exit_state = *state;
}

// The state just below the top, read without popping when the explicit run
// holds it.
std::optional<std::uint32_t> predecessor_in_place(const ParseVStack& v) {
  const std::span<const std::uint32_t> run = v.top_run().as_span();
  if (v.pending()) {
    if (!run.empty()) return run.back();
    return std::nullopt;
  }
  if (run.size() >= 2) return run[run.size() - 2];
  return std::nullopt;
}

void apply_goto(ParseVStack& v, const GotoEntry& e) {
  if (e.replace) {
    v.replace_top(e.target);
  } else {
    v.push(e.target);
  }
}

// How the loop ended. `Virtual` and `Declined` leave the stacks in the
// loop's virtual stack; the others in `gss` (the virtual stack is spent).
enum class LoopEnd { Virtual, Gss, Declined, Killed, Floor };
struct LoopResult {
  LoopEnd end;
  ParseGss gss;
};

LoopResult det_loop(const GLRTable& table, ParseVStack& v, std::uint32_t terminal, bool splits,
                    AdvanceProfile* prof) {
  std::uint64_t budget = reduction_bound(table, v.chain_len());
  // Without a cycle of empty reductions a step grows the stack by at most
  // one state per table state; past that the loop declines, so that a
  // growing cycle costs the general step (which bounds its waves) a bounded
  // amount per wave.
  const std::size_t growth_cap = v.chain_len() + std::size_t{table.num_states} + 2;
  for (;;) {
    const std::optional<std::uint32_t> s = v.top();
    if (!s) {
      note_exit(prof, DeterministicExit::EmptyPath);
      return {LoopEnd::Declined, {}};
    }
    if (prof) ++prof->n_det_action_lookups;
    const Action* a = action_of(table, *s, terminal);
    if (prof && prof->trace) prof->trace->det_steps.push_back(trace_action_summary(table, *s, ParseVStack(v).into_gss(), a));
    if (a == nullptr) {
      note_exit(prof, DeterministicExit::NoAction, *s);
      return {LoopEnd::Declined, {}};
    }
    switch (a->kind()) {
      case Action::Kind::Shift: {
        const auto& sh = *a->get_if<Action::Shift>();
        if (sh.replace) {
          v.replace_top(sh.target);
        } else {
          v.push(sh.target);
        }
        note_exit(prof, DeterministicExit::Advanced);
        return {LoopEnd::Virtual, {}};
      }
      case Action::Kind::StackShifts:
        note_exit(prof, DeterministicExit::Advanced);
        return {LoopEnd::Gss, apply_stack_shifts(std::move(v).into_gss(), a->get_if<Action::StackShifts>()->shifts)};
      case Action::Kind::GuardedStackShifts:
        note_exit(prof, DeterministicExit::Advanced);
        return {LoopEnd::Gss, apply_guarded_stack_shifts_from_vstack(
                                  std::move(v), a->get_if<Action::GuardedStackShifts>()->shifts,
                                  guarded_cell(table, *s, terminal))};
      case Action::Kind::ReplaceShifts:
        note_exit(prof, DeterministicExit::Advanced);
        return {LoopEnd::Gss,
                apply_replace_shifts(std::move(v).into_gss(), *a->get_if<Action::ReplaceShifts>()->targets)};
      case Action::Kind::Skip:
        note_exit(prof, DeterministicExit::Advanced);
        return {LoopEnd::Virtual, {}};
      case Action::Kind::Accept:
        note_exit(prof, DeterministicExit::Accept, *s);
        return {LoopEnd::Declined, {}};
      case Action::Kind::Split: {
        const auto& sp = *a->get_if<Action::Split>();
        if (!splits || sp.accept) {
          note_exit(prof, DeterministicExit::SplitDeclined, *s);
          return {LoopEnd::Declined, {}};
        }
        std::optional<ParseGss> r = advance_split_from_vstack(table, v, terminal, sp.shift, sp.reduces);
        if (!r) {
          note_exit(prof, DeterministicExit::SplitDeclined, *s);
          return {LoopEnd::Declined, {}};
        }
        note_exit(prof, DeterministicExit::Advanced);
        return {LoopEnd::Gss, std::move(*r)};
      }
      case Action::Kind::Reduce: {
        const auto& r = *a->get_if<Action::Reduce>();
        if (budget-- == 0 || v.chain_len() > growth_cap) {
          note_exit(prof, DeterministicExit::ReductionBound, *s);
          return {LoopEnd::Declined, {}};
        }
        if (r.pop < v.chain_len()) {
          if (prof) {
            ++prof->n_reduces_above_floor;
            ++prof->n_det_goto_lookups;
          }
          if (r.pop == 1) {
            if (const std::optional<std::uint32_t> p = predecessor_in_place(v)) {
              const GotoEntry* e = goto_of(table, *p, r.nonterminal);
              if (e == nullptr) {
                note_exit(prof, DeterministicExit::NoAction);
                return {LoopEnd::Killed, {}};
              }
              if (e->replace) {
                v.pop(2);
                v.push(e->target);
              } else {
                v.replace_top(e->target);
              }
              continue;
            }
          }
          v.pop(r.pop);
          const std::optional<std::uint32_t> p = v.top();
          check_invariant(p.has_value(), "deterministic advance: a pop above the floor keeps a top state");
          const GotoEntry* e = goto_of(table, *p, r.nonterminal);
          if (e == nullptr) {
            note_exit(prof, DeterministicExit::NoAction);
            return {LoopEnd::Killed, {}};
          }
          apply_goto(v, *e);
          continue;
        }
        // The pop reaches below the explicit path: pop on the graph, apply
        // the gotos of every exposed state, and go on when one path remains.
        const Clock::time_point t0 = prof ? Clock::now() : Clock::time_point{};
        if (prof) {
          ++prof->n_floor_crossings;
          ++prof->n_det_popn_ops;
        }
        ParseGss floor = std::move(v).into_gss_after_popping(r.pop);
        TopPureShifts crossings;
        for (std::uint32_t q : floor.root.children_keys()) {
          if (prof) ++prof->n_det_goto_lookups;
          if (const GotoEntry* e = goto_of(table, q, r.nonterminal)) crossings.push_back({q, e->target, e->replace});
        }
        ParseGss rebuilt = rebuild_floor_cross_from_shifts(std::move(floor), std::move(crossings));
        if (prof) prof->det_floor_cross_ns += ns_since(t0);
        std::optional<ParseVStack> next = try_virtual_stack(rebuilt);
        if (!next) {
          note_exit(prof, DeterministicExit::FloorNotVirtual);
          return {LoopEnd::Floor, std::move(rebuilt)};
        }
        rebuilt = ParseGss();
        v = std::move(*next);
        continue;
      }
    }
  }
}

bool advance_deterministically_impl(const GLRTable& table, ParseGss& g, std::uint32_t terminal,
                                    AdvanceProfile* prof) {
  std::optional<ParseVStack> v = try_virtual_stack(g);
  if (!v) v = single_concrete_path_as_vstack(g);
  if (!v) {
    note_exit(prof, DeterministicExit::NoVirtualStack);
    return false;
  }
  if (prof) {
    prof->deterministic_entered = true;
    prof->vstack_len = static_cast<std::uint32_t>(v->chain_len());
  }
  // Releasing the input leaves the virtual stack the only holder of a
  // shared run, which can then grow in place.
  g = ParseGss();
  LoopResult r = det_loop(table, *v, terminal, /*splits=*/true, prof);
  switch (r.end) {
    case LoopEnd::Virtual:
      g = std::move(*v).into_gss();
      return true;
    case LoopEnd::Gss:
      g = std::move(r.gss);
      return true;
    case LoopEnd::Declined:
      g = std::move(*v).into_gss();
      return false;
    case LoopEnd::Killed:
      g = ParseGss();
      return false;
    case LoopEnd::Floor:
      g = std::move(r.gss);
      return false;
  }
  return false;
}

}  // namespace

ParseGss RawAdvance::into_gss() && {
  if (ParseVStack* v = std::get_if<ParseVStack>(&stacks)) return std::move(*v).into_gss();
  return std::move(std::get<ParseGss>(stacks));
}

bool advance_deterministically(const GLRTable& table, ParseGss& g, std::uint32_t terminal) {
  return advance_deterministically_impl(table, g, terminal, nullptr);
}

bool advance_deterministically_profiled(const GLRTable& table, ParseGss& g, std::uint32_t terminal,
                                        AdvanceProfile& profile) {
  return advance_deterministically_impl(table, g, terminal, &profile);
}

bool try_advance_deterministically_in_place(const GLRTable& table, ParseGss& g, std::uint32_t terminal,
                                            bool* killed) {
  if (killed) *killed = false;
  if (!g.root.is_unique()) return false;
  const Interface<TerminalsDisallowed>* i = g.root.as_interface();
  if (i == nullptr || !i->lower.is_unique()) return false;
  const Segment* seg = i->lower.as_segment();
  if (seg == nullptr || seg->popped_cache() != nullptr) return false;
  // The step is first worked out on a view (the run's first `keep` states,
  // then `pushed`) and written into the Segment only once it is known to
  // stay within it; a decline has changed nothing.
  const std::span<const std::uint32_t> run = seg->states.as_span();
  std::size_t keep = run.size();
  absl::InlinedVector<std::uint32_t, 16> pushed;
  constexpr std::size_t kMaxPushed = 16;
  auto height = [&] { return keep + pushed.size(); };
  auto top = [&]() -> std::uint32_t { return pushed.empty() ? run[keep - 1] : pushed.back(); };
  auto pop_n = [&](std::size_t n) {
    const std::size_t k = std::min(n, pushed.size());
    pushed.resize(pushed.size() - k);
    keep -= n - k;
  };
  std::uint64_t budget = reduction_bound(table, run.size());
  for (;;) {
    if (height() == 0) return false;
    const std::uint32_t s = top();
    const Action* a = action_of(table, s, terminal);
    if (a == nullptr) return false;
    if (const auto* sh = a->get_if<Action::Shift>()) {
      if (sh->replace) pop_n(1);
      if (pushed.size() == kMaxPushed) return false;
      pushed.push_back(sh->target);
      break;
    }
    if (a->kind() == Action::Kind::Skip) break;
    const auto* r = a->get_if<Action::Reduce>();
    // Every other action needs the graph form (or declines anyway).
    if (r == nullptr || budget-- == 0) return false;
    // The exposed state must lie in the run or above it.
    if (r->pop >= height()) return false;
    pop_n(r->pop);
    const GotoEntry* e = goto_of(table, top(), r->nonterminal);
    if (e == nullptr) {
      g = ParseGss();
      if (killed) *killed = true;
      return true;
    }
    if (e->replace) pop_n(1);
    if (pushed.size() == kMaxPushed) return false;
    pushed.push_back(e->target);
  }
  return try_apply_single_segment_stack_effect_in_place(g, run.size() - keep, pushed);
}

RawAdvance advance_deterministically_from_vstack_raw(const GLRTable& table, ParseVStack v, std::uint32_t terminal) {
  LoopResult r = det_loop(table, v, terminal, /*splits=*/false, nullptr);
  switch (r.end) {
    case LoopEnd::Virtual:
      return RawAdvance{std::move(v), true};
    case LoopEnd::Gss:
      return RawAdvance{std::move(r.gss), true};
    case LoopEnd::Declined:
      return RawAdvance{std::move(v), false};
    case LoopEnd::Killed:
      return RawAdvance{ParseGss(), false};
    case LoopEnd::Floor:
      return RawAdvance{std::move(r.gss), false};
  }
  return RawAdvance{ParseGss(), false};
}

std::optional<ParseGss> advance_split_from_vstack(const GLRTable& table, const ParseVStack& v, std::uint32_t terminal,
                                                  std::optional<GotoEntry> shift,
                                                  std::span<const parse_table::Reduction> reduces) {
  ParseGss out;
  if (shift) {
    // As in the general step: a forwarded cell's shift part pushes.
    const std::optional<std::uint32_t> s = v.top();
    const bool replace =
        shift->replace && !(s && table.forwarded_shifts.contains({*s, terminal}));
    ParseVStack c = v;
    apply_goto(c, GotoEntry{shift->target, replace});
    out = std::move(c).into_gss();
  }
  for (const parse_table::Reduction& r : reduces) {
    ParseVStack c = v;
    if (c.pop(r.pop) != 0) return std::nullopt;
    const std::optional<std::uint32_t> p = c.top();
    if (!p) return std::nullopt;
    const GotoEntry* e = goto_of(table, *p, r.nonterminal);
    if (e == nullptr) return std::nullopt;
    apply_goto(c, *e);
    RawAdvance ra = advance_deterministically_from_vstack_raw(table, std::move(c), terminal);
    if (!ra.advanced) return std::nullopt;
    if (ParseGss* gss = std::get_if<ParseGss>(&ra.stacks)) {
      merge_into(out, std::move(*gss));
    } else {
      out = absorb_vstack_same_acc_owned(std::move(out), std::move(std::get<ParseVStack>(ra.stacks)));
    }
  }
  return out;
}

std::optional<ParseVStack> single_concrete_path_as_vstack(const ParseGss& g) {
  auto one = try_single_stack_bounded(g, 64);
  if (!one) return std::nullopt;
  return try_virtual_stack(from_single_stack(std::move(one->first), std::move(one->second)));
}

std::optional<ParseGss> try_advance_uniform_deterministic_frontier(const GLRTable& table, const ParseGss& g,
                                                                   std::uint32_t terminal) {
  {
    const std::optional<std::uint32_t> s = single_exclusive_top_value(g);
    const Action* a = s ? action_of(table, *s, terminal) : nullptr;
    if (a == nullptr || a->kind() != Action::Kind::Reduce) return std::nullopt;
    // Several states under the first pop end the frontier at once: read
    // them before popping, which on a wide graph merges everything below.
    const StatesAtDepth below = states_at_depth(g, a->get_if<Action::Reduce>()->pop, 2, kBelowTopBudget);
    if (below.complete && below.states.size() > 1) return std::nullopt;
  }
  ParseGss c = g;
  for (int budget = 16;;) {
    const std::optional<std::uint32_t> s = single_exclusive_top_value(c);
    if (!s) return std::nullopt;
    const Action* a = action_of(table, *s, terminal);
    if (a == nullptr) return ParseGss();
    switch (a->kind()) {
      case Action::Kind::Reduce: {
        const auto& r = *a->get_if<Action::Reduce>();
        ParseGss p = popn(c, r.pop);
        if (is_empty(p)) return ParseGss();
        const std::optional<std::uint32_t> q = single_exclusive_top_value(p);
        if (!q) return std::nullopt;
        const GotoEntry* e = goto_of(table, *q, r.nonterminal);
        if (e == nullptr) return ParseGss();
        c = e->replace ? push(popn(p, 1), e->target) : push(p, e->target);
        if (--budget == 0) return std::nullopt;
        continue;
      }
      case Action::Kind::Shift: {
        const auto& sh = *a->get_if<Action::Shift>();
        return sh.replace ? push(popn(c, 1), sh.target) : push(c, sh.target);
      }
      case Action::Kind::StackShifts: {
        const auto& list = a->get_if<Action::StackShifts>()->shifts;
        if (list.size() != 1) return std::nullopt;
        return apply_stack_shifts(std::move(c), list);
      }
      case Action::Kind::ReplaceShifts: {
        const auto& targets = *a->get_if<Action::ReplaceShifts>()->targets;
        if (targets.size() != 1) return std::nullopt;
        return apply_replace_shifts(std::move(c), targets);
      }
      default:
        return std::nullopt;
    }
  }
}

std::optional<ParseGss> advance_pure_frontier_shifts(const std::vector<parse_table::ActionRow>& action,
                                                     const ParseGss& g, std::uint32_t terminal) {
  const auto tops = g.root.children_keys();
  if (tops.size() < 2) return std::nullopt;
  TopPureShifts list;
  for (std::uint32_t t : tops) {
    const Action* a = t < action.size() ? action[t].get(terminal) : nullptr;
    if (a == nullptr) continue;
    switch (a->kind()) {
      case Action::Kind::Shift: {
        const auto& sh = *a->get_if<Action::Shift>();
        list.push_back({t, sh.target, sh.replace});
        break;
      }
      case Action::Kind::StackShifts: {
        const auto& shifts = a->get_if<Action::StackShifts>()->shifts;
        if (shifts.size() != 1 || shifts[0].pushes.size() != 1 || shifts[0].pop > 1) return std::nullopt;
        list.push_back({t, shifts[0].pushes[0], shifts[0].pop == 1});
        break;
      }
      case Action::Kind::ReplaceShifts: {
        const auto& targets = *a->get_if<Action::ReplaceShifts>()->targets;
        if (targets.size() != 1) return std::nullopt;
        list.push_back({t, targets[0], true});
        break;
      }
      default:
        return std::nullopt;
    }
  }
  if (list.empty()) return std::nullopt;
  if (std::optional<ParseGss> one = try_apply_selective_top_pure_shifts(g, std::span<const TopPureShift>(list))) {
    return one;
  }
  return apply_top_pure_shifts(g, std::span<const TopPureShift>(list));
}

std::optional<GotoEntry> effective_pure_frontier_shift(const GLRTable& table, std::uint32_t state,
                                                       std::uint32_t terminal, const Action& action) {
  (void)table;
  (void)state;
  (void)terminal;
  switch (action.kind()) {
    case Action::Kind::Shift: {
      // A plain Shift replaces whenever its flag says so, forwarded cell or
      // not, as in the general step: every path must give its stacks.
      const auto& sh = *action.get_if<Action::Shift>();
      return GotoEntry{sh.target, sh.replace};
    }
    case Action::Kind::StackShifts: {
      const auto& shifts = action.get_if<Action::StackShifts>()->shifts;
      if (shifts.size() != 1 || shifts[0].pushes.size() != 1 || shifts[0].pop > 1) return std::nullopt;
      return GotoEntry{shifts[0].pushes[0], shifts[0].pop == 1};
    }
    case Action::Kind::ReplaceShifts: {
      const auto& targets = *action.get_if<Action::ReplaceShifts>()->targets;
      if (targets.size() != 1) return std::nullopt;
      return GotoEntry{targets[0], true};
    }
    default:
      return std::nullopt;
  }
}

ParseGss rebuild_floor_cross_from_shifts(ParseGss floor, TopPureShifts crossings) {
  if (std::any_of(crossings.begin(), crossings.end(), [](const TopPureShift& c) { return c.replace; }))
    return apply_top_pure_shifts(floor, crossings);
  absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 8> pairs;
  for (const TopPureShift& c : crossings) pairs.emplace_back(c.from, c.to);
  return remap_top_values_owned(std::move(floor), pairs);
}

}  // namespace kestrum::glr
