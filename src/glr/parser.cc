// Entries: the step forms (advance_stacks*, advance_control_closed_stacks*),
// the dispatcher advance_stacks_core (and its profiled twin, one body with
// an optional profile) and control_closure.
#include "glr/parser.h"

#include <chrono>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include "base/env.h"
#include "base/invariant.h"
#include "glr/gss_push_pop.h"
#include "glr/gss_single_path.h"
#include "glr/gss_top.h"
#include "glr/parser_concrete.h"
#include "glr/parser_det.h"
#include "glr/parser_nondet.h"
#include "glr/parser_profile.h"
#include "glr/parser_stack_shift.h"
#include "glr/parser_waves.h"

namespace kestrum::glr {
namespace {

using parse_table::Action;
using Clock = std::chrono::steady_clock;

bool has_controls(const parse_table::GLRTable& table) { return !table.control_terminals.empty(); }

std::uint64_t ns_since(Clock::time_point a) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - a).count());
}

std::string control_set_text(const std::set<std::uint32_t>& controls) {
  std::string out = "{";
  bool first = true;
  for (std::uint32_t c : controls) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(c);
  }
  return out + "}";
}

// Times one fast path of the general path for a profiled step: only an
// attempt that answers counts.
template <class F>
std::optional<ParseGss> timed_attempt(AdvanceProfile* prof, F&& attempt) {
  if (prof == nullptr) return attempt();
  const Clock::time_point t0 = Clock::now();
  std::optional<ParseGss> r = attempt();
  if (r) prof->stack_shift_apply_ns += ns_since(t0);
  return r;
}

bool is_single_segment(const ParseGss& g) {
  const Interface<TerminalsDisallowed>* i = g.root.as_interface();
  return i != nullptr && i->lower.is_segment();
}

// The dispatcher; `prof` is null for the plain step. Profiled steps take
// the listed order exactly (a single-top ReplaceShifts goes to the general
// path) and never the in-place form, whose input they do not own.
ParseGss core_step(const parse_table::GLRTable& table, ParseGss g, std::uint32_t terminal, AdvanceProfile* prof,
                   Clock::time_point dispatch_start) {
  // A graph held alone whose stacks all lie in one top Segment: the common
  // deterministic step, done in place without building a node.
  if (prof == nullptr) {
    if (try_advance_deterministically_in_place(table, g, terminal)) return g;
  }
  // The bounded concrete-path advance is tried once, and only on one or two
  // stacks: it rebuilds its stacks from explicit state lists, and on three
  // or more stacks of an ambiguous parse the rebuilt graph makes the pops of
  // the following steps merge more than the wave path's graph does (long
  // ambiguous operator chains took about a quarter more allocations per
  // terminal than with the wave path alone).
  bool concrete_paths_tried = false;
  auto try_concrete_paths = [&]() -> std::optional<ParseGss> {
    if (concrete_paths_tried) return std::nullopt;
    concrete_paths_tried = true;
    if (!stack_count_bounded(g, 2, kBelowTopBudget)) return std::nullopt;
    return try_advance_bounded_concrete_paths(table, g, terminal);
  };
  // Single-top dispatch: every stack has top s.
  if (const auto s = single_exclusive_top_value(g); s && *s < table.action.size()) {
    if (const Action* a = table.action[*s].get(terminal)) {
      auto shift_like = [&](auto&& apply) -> ParseGss {
        if (prof == nullptr) return apply();
        if (prof->trace) prof->trace->det_steps.push_back(trace_action_summary(table, *s, g, a));
        prof->fast_path_ns = ns_since(dispatch_start);
        const Clock::time_point t0 = Clock::now();
        ParseGss r = apply();
        prof->stack_shift_apply_ns = ns_since(t0);
        return r;
      };
      switch (a->kind()) {
        case Action::Kind::Shift: {
          const auto& sh = *a->get_if<Action::Shift>();
          if (prof) prof->pure_shift = true;
          return shift_like([&] { return sh.replace ? push(popn(g, 1), sh.target) : push(g, sh.target); });
        }
        case Action::Kind::ReplaceShifts:
          if (prof) break;
          return apply_replace_shifts(std::move(g), *a->get_if<Action::ReplaceShifts>()->targets);
        case Action::Kind::StackShifts:
          return shift_like(
              [&] { return apply_stack_shifts(std::move(g), a->get_if<Action::StackShifts>()->shifts); });
        case Action::Kind::GuardedStackShifts: {
          const parse_table::GuardedShiftCellIndex* cell = nullptr;
          if (*s < table.guarded_shift_index.size()) {
            const auto& row = table.guarded_shift_index[*s];
            if (auto it = row.find(terminal); it != row.end()) cell = &it->second;
          }
          return shift_like([&] {
            return apply_guarded_stack_shifts(std::move(g), a->get_if<Action::GuardedStackShifts>()->shifts, cell);
          });
        }
        case Action::Kind::Reduce: {
          // One explicit top path that the step does not own (a look-ahead
          // on a kept graph): the virtual-stack loop does the reductions on
          // a flat copy of the path, where the frontier forms below would
          // build nodes for every reduction. A decline leaves the stacks as
          // far as the loop got, from which the general path goes on.
          if (prof == nullptr && is_single_segment(g)) {
            if (advance_deterministically(table, g, terminal)) return g;
            goto general;
          }
          if (prof && prof->trace) prof->trace->det_steps.push_back(trace_action_summary(table, *s, g, a));
          auto answer = [&](std::optional<ParseGss>& r) {
            if (prof) prof->fast_path_ns = prof->stack_shift_apply_ns = ns_since(dispatch_start);
            return std::move(*r);
          };
          if (auto r = try_advance_uniform_deterministic_frontier(table, g, terminal)) return answer(r);
          if (!single_predecessor_below_top(g, *s)) {
            if (auto r = try_concrete_paths()) return answer(r);
          }
          if (a->get_if<Action::Reduce>()->pop == 1) {
            if (auto r = try_advance_single_top_pop1_reduce_frontier(table, g, terminal)) return answer(r);
          }
          if (auto r = try_collapse_small_reduce_fanout(table, g, terminal)) return answer(r);
          break;
        }
        default:
          break;
      }
    }
  }
general:
  if (prof) prof->fast_path_ns = ns_since(dispatch_start);
  if (auto r = timed_attempt(prof, [&] { return advance_pure_frontier_shifts(table.action, g, terminal); })) {
    if (prof) prof->pure_shift = true;
    return std::move(*r);
  }
  if (auto r = timed_attempt(prof, [&] { return try_advance_mixed_top_replace_wave(table, g, terminal); }))
    return std::move(*r);
  if (auto r = timed_attempt(prof, [&] { return try_advance_pop1_reduce_guarded_stackshift_wave(table, g, terminal); }))
    return std::move(*r);
  if (auto r = timed_attempt(prof, try_concrete_paths)) return std::move(*r);
  if (auto r = timed_attempt(
          prof, [&] { return try_advance_single_active_pop1_stackshift_wave(table.action, g, terminal); })) {
    if (prof) prof->pure_shift = true;
    return std::move(*r);
  }
  {
    const Clock::time_point t0 = prof ? Clock::now() : Clock::time_point{};
    const bool done = prof ? advance_deterministically_profiled(table, g, terminal, *prof)
                           : advance_deterministically(table, g, terminal);
    if (prof) prof->det_ns += ns_since(t0);
    if (done) {
      if (prof) prof->deterministic_finished = true;
      return g;
    }
  }
  if (auto r = timed_attempt(prof, [&] { return advance_pure_frontier_shifts(table.action, g, terminal); })) {
    if (prof) prof->pure_shift = true;
    return std::move(*r);
  }
  if (prof == nullptr) return advance_nondeterministically(table, std::move(g), terminal);
  prof->nondeterministic_entered = true;
  const Clock::time_point t0 = Clock::now();
  ParseGss r = advance_nondeterministically_profiled(table, std::move(g), terminal, *prof);
  prof->nondet_ns += ns_since(t0);
  return r;
}

}  // namespace

// ---- Switches ---------------------------------------------------------------

bool assert_row_presence_exact_enabled() {
  return KESTRUM_ENV_ONCE(env_true_only("KESTRUM_ASSERT_ROW_PRESENCE_EXACT"));
}
bool nondet_wave_specializations_enabled() {
  return KESTRUM_ENV_ONCE(env_true_only("KESTRUM_ENABLE_NONDET_WAVE_SPECIALIZATIONS"));
}
bool stack_effect_to_stacks_fallback_disabled() {
  return KESTRUM_ENV_ONCE(env_true_only("KESTRUM_DISABLE_STACK_EFFECT_TO_STACKS_FALLBACK"));
}
bool guarded_stack_to_stacks_fallback_disabled() {
  return KESTRUM_ENV_ONCE(env_true_only("KESTRUM_DISABLE_GUARDED_STACK_TO_STACKS_FALLBACK"));
}
std::uint8_t advance_assertion_flags() {
  return KESTRUM_ENV_ONCE(static_cast<std::uint8_t>(
      (env_true_only("KESTRUM_ASSERT_ADVANCE_DISTRIBUTIVITY") ? 1 : 0) +
      (env_true_only("KESTRUM_ASSERT_ADVANCE_FAST_PATH_EQUIVALENCE") ? 2 : 0)));
}

// ---- Steps ------------------------------------------------------------------

ParseGss advance_stacks(const parse_table::GLRTable& table, const ParseGss& g, std::uint32_t terminal) {
  ParseGss result = advance_stacks_with_control_closure(table, g, terminal);
  if (!has_controls(table)) {
    if (const std::uint8_t flags = advance_assertion_flags(); flags != 0)
      run_advance_self_checks(table, g, terminal, result, flags);
  }
  return result;
}

ParseGss advance_stacks_owned(const parse_table::GLRTable& table, ParseGss g, std::uint32_t terminal) {
  if (has_controls(table)) return advance_stacks_with_control_closure(table, std::move(g), terminal);
  const std::uint8_t flags = advance_assertion_flags();
  if (flags == 0) return advance_stacks_core(table, std::move(g), terminal);
  const ParseGss input = g;
  ParseGss result = advance_stacks_core(table, std::move(g), terminal);
  run_advance_self_checks(table, input, terminal, result, flags);
  return result;
}

ParseGss advance_stacks_with_control_closure(const parse_table::GLRTable& table, ParseGss g,
                                             std::uint32_t terminal) {
  if (!has_controls(table)) return advance_stacks_core(table, std::move(g), terminal);
  ParseGss closed = control_closure(table, g);
  g = ParseGss();
  ParseGss advanced = advance_stacks_core(table, std::move(closed), terminal);
  return control_closure(table, advanced);
}

ParseGss advance_control_closed_stacks(const parse_table::GLRTable& table, const ParseGss& g,
                                       std::uint32_t terminal) {
  return advance_control_closed_stacks_owned(table, g, terminal);
}

ParseGss advance_control_closed_stacks_owned(const parse_table::GLRTable& table, ParseGss g,
                                             std::uint32_t terminal) {
  ParseGss advanced = advance_stacks_core(table, std::move(g), terminal);
  if (!has_controls(table)) return advanced;
  return control_closure(table, advanced);
}

ParseGss advance_stacks_core(const parse_table::GLRTable& table, ParseGss g, std::uint32_t terminal) {
  return core_step(table, std::move(g), terminal, nullptr, Clock::time_point{});
}

std::pair<ParseGss, AdvanceProfile> advance_stacks_profiled_core(const parse_table::GLRTable& table,
                                                                 const ParseGss& g, std::uint32_t terminal) {
  AdvanceProfile prof;
  const Clock::time_point start = Clock::now();
  ParseGss input = g;
  prof.clone_ns = ns_since(start);
  prof.top_states = static_cast<std::uint32_t>(input.root.children_keys().size());
  prof.gss_depth = input.root.depth();
  if (std::optional<ParseVStack> v = try_virtual_stack(input))
    prof.vstack_len = static_cast<std::uint32_t>(v->chain_len());
  if (advance_trace_enabled()) prof.trace.emplace();
  ParseGss result = core_step(table, std::move(input), terminal, &prof, Clock::now());
  prof.total_ns = ns_since(start);
  return {std::move(result), std::move(prof)};
}

// ---- Control closure ----------------------------------------------------------

ParseGss control_closure(const parse_table::GLRTable& table, const ParseGss& g) {
  if (!has_controls(table) || is_empty(g)) return g;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t controls = table.control_terminals.size();
  std::uint64_t limit = table.num_states;
  limit = (controls != 0 && limit > kMax / controls) ? kMax : limit * controls;
  limit = limit > kMax - 2 ? kMax : limit + 2;
  ParseGss current = g;
  for (std::uint64_t count = 0;;) {
    ParseGss acc;
    for (std::uint32_t c : table.control_terminals)
      merge_into(acc, advance_stacks_core(table, current, c));
    if (is_empty(acc)) return current;
    ParseGss next = current;
    merge_into(next, std::move(acc));
    if (next == current) return current;
    current = std::move(next);
    if (++count == limit) {
      fail_internal_invariant("linker control closure did not converge: states=" +
                              std::to_string(table.num_states) +
                              " controls=" + control_set_text(table.control_terminals));
    }
  }
}

ParseGss close_control_stacks(const parse_table::GLRTable& table, const ParseGss& g) {
  return control_closure(table, g);
}

}  // namespace kestrum::glr
