// The GLR parser step: advancing a set of parse stacks over one terminal,
// and the control closure over the table's control terminals.
//
// A step takes a parse table, the live stacks as one `ParseGss` (every stack
// carries its `TerminalsDisallowed` accumulator) and a terminal id
// (kEofTerminal is end of input), and returns the stacks after the terminal
// was consumed. Stacks without an action for the terminal drop out; a step
// that no stack survives returns the empty graph, which callers read as a
// rejection. The commit engine steps over every matched terminal, the mask
// engines look one terminal ahead, the admission queries
// (glr/parser_admissible.h) ask whether a step could succeed.
//
// Control terminals are taken by the parser itself, without input, wherever a
// stack has an action for them. A graph is control-closed when no control
// terminal adds a stack it does not hold. A sequence's first graph is closed
// once with `close_control_stacks`; then either `advance_control_closed_stacks`
// (keeps it closed) or `advance_stacks` (closes again on entry) follows.
//
// `advance_stacks_core` picks the first specialised route that accepts the
// input and ends in the nondeterministic advance (glr/parser_nondet.h),
// which always answers; every route gives the same stacks and accumulators.
// The routes, cheapest first: a graph the step owns alone whose stacks lie
// in one top Segment is advanced in place (glr/parser_det.h: no node is
// built); a single top state with a shift-like action is applied at once,
// one with a Reduce tries the uniform deterministic frontier and the small
// fan-out collapse; then pure frontier shifts, the deterministic advance on
// a virtual stack and the general waves. The profiled twin and the
// self-checks are in glr/parser_profile.h.
//
// Pure functions over immutable, reference-counted tables and graphs: the
// input graph is never changed; any number of steps may run at once on
// shared data. The only process-wide state is the switches below, each read
// once per process at its first use.
//
// Failure: a control closure that does not converge within
// num_states x |control terminals| + 2 rounds raises the internal invariant
// "linker control closure did not converge: states=N controls={...}".
#pragma once

#include <cstdint>

#include "glr/parser_union.h"
#include "parse_table/glr_table.h"

namespace kestrum::glr {

// ---- Steps --------------------------------------------------------------

// The step, control-closed before and after (closures only when the table
// has control terminals).
ParseGss advance_stacks(const parse_table::GLRTable& table, const ParseGss& g,
                        std::uint32_t terminal);
ParseGss advance_stacks_owned(const parse_table::GLRTable& table, ParseGss g,
                              std::uint32_t terminal);
// Closure, core step, closure.
ParseGss advance_stacks_with_control_closure(const parse_table::GLRTable& table, ParseGss g,
                                             std::uint32_t terminal);
// For a graph that is already control-closed: core step, then closure.
ParseGss advance_control_closed_stacks(const parse_table::GLRTable& table, const ParseGss& g,
                                       std::uint32_t terminal);
ParseGss advance_control_closed_stacks_owned(const parse_table::GLRTable& table, ParseGss g,
                                             std::uint32_t terminal);
// The step without any closure.
ParseGss advance_stacks_core(const parse_table::GLRTable& table, ParseGss g,
                             std::uint32_t terminal);

// ---- Control closure -----------------------------------------------------

// The union of `g` with every graph reachable from it by control terminals
// (ascending order per round, the whole accumulated graph advanced again each
// round, until a round adds nothing). Without control terminals, or for the
// empty graph, `g` itself.
ParseGss control_closure(const parse_table::GLRTable& table, const ParseGss& g);
// The same, under the name used outside the parser.
ParseGss close_control_stacks(const parse_table::GLRTable& table, const ParseGss& g);

// ---- Switches (each read once per process; true only for 1/on/yes/true,
// trimmed, any case). None of them changes the stacks a step returns.

// KESTRUM_ASSERT_ROW_PRESENCE_EXACT: row-presence admission answers are
// checked against the exact simulation.
bool assert_row_presence_exact_enabled();
// KESTRUM_ENABLE_NONDET_WAVE_SPECIALIZATIONS: gated wave fast paths.
bool nondet_wave_specializations_enabled();
// KESTRUM_DISABLE_STACK_EFFECT_TO_STACKS_FALLBACK.
bool stack_effect_to_stacks_fallback_disabled();
// KESTRUM_DISABLE_GUARDED_STACK_TO_STACKS_FALLBACK.
bool guarded_stack_to_stacks_fallback_disabled();
// 1 x KESTRUM_ASSERT_ADVANCE_DISTRIBUTIVITY + 2 x
// KESTRUM_ASSERT_ADVANCE_FAST_PATH_EQUIVALENCE.
std::uint8_t advance_assertion_flags();

}  // namespace kestrum::glr
