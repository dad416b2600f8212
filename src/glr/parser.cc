// Entries: the step forms (advance_stacks*, advance_control_closed_stacks*),
// the dispatcher advance_stacks_core and control_closure. The dispatcher
// applies a single top state's shift-like action at once and otherwise
// takes the nondeterministic advance.
#include "glr/parser.h"

#include <limits>
#include <string>
#include <utility>

#include "base/env.h"
#include "base/invariant.h"
#include "glr/gss_push_pop.h"
#include "glr/gss_top.h"
#include "glr/parser_nondet.h"
#include "glr/parser_stack_shift.h"

namespace kestrum::glr {
namespace {

bool has_controls(const parse_table::GLRTable& table) { return !table.control_terminals.empty(); }

// TODO: run the advance self-checks (per-stack reference comparison and
// distributivity over concrete paths) when advance_assertion_flags() asks
// for them, once the reference simulation exists.
void run_advance_self_checks(const parse_table::GLRTable&, const ParseGss&, std::uint32_t,
                             const ParseGss&) {}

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

ParseGss advance_stacks(const parse_table::GLRTable& table, const ParseGss& g,
                        std::uint32_t terminal) {
  ParseGss result = advance_stacks_with_control_closure(table, g, terminal);
  if (!has_controls(table) && advance_assertion_flags() != 0)
    run_advance_self_checks(table, g, terminal, result);
  return result;
}

ParseGss advance_stacks_owned(const parse_table::GLRTable& table, ParseGss g,
                              std::uint32_t terminal) {
  if (has_controls(table)) return advance_stacks_with_control_closure(table, std::move(g), terminal);
  if (advance_assertion_flags() == 0) return advance_stacks_core(table, std::move(g), terminal);
  const ParseGss input = g;
  ParseGss result = advance_stacks_core(table, std::move(g), terminal);
  run_advance_self_checks(table, input, terminal, result);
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

ParseGss advance_stacks_core(const parse_table::GLRTable& table, ParseGss g,
                             std::uint32_t terminal) {
  // Single-top dispatch: every stack has top s.
  if (const auto s = single_exclusive_top_value(g); s && *s < table.action.size()) {
    if (const parse_table::Action* a = table.action[*s].get(terminal)) {
      switch (a->kind()) {
        case parse_table::Action::Kind::Shift: {
          const auto& sh = *a->get_if<parse_table::Action::Shift>();
          return sh.replace ? push(popn(g, 1), sh.target) : push(g, sh.target);
        }
        case parse_table::Action::Kind::ReplaceShifts:
          return apply_replace_shifts(std::move(g),
                                      *a->get_if<parse_table::Action::ReplaceShifts>()->targets);
        case parse_table::Action::Kind::StackShifts:
          return apply_stack_shifts(std::move(g),
                                    a->get_if<parse_table::Action::StackShifts>()->shifts);
        case parse_table::Action::Kind::GuardedStackShifts: {
          const parse_table::GuardedShiftCellIndex* cell = nullptr;
          if (*s < table.guarded_shift_index.size()) {
            const auto& row = table.guarded_shift_index[*s];
            if (auto it = row.find(terminal); it != row.end()) cell = &it->second;
          }
          return apply_guarded_stack_shifts(
              std::move(g), a->get_if<parse_table::Action::GuardedStackShifts>()->shifts, cell);
        }
        case parse_table::Action::Kind::Reduce:
          // TODO: the reduce fast paths (uniform deterministic frontier,
          // bounded concrete paths when the stacks under s do not share one
          // predecessor, single-top pop-1 frontier, small fan-out collapse)
          // come here once the deterministic advance exists; the collapse
          // can only answer on branches that advance deterministically.
          break;
        default:
          break;
      }
    }
  }
  // General path.
  // TODO: pure-frontier shifts, the mixed-top and pop-1 wave fast paths,
  // bounded concrete paths and the deterministic advance come first once
  // they exist.
  return advance_nondeterministically(table, std::move(g), terminal);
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
